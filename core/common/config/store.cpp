#include "common/config/store.hpp"

#include "common/config/init.hpp"

#include "common/config/values.hpp"
#include "common/config/view.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file_lock.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/json_patch.hpp"
#include "common/json_text.hpp"
#include "common/quote.hpp"
#include "common/secrets.hpp"
#include "common/unicode.hpp"
#include "common/url_userinfo.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

namespace common::config {

namespace fs = std::filesystem;

namespace {

struct Cache {
  std::shared_mutex lock;
  ConfigHandle view;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

void drop_cached_view() {
  std::unique_lock guard(cache().lock);
  cache().view.reset();
}

// Nesting the reader refuses never reaches the file: such a document could
// not be read again, and then not changed either.
void check_depth(const Json& document) {
  if (!json_text::within_depth(document))
    throw Error(fmt::format("settings.json must not nest deeper than {} levels", json_text::kMaxDepth - 1));
}

}  // namespace

namespace detail {

std::optional<std::string> read_text_if_exists(const fs::path& path) { return file_read::read_if_exists(path); }

void locked_change(const fs::path& path, const std::function<bool(Json&)>& change) {
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  with_context("create " + folder.string(), [&] { file_replace::create_private_dirs(folder); });

  fs::path lock_path = settings_lock_path(path);
  auto lock = with_context("lock " + lock_path.string(), [&] {
    return file_lock::ExclusiveFileLock::acquire(lock_path, file_lock::LockKind::Settings);
  });

  std::string text = with_context("read " + path.string(),
                                  [&] { return read_text_if_exists(path).value_or(std::string(kDefaultSettings)); });
  Json document = with_context("parse " + path.string(), [&] { return json_text::parse_json(text); });
  if (!document.is_object()) throw Error(path.string() + " must contain a JSON object");

  if (!change(document)) return;
  if (!document.is_object()) throw Error("settings.json root must remain a JSON object");
  check_depth(document);
  write_settings_json_to_path(path, document);
}

void mutate_at(const fs::path& path, const std::function<void(Json&)>& mutation) {
  locked_change(path, [&](Json& document) {
    mutation(document);
    return true;
  });
  // After the file lock is gone: the two locks are never held together.
  drop_cached_view();
}

}  // namespace detail

Config load_settings_from(const fs::path& path) {
  try {
    auto text = detail::read_text_if_exists(path);
    if (!text) return Config::defaults();
    return config_from_settings_json(json_text::parse_json(*text));
  } catch (const std::exception&) {
    return Config::defaults();
  }
}

namespace {

// The settings file of the data directory, laid out first; nothing when the
// data directory is refused (the layout logs why), and then nothing is read.
std::optional<fs::path> prepared_settings_path() {
  std::optional<fs::path> dir = detail::laid_out_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

Config view_of(const std::optional<fs::path>& path) { return path ? load_settings_from(*path) : Config::defaults(); }

}  // namespace

ConfigHandle ensure_loaded() {
  {
    std::shared_lock guard(cache().lock);
    if (cache().view) return cache().view;
  }
  std::optional<fs::path> path = prepared_settings_path();
  // The file is read under the write lock, so concurrent first readers wait
  // for one load instead of each loading, and a write's drop of the view
  // waits for a load that may have read the file before it.
  std::unique_lock guard(cache().lock);
  if (!cache().view) cache().view = std::make_shared<const Config>(view_of(path));
  return cache().view;
}

ConfigHandle reload() {
  std::optional<fs::path> path = prepared_settings_path();
  std::unique_lock guard(cache().lock);
  cache().view = std::make_shared<const Config>(view_of(path));
  return cache().view;
}

void to_json(Json& out, const SettingsSnapshot& snapshot) {
  out = Json::object();
  out["settings"] = snapshot.settings;
  out["revision"] = snapshot.revision;
}

Json read_settings_json() {
  fs::path path = settings_path();
  std::string text = with_context("read " + path.string(), [&] {
    return detail::read_text_if_exists(path).value_or(std::string(kDefaultSettings));
  });
  // The reader's own error, without the path.
  return json_text::parse_json(text);
}

SettingsSnapshot settings_snapshot(const Json& value) {
  return SettingsSnapshot{value, crypto::sha256_hex(json::compact(value))};
}

SettingsSnapshot read_settings_snapshot() { return settings_snapshot(read_settings_json()); }

void write_settings_json_to_path(const fs::path& path, const Json& value) {
  file_replace::write_private(path, json::pretty(value));
}

SettingsSnapshot patch_settings_json(const Json& patch) { return patch_settings_json_at(settings_path(), patch); }

namespace {

// The whole patch is checked before the folder, the lock or the file.
json_patch::Patch checked_patch(const Json& patch) {
  return with_context("invalid settings patch", [&] {
    json_patch::Patch parsed = json_patch::parse(patch);
    for (size_t i = 0; i < parsed.size(); ++i) {
      const json_patch::Operation& op = parsed[i];
      if (op.kind != json_patch::OpKind::add && op.kind != json_patch::OpKind::replace) continue;
      // The value goes inside every container its path passes through.
      if (!json_text::within_depth(op.value, static_cast<int>(op.path.tokens.size())))
        throw Error(fmt::format("patch operation {}: the value at {} would nest deeper than {} levels", i,
                                quoted(op.path.text), json_text::kMaxDepth - 1));
    }
    return parsed;
  });
}

// A value the service would not take up fails the change, with nothing written.
void check_values(const CheckedValues& before, const Json& after) {
  if (auto error = changed_value_error(before, after)) throw Error(std::string(kValueRefused) + *error);
}

void apply_checked(Json& document, const json_patch::Patch& operations) {
  CheckedValues before = checked_values(document);
  with_context("settings patch conflict", [&] { json_patch::apply_in_place(document, operations); });
  if (!document.is_object()) throw Error("settings patch must leave the root as a JSON object");
  check_values(before, document);
}

}  // namespace

SettingsSnapshot patch_settings_json_at(const fs::path& path, const Json& patch) {
  json_patch::Patch operations = checked_patch(patch);
  return mutate_settings_json_at(path, [&](Json& document) {
    apply_checked(document, operations);
    return settings_snapshot(document);
  });
}

SettingsReplaceResult patch_settings_json_if_revision(const Json& patch, std::optional<std::string_view> expected,
                                                      bool keep_secrets) {
  json_patch::Patch operations = checked_patch(patch);
  std::optional<SettingsReplaceResult> result;
  detail::locked_change(settings_path(), [&](Json& current) {
    SettingsSnapshot now = settings_snapshot(current);
    if (expected && now.revision != *expected) {
      result = SettingsReplaceResult{SettingsReplaceResult::Outcome::Conflict, std::move(now)};
      return false;
    }
    if (keep_secrets) {
      apply_checked(now.settings, operations);
      keep_masked_secrets(now.settings, current);
      current = std::move(now.settings);
    } else {
      apply_checked(current, operations);
    }
    result = SettingsReplaceResult{SettingsReplaceResult::Outcome::Written, settings_snapshot(current)};
    return true;
  });
  if (result->outcome == SettingsReplaceResult::Outcome::Written) drop_cached_view();
  return std::move(*result);
}

SettingsReplaceResult replace_settings_json_if_revision(std::string_view expected, const Json& document) {
  if (!document.is_object()) throw Error("settings.json root must be a JSON object");
  check_depth(document);
  std::optional<SettingsReplaceResult> result;
  detail::locked_change(settings_path(), [&](Json& current) {
    SettingsSnapshot now = settings_snapshot(current);
    if (now.revision != expected) {
      result = SettingsReplaceResult{SettingsReplaceResult::Outcome::Conflict, std::move(now)};
      return false;
    }
    check_values(checked_values(current), document);
    current = document;
    result = SettingsReplaceResult{SettingsReplaceResult::Outcome::Written, settings_snapshot(current)};
    return true;
  });
  if (result->outcome == SettingsReplaceResult::Outcome::Written) drop_cached_view();
  return std::move(*result);
}

void update_settings_json(const std::function<void(Json&)>& mutation) { mutate_settings_json(mutation); }

// ---- document changes ----

namespace {

// The member made an object: added empty when missing, replaced when not one.
Json& object_member(Json& document, const std::string& key) {
  Json& slot = document[key];
  if (!slot.is_object()) slot = Json::object();
  return slot;
}

}  // namespace

void set_ui_locale(Json& document, std::string_view locale) { document["ui_locale"] = std::string(locale); }

void set_onboarded(Json& document) { document["onboarded"] = true; }

void set_local_agent_api_enabled(Json& document, bool enabled) {
  object_member(document, "local_agent_api")["enabled"] = enabled;
}

void set_local_agent_api_agent(Json& document, std::string_view agent_id, bool allowed) {
  Json& section = object_member(document, "local_agent_api");
  std::vector<std::string> agents;
  if (auto it = section.find("agents"); it != section.end()) agents = collect_agent_texts(*it);
  remove_agent_text(agents, agent_id);
  if (allowed) agents.emplace_back(agent_id);
  std::sort(agents.begin(), agents.end());
  agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
  section["agents"] = agents;
}

std::vector<std::string> collect_agent_texts(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const Json& item : array) {
    if (!item.is_string()) continue;
    std::string_view text = unicode::trim(item.get_ref<const std::string&>());
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

void remove_agent_text(std::vector<std::string>& agents, std::string_view agent_id) {
  std::erase_if(agents, [&](const std::string& agent) { return agent == agent_id; });
}

namespace {

// Secret members by the one rule of secrets::is_secret_name; secret parts
// of URLs in every other text.
void mask_in_place(Json& value) {
  if (value.is_string()) {
    // A login can ride in any URL ("http://user:pass@proxy:8080").
    auto& text = value.get_ref<std::string&>();
    if (text.find("://") != std::string::npos) text = secrets::masked_text(text);
    return;
  }
  if (value.is_array()) {
    for (Json& item : value) mask_in_place(item);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    Json& member = it.value();
    bool empty = member.is_null() || (member.is_string() && member.get_ref<const std::string&>().empty());
    if (secrets::is_secret_name(it.key()) && !empty) member = std::string(kSecretMask);
    else mask_in_place(member);
  }
}

}  // namespace

Json mask_secrets(const Json& settings) {
  Json copy = settings;
  mask_in_place(copy);
  return copy;
}

void keep_masked_secrets(Json& document, const Json& stored) {
  if (document.is_string() && stored.is_string()) {
    const auto& text = document.get_ref<const std::string&>();
    const auto& kept = stored.get_ref<const std::string&>();
    if (text != kept && text.find("://") != std::string::npos && text == secrets::masked_text(kept)) document = stored;
    return;
  }
  if (document.is_array() && stored.is_array()) {
    for (size_t i = 0; i < document.size() && i < stored.size(); ++i) keep_masked_secrets(document[i], stored[i]);
    return;
  }
  if (!document.is_object() || !stored.is_object()) return;
  for (auto it = document.begin(); it != document.end(); ++it) {
    auto found = stored.find(it.key());
    if (found == stored.end()) continue;
    Json& member = it.value();
    if (member.is_string() && member.get_ref<const std::string&>() == kSecretMask) member = *found;
    else keep_masked_secrets(member, *found);
  }
}

}  // namespace common::config
