#include "common/launch_sessions/claude.hpp"

#include "common/config.hpp"
#include "common/json_outside.hpp"
#include "common/unicode.hpp"

#include <map>

namespace common::launch_sessions::claude {

namespace fs = std::filesystem;

namespace {

struct ClaudeHistoryEntry {
  std::optional<std::uint64_t> updated_at;
  std::optional<std::string> title;
};

constexpr std::uint64_t kMillisAbove = 1'000'000'000'000;

std::map<std::string, ClaudeHistoryEntry> history_for(const std::string& workspace) {
  std::map<std::string, ClaudeHistoryEntry> out;
  for_each_line(config::home_dir() / ".claude" / "history.jsonl", [&](std::string_view line) {
    // The history is read up to its first line that is not text.
    if (!unicode::is_valid_utf8(line)) return false;
    auto value = json_outside::try_parse(line);
    if (!value || !value->is_object()) return true;
    auto project = value->find("project");
    auto id = value->find("sessionId");
    if (project == value->end() || !project->is_string() || project->get_ref<const std::string&>() != workspace ||
        id == value->end() || !id->is_string())
      return true;
    ClaudeHistoryEntry& entry = out[id->get<std::string>()];
    if (!entry.title)
      if (auto display = value->find("display"); display != value->end() && display->is_string())
        entry.title = clean_title(display->get_ref<const std::string&>());
    if (auto at = value->find("timestamp"); at != value->end() && at->is_number_unsigned()) {
      std::uint64_t seconds = at->get<std::uint64_t>();
      if (seconds > kMillisAbove) seconds /= 1000;
      entry.updated_at = std::max(entry.updated_at.value_or(0), seconds);
    }
    return true;
  });
  return out;
}

}  // namespace

std::optional<std::string> title_from_file_chunk(const fs::path& path, std::string_view session_id, bool from_end) {
  auto chunk = read_chunk(path, kTitleChunkBytes, from_end);
  if (!chunk) return std::nullopt;
  const std::string text = unicode::from_utf8_lossy(*chunk);
  std::optional<std::string> title;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Cheap test first: most lines of a transcript are messages.
    if (line.find("ai-title") == std::string_view::npos) continue;
    auto value = json_outside::try_parse(line);
    if (!value || !value->is_object()) continue;
    auto type = value->find("type");
    if (type == value->end() || !type->is_string() || type->get_ref<const std::string&>() != "ai-title") continue;
    if (auto id = value->find("sessionId");
        id != value->end() && id->is_string() && id->get_ref<const std::string&>() != session_id)
      continue;
    if (auto ai = value->find("aiTitle"); ai != value->end() && ai->is_string())
      if (auto cleaned = clean_title(ai->get_ref<const std::string&>())) title = std::move(cleaned);
  }
  return title;
}

std::optional<std::string> ai_title(const fs::path& path, std::string_view session_id) {
  if (auto tail = title_from_file_chunk(path, session_id, true)) return tail;
  return title_from_file_chunk(path, session_id, false);
}

std::vector<LaunchSession> sessions(const fs::path& workspace) {
  std::vector<LaunchSession> out;
  const fs::path folder = config::home_dir() / ".claude" / "projects" / dash_encoded_cwd(workspace);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  const std::string text = unicode::from_utf8_lossy(workspace.native());
  const auto history = history_for(text);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string stem = path.stem().native();
    if (path.extension() != ".jsonl" || !unicode::is_valid_utf8(stem)) continue;
    const auto found = history.find(stem);
    const ClaudeHistoryEntry* entry = found == history.end() ? nullptr : &found->second;
    LaunchSession session;
    session.agent_id = "claude";
    session.source = "claude";
    session.session_id = stem;
    session.workspace = text;
    session.updated_at = entry && entry->updated_at ? *entry->updated_at : modified_secs(path);
    if (auto title = ai_title(path, stem)) session.title = std::move(*title);
    else if (entry && entry->title) session.title = *entry->title;
    else session.title = fallback_title(workspace, stem);
    out.push_back(std::move(session));
  }
  return out;
}

}  // namespace common::launch_sessions::claude
