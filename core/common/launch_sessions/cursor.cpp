#include "common/launch_sessions/cursor.hpp"

#include "common/config.hpp"
#include "common/json_outside.hpp"
#include "common/unicode.hpp"

namespace common::launch_sessions::cursor {

namespace fs = std::filesystem;

std::string project_key(const fs::path& workspace) {
  std::string text = unicode::from_utf8_lossy(workspace.native());
  const auto first = text.find_first_not_of('/');
  text.erase(0, first == std::string::npos ? text.size() : first);
  return dash_encoded_cwd(fs::path(text));
}

std::optional<std::string> clean_user_title(std::string_view text) {
  std::string_view trimmed = unicode::trim(text);
  constexpr std::string_view open = "<user_query>";
  constexpr std::string_view close = "</user_query>";
  if (trimmed.size() >= 25 && trimmed.starts_with(open) && trimmed.ends_with(close))
    trimmed = unicode::trim(trimmed.substr(open.size(), trimmed.size() - open.size() - close.size()));
  return clean_title(trimmed);
}

std::optional<std::string> title(const fs::path& path) {
  auto line = read_first_line(path);
  if (!line || !unicode::is_valid_utf8(*line)) return std::nullopt;
  auto value = json_outside::try_parse(*line);
  if (!value || !value->is_object()) return std::nullopt;
  auto role = value->find("role");
  auto message = value->find("message");
  if (role == value->end() || !role->is_string() || role->get_ref<const std::string&>() != "user" ||
      message == value->end())
    return std::nullopt;
  auto text = message_text(*message);
  if (!text) return std::nullopt;
  return clean_user_title(*text);
}

std::vector<LaunchSession> sessions(const fs::path& workspace) {
  std::vector<LaunchSession> out;
  const std::string text = unicode::from_utf8_lossy(workspace.native());
  walk_files(config::home_dir() / ".cursor" / "projects" / project_key(workspace) / "agent-transcripts",
             [&](const fs::path& path) {
               const std::string stem = path.stem().native();
               if (path.extension() != ".jsonl" || !unicode::is_valid_utf8(stem)) return;
               LaunchSession session;
               session.agent_id = "cursor";
               session.source = "cursor";
               auto found = title(path);
               session.title = found ? *found : fallback_title(workspace, stem);
               session.session_id = stem;
               session.workspace = text;
               session.updated_at = modified_secs(path);
               out.push_back(std::move(session));
             });
  return out;
}

}  // namespace common::launch_sessions::cursor
