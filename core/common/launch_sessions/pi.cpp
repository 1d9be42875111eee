/*
 * Finds a workspace's sessions by walking a folder tree and reading the first line of each .jsonl
 * file. session_from_file decides whether a file is a session of that workspace,
 * sessions_from_root collects the matches, and the two sessions functions supply root and agent
 * id.
 */
#include "common/launch_sessions/pi.hpp"

#include "common/config.hpp"
#include "common/json_outside.hpp"
#include "common/unicode.hpp"

namespace common::launch_sessions::pi {

namespace fs = std::filesystem;

// Gives none, not an error, for a file that is unreadable, malformed or from another workspace, so
// one bad file does not end the walk.
std::optional<LaunchSession> session_from_file(const fs::path& file, const fs::path& workspace,
                                               std::string_view agent_id) {
  auto line = read_first_line(file);
  if (!line || !unicode::is_valid_utf8(*line)) return std::nullopt;
  auto header = json_outside::try_parse(*line);
  if (!header || !header->is_object()) return std::nullopt;
  auto type = header->find("type");
  if (type == header->end() || !type->is_string() || type->get_ref<const std::string&>() != "session")
    return std::nullopt;
  std::string id;
  if (auto found = header->find("id"); found != header->end() && found->is_string()) id = found->get<std::string>();
  else if (const std::string stem = file.stem().native(); unicode::is_valid_utf8(stem)) id = stem;
  else return std::nullopt;
  const std::string text = unicode::from_utf8_lossy(workspace.native());
  auto cwd = header->find("cwd");
  // The folder must match as exact text; a trailing slash on one side is enough to leave the file
  // out.
  if (cwd == header->end() || !cwd->is_string() || cwd->get_ref<const std::string&>() != text) return std::nullopt;
  LaunchSession session;
  session.agent_id = std::string(agent_id);
  session.source = std::string(agent_id);
  session.title = fallback_title(workspace, id);
  session.session_id = std::move(id);
  session.workspace = text;
  // The time comes from the file's modification time, not from the header.
  session.updated_at = modified_secs(file);
  return session;
}

std::vector<LaunchSession> sessions_from_root(const fs::path& root, const fs::path& workspace,
                                              std::string_view agent_id) {
  std::vector<LaunchSession> out;
  walk_files(root, [&](const fs::path& path) {
    if (path.extension() != ".jsonl") return;
    if (auto session = session_from_file(path, workspace, agent_id)) out.push_back(std::move(*session));
  });
  return out;
}

std::vector<LaunchSession> sessions(const fs::path& workspace) {
  return sessions_from_root(config::home_dir() / ".pi" / "agent" / "sessions", workspace, "pi");
}

}  // namespace common::launch_sessions::pi

namespace common::launch_sessions::hm_agent {

std::vector<LaunchSession> sessions(const std::filesystem::path& workspace) {
  return pi::sessions_from_root(config::data_dir() / "agents" / "hm-agent" / "sessions", workspace, "hm-agent");
}

}  // namespace common::launch_sessions::hm_agent
