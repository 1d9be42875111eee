#include "common/launch_sessions/gemini.hpp"

#include "common/config.hpp"
#include "common/crypto.hpp"
#include "common/json_outside.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace common::launch_sessions::gemini {

namespace fs = std::filesystem;

namespace {

fs::path gemini_dir() { return config::home_dir() / ".gemini"; }

std::optional<Json> read_json(const fs::path& path) {
  auto text = read_store_file(path);
  if (!text) return std::nullopt;
  return json_outside::try_parse(*text);
}

const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> time_member(const Json& object, const char* key) {
  const std::string* text = string_member(object, key);
  return text ? parse_rfc3339_secs(*text) : std::nullopt;
}

std::vector<std::string> project_keys(const std::string& workspace) {
  std::vector<std::string> keys{crypto::sha256_hex(workspace)};
  if (auto projects = read_json(gemini_dir() / "projects.json"); projects && projects->is_object())
    if (auto map = projects->find("projects"); map != projects->end() && map->is_object())
      if (const std::string* key = string_member(*map, workspace.c_str())) keys.push_back(*key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

LogIndex log_index(const fs::path& logs) {
  LogIndex index;
  auto records = read_json(logs);
  if (!records || !records->is_array()) return index;
  for (const auto& record : *records) {
    const std::string* type = string_member(record, "type");
    const std::string* id = string_member(record, "sessionId");
    if (!type || *type != "user" || !id) continue;
    const std::string* message = string_member(record, "message");
    const auto title = message ? clean_title(*message) : std::nullopt;
    const auto at = time_member(record, "timestamp");
    upsert_log_entry(index, *id, *id, title, at);
    upsert_log_entry(index, short_id(*id), *id, title, at);
  }
  return index;
}

}  // namespace

std::optional<std::uint64_t> parse_rfc3339_secs(std::string_view text) {
  auto parsed = common::time::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

std::optional<std::string> session_key(const fs::path& path) {
  const std::string stem = path.stem().native();
  if (stem.empty() || !unicode::is_valid_utf8(stem)) return std::nullopt;
  const auto dash = stem.rfind('-');
  return dash == std::string::npos ? stem : stem.substr(dash + 1);
}

void upsert_log_entry(LogIndex& index, const std::string& key, const std::string& session_id,
                      const std::optional<std::string>& title, std::optional<std::uint64_t> updated) {
  GeminiLogEntry& entry = index[key];
  if (entry.session_id.empty()) entry.session_id = session_id;
  if (!entry.title) entry.title = title;
  if (updated) entry.updated_at = std::max(entry.updated_at.value_or(0), *updated);
}

std::optional<GeminiSessionMetadata> metadata_from_json(const fs::path& path) {
  auto value = read_json(path);
  if (!value) return std::nullopt;
  const std::string* id = string_member(*value, "sessionId");
  if (!id) return std::nullopt;
  GeminiSessionMetadata out{time_member(*value, "lastUpdated"), *id, std::nullopt};
  if (const std::string* summary = string_member(*value, "summary")) out.title = clean_title(*summary);
  if (!out.title)
    if (auto messages = value->find("messages"); messages != value->end() && messages->is_array())
      for (const auto& message : *messages) {
        const std::string* type = string_member(message, "type");
        if (!type || *type != "user") continue;
        auto content = message.find("content");
        if (content == message.end() || !content->is_array()) break;
        for (const auto& part : *content)
          if (const std::string* text = string_member(part, "text"))
            if ((out.title = clean_title(*text))) break;
        if (out.title) break;
      }
  return out;
}

std::optional<GeminiSessionMetadata> metadata_from_jsonl(const fs::path& path) {
  auto line = read_first_line(path);
  if (!line || !unicode::is_valid_utf8(*line)) return std::nullopt;
  auto value = json_outside::try_parse(*line);
  if (!value) return std::nullopt;
  const std::string* id = string_member(*value, "sessionId");
  if (!id) return std::nullopt;
  return GeminiSessionMetadata{time_member(*value, "lastUpdated"), *id, std::nullopt};
}

std::vector<LaunchSession> sessions(const fs::path& workspace) {
  const std::string text = unicode::from_utf8_lossy(workspace.native());
  std::vector<LaunchSession> out;
  std::set<std::string> seen;
  for (const auto& key : project_keys(text)) {
    const fs::path project = gemini_dir() / "tmp" / key;
    std::error_code ec;
    fs::directory_iterator it(project / "chats", ec);
    if (ec) continue;
    const LogIndex index = log_index(project / "logs.json");
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      const std::string name = path.filename().native();
      const std::string extension = path.extension().native();
      if (!unicode::is_valid_utf8(name) || name.size() < 8 || !name.starts_with("session-") ||
          (extension != ".json" && extension != ".jsonl"))
        continue;
      const GeminiLogEntry* logged = nullptr;
      if (auto lookup = session_key(path))
        if (auto found = index.find(*lookup); found != index.end()) logged = &found->second;
      auto from_log = [&] { return GeminiSessionMetadata{logged->updated_at, logged->session_id, logged->title}; };
      std::optional<GeminiSessionMetadata> metadata;
      if (extension == ".json") {
        metadata = metadata_from_json(path);
        if (!metadata && logged) metadata = from_log();
      } else {
        metadata = logged ? std::optional(from_log()) : metadata_from_jsonl(path);
      }
      if (!metadata || !seen.insert(metadata->session_id).second) continue;
      LaunchSession session;
      session.agent_id = "gemini";
      session.source = "gemini";
      session.title = metadata->title ? *metadata->title : fallback_title(workspace, metadata->session_id);
      session.updated_at = metadata->updated_at ? *metadata->updated_at : modified_secs(path);
      session.session_id = std::move(metadata->session_id);
      session.workspace = text;
      out.push_back(std::move(session));
    }
  }
  return out;
}

}  // namespace common::launch_sessions::gemini
