/*
 * Lists sessions from two on-disk layouts, a projects folder and an older tmp folder, both located
 * from the workspace path. Per-format readers reduce a file to a QwenSessionMetadata, and make
 * turns that into a session, filling gaps with a fallback title and the file's modification time.
 * The newer layout tolerates files without usable metadata, while the older one needs a session id
 * inside the file. The two lists are joined and then deduplicated by session id.
 */
#include "common/launch_sessions/qwen.hpp"

#include "common/config.hpp"
#include "common/crypto.hpp"
#include "common/json_outside.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

#include <chrono>

namespace common::launch_sessions::qwen {

namespace fs = std::filesystem;

namespace {

fs::path qwen_dir() { return config::home_dir() / ".qwen"; }

// Whole seconds since the epoch: "1970-01-01T00:01:30Z" gives 90. A time a minute before the epoch
// gives -60 and counts as none, because the result is unsigned.
std::optional<std::uint64_t> time_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto parsed = common::time::parse_rfc3339(value.get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// A missing member and one that is no valid time both give none, which later leads make to use the
// file's time.
std::optional<std::uint64_t> qwen_time_member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? std::nullopt : time_of(*found);
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<Json> first_line_object(const fs::path& path) {
  auto line = read_first_line(path);
  if (!line || !unicode::is_valid_utf8(*line)) return std::nullopt;
  auto value = json_outside::try_parse(*line);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// An updated time of 0 is a real value and is kept; only none is replaced by the file's
// modification time.
LaunchSession make(const fs::path& workspace, std::string id, const std::optional<std::string>& title,
                   std::optional<std::uint64_t> updated, const fs::path& file) {
  LaunchSession session;
  session.agent_id = "qwen-code";
  session.source = "qwen-code";
  // Made before id is moved into the session below, since the fallback reads it.
  session.title = title ? *title : fallback_title(workspace, id);
  session.updated_at = updated ? *updated : modified_secs(file);
  session.session_id = std::move(id);
  session.workspace = unicode::from_utf8_lossy(workspace.native());
  return session;
}

// Visits the direct entries of a folder, without going into subfolders and in no particular order.
// A folder that is missing or cannot be opened simply yields no entries, and an error on the way
// ends the visit quietly.
template <class F>
void each_entry(const fs::path& dir, F&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    visit(it->path());
  }
}

}  // namespace

// Reads just the first line, so a title is found only when that line is a user message with text.
// Otherwise the title stays none and make supplies one.
std::optional<QwenSessionMetadata> session_metadata(const fs::path& path) {
  auto value = first_line_object(path);
  if (!value) return std::nullopt;
  QwenSessionMetadata out{qwen_time_member(*value, "timestamp"), text_member(*value, "sessionId"), std::nullopt};
  if (text_member(*value, "type") == "user")
    if (auto message = value->find("message"); message != value->end())
      if (auto text = message_text(*message)) out.title = clean_title(*text);
  return out;
}

// Here the whole file is a single JSON object, so all of it is read and parsed, and the title
// comes from its summary.
std::optional<QwenSessionMetadata> old_json_metadata(const fs::path& path) {
  auto text = read_store_file(path);
  if (!text) return std::nullopt;
  auto value = json_outside::try_parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  QwenSessionMetadata out{qwen_time_member(*value, "lastUpdated"), text_member(*value, "sessionId"), std::nullopt};
  if (auto summary = text_member(*value, "summary")) out.title = clean_title(*summary);
  return out;
}

std::optional<QwenSessionMetadata> old_jsonl_metadata(const fs::path& path) {
  auto value = first_line_object(path);
  if (!value) return std::nullopt;
  // A lastUpdated that is there but no time does not give way to timestamp.
  const bool has_last = value->contains("lastUpdated");
  // With both members present and lastUpdated unparsable, the time is none and make takes the
  // file's modification time. This format yields no title.
  return QwenSessionMetadata{qwen_time_member(*value, has_last ? "lastUpdated" : "timestamp"),
                             text_member(*value, "sessionId"), std::nullopt};
}

std::vector<LaunchSession> sessions_from_project_dir(const fs::path& dir, const fs::path& workspace) {
  std::vector<LaunchSession> out;
  each_entry(dir, [&](const fs::path& path) {
    const std::string stem = path.stem().native();
    if (path.extension() != ".jsonl" || !unicode::is_valid_utf8(stem)) return;
    // A first line that cannot be read or parsed gives empty metadata instead of dropping the
    // file: chat1.jsonl is still listed, with id "chat1" and the file's time.
    auto metadata = session_metadata(path).value_or(QwenSessionMetadata{});
    std::string id = metadata.session_id ? *metadata.session_id : stem;
    out.push_back(make(workspace, std::move(id), metadata.title, metadata.updated_at, path));
  });
  return out;
}

std::vector<LaunchSession> sessions_from_tmp_dir(const fs::path& dir, const fs::path& workspace) {
  std::vector<LaunchSession> out;
  each_entry(dir, [&](const fs::path& path) {
    const std::string name = path.filename().native();
    const std::string extension = path.extension().native();
    // Accepts names such as session-1.json and session-1.jsonl; the extension then picks the
    // reader.
    if (!unicode::is_valid_utf8(name) || name.size() < 8 || !name.starts_with("session-") ||
        (extension != ".json" && extension != ".jsonl"))
      return;
    auto metadata = extension == ".json" ? old_json_metadata(path) : old_jsonl_metadata(path);
    // The file name is not used as an id here, so a file without a sessionId is left out.
    if (!metadata || !metadata->session_id) return;
    out.push_back(make(workspace, std::move(*metadata->session_id), metadata->title, metadata->updated_at, path));
  });
  return out;
}

std::vector<LaunchSession> sessions(const fs::path& workspace) {
  auto out = sessions_from_project_dir(qwen_dir() / "projects" / dash_encoded_cwd(workspace) / "chats", workspace);
  // The older folder is named by the SHA-256 hex digest of the workspace path's text, so the same
  // folder spelled differently leads to another directory.
  const std::string digest = crypto::sha256_hex(unicode::from_utf8_lossy(workspace.native()));
  auto older = sessions_from_tmp_dir(qwen_dir() / "tmp" / digest / "chats", workspace);
  std::move(older.begin(), older.end(), std::back_inserter(out));
  // Runs after the join because a session can be present in both layouts.
  dedupe_by_session_id(out);
  return out;
}

}  // namespace common::launch_sessions::qwen
