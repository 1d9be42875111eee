#pragma once

#include "common/config.hpp"
#include "common/json.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// settings.json: the cached view shared by the whole process, raw reads and
// revisioned snapshots, and the locked read-modify-write behind every change.
//
// Every function that touches the file blocks; asynchronous callers run them on
// the blocking pool. Failures throw common::Error with its context chain: the
// failing step is the message ("parse /d/settings.json") and what() adds its
// causes ("parse /d/settings.json: EOF while parsing ...").
//
// A change holds settings.json.lock from reading the file to the rename of the
// new one. A mutation therefore must not call back into this module (nor take
// a profile lock): the settings lock is never taken twice in one process. The
// lock checks this (file_lock.hpp): in debug and sanitizer builds such a call
// fails at once instead of waiting for itself.
//
// No document that the reader would refuse is written: one nested deeper than
// json_text::kMaxDepth - 1 levels is refused ("settings.json must not nest
// deeper than 127 levels"), a replacement or a patch value before the lock.
namespace common::config {

struct Config;  // common/config/view.hpp
using ConfigHandle = std::shared_ptr<const Config>;

// The cached view, loaded on first use (laying out the data directory first).
// Never fails: an unreadable or invalid document, or a refused data directory,
// gives Config::defaults().
ConfigHandle ensure_loaded();
// Loads the document again and replaces the cached view.
ConfigHandle reload();
// The view of one file; any failure gives Config::defaults(). No lock.
Config load_settings_from(const std::filesystem::path& path);

struct SettingsSnapshot {
  Json settings;
  // Lower-case hexadecimal SHA-256 of the compact text of `settings`.
  std::string revision;
  bool operator==(const SettingsSnapshot&) const = default;
};
// {"settings":...,"revision":"..."}, members in that order.
void to_json(Json& out, const SettingsSnapshot& snapshot);

struct SettingsReplaceResult {
  enum class Outcome { Written, Conflict };
  Outcome outcome;
  // Written: the new document. Conflict: the one stored, left untouched.
  SettingsSnapshot snapshot;
};

// The current document (the default one when the file is missing). No lock;
// the root's type is not checked. A text the reader refuses gives its error
// alone, without the path.
Json read_settings_json();
SettingsSnapshot settings_snapshot(const Json& value);
SettingsSnapshot read_settings_snapshot();

// Pretty-printed through the owner-only atomic writer; its errors as they are
// ("replace /d/settings.json: ..."). Takes no lock: callers hold the settings
// lock.
void write_settings_json_to_path(const std::filesystem::path& path, const Json& value);

// Applies a JSON Patch (RFC 6902) to the stored document. The patch is checked
// whole before any file is touched ("invalid settings patch: ...", an added
// or replacing value that would nest too deep too); when one operation fails
// nothing is written ("settings patch conflict: ...").
SettingsSnapshot patch_settings_json(const Json& patch);
SettingsSnapshot patch_settings_json_at(const std::filesystem::path& path, const Json& patch);

// Replaces the document when its revision is still `expected` (compared byte
// for byte); otherwise answers Conflict with the stored document.
SettingsReplaceResult replace_settings_json_if_revision(std::string_view expected, const Json& document);

// patch_settings_json with an optional precondition: a stored revision other
// than `expected` answers Conflict and writes nothing. With `keep_secrets`
// the patched document passes through keep_masked_secrets against the one
// before the patch (the write of a reader who saw the masked copy).
SettingsReplaceResult patch_settings_json_if_revision(const Json& patch, std::optional<std::string_view> expected,
                                                      bool keep_secrets);

namespace detail {
// The whole file, or nullopt when it does not exist. Throws common::OsError.
std::optional<std::string> read_text_if_exists(const std::filesystem::path& path);
// Folder, lock, read (a missing file is the default document), parse and
// object check; then `change`, which returns whether to write. Leaves the
// cached view alone.
void locked_change(const std::filesystem::path& path, const std::function<bool(Json&)>& change);
// locked_change() that always writes, then drops the cached view.
void mutate_at(const std::filesystem::path& path, const std::function<void(Json&)>& mutation);
}  // namespace detail

// The locked read-modify-write of `path`: the mutation changes the parsed
// document (its root an object) in place and may throw common::Error to
// abandon the change. The document is written even when nothing changed, then
// the cached view is dropped. Returns what the mutation returns.
template <class F>
auto mutate_settings_json_at(const std::filesystem::path& path, F&& mutation) {
  using R = std::invoke_result_t<F&, Json&>;
  if constexpr (std::is_void_v<R>) {
    detail::mutate_at(path, [&](Json& document) { mutation(document); });
  } else {
    std::optional<R> result;
    detail::mutate_at(path, [&](Json& document) { result.emplace(mutation(document)); });
    return std::move(*result);
  }
}

template <class F>
auto mutate_settings_json(F&& mutation) {
  return mutate_settings_json_at(settings_path(), std::forward<F>(mutation));
}

// For mutations that cannot fail.
void update_settings_json(const std::function<void(Json&)>& mutation);

// ---- the document changes of the interface language, onboarding and the
// local agent API switches; run them through update_settings_json ----

// "ui_locale" set to the locale text ("en", "zh-CN").
void set_ui_locale(Json& document, std::string_view locale);
// "onboarded" set to true.
void set_onboarded(Json& document);
// "local_agent_api"."enabled" set; a missing or non-object "local_agent_api"
// becomes an object first.
void set_local_agent_api_enabled(Json& document, bool enabled);
// "local_agent_api"."agents" rebuilt with the agent allowed or forbidden:
// texts only, trimmed, non-empty, sorted by bytes, no duplicates.
void set_local_agent_api_agent(Json& document, std::string_view agent_id, bool allowed);

// The text elements of an array, trimmed, the empty ones dropped, in order.
std::vector<std::string> collect_agent_texts(const Json& array);
// Removes every element equal to `agent_id` byte for byte, keeping the order.
void remove_agent_text(std::vector<std::string>& agents, std::string_view agent_id);

// A copy for showing to anyone but the local owner: the value of every member
// (at any depth) whose name contains "api_key", "token", "secret" or
// "password" in any case is replaced by kSecretMask, unless it is null or an
// empty text, which hold no secret; and in every other text the login of a
// URL is masked (url_userinfo::mask: "http://***@proxy:8080").
inline constexpr std::string_view kSecretMask = "********";
Json mask_secrets(const Json& settings);

// The way back from a masked copy: every member of `document` whose value is
// exactly kSecretMask takes the value of the member at the same place in
// `stored` (array items pair by position), and a text that is the masked form
// of the stored text takes the stored one. A secret a masked reader sends
// back unchanged stays as it was; one it changes is written.
void keep_masked_secrets(Json& document, const Json& stored);

}  // namespace common::config
