#include "common/config/store.hpp"

#include "common/config/view.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file_lock.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/json_patch.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"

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

[[noreturn]] void fail(std::string text) { throw Error(std::move(text)); }

}  // namespace

namespace detail {

std::optional<std::string> read_text_if_exists(const fs::path& path) {
  try {
    return file_read::read_all(path);
  } catch (const OsError& e) {
    if (e.code() == ENOENT) return std::nullopt;
    throw;
  }
}

void locked_change(const fs::path& path, const std::function<bool(Json&)>& change) {
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  try {
    file_replace::create_private_dirs(folder);
  } catch (const std::exception& e) {
    fail("create " + folder.string() + ": " + e.what());
  }

  fs::path lock_path = settings_lock_path(path);
  std::optional<file_lock::ExclusiveFileLock> lock;
  try {
    lock.emplace(file_lock::ExclusiveFileLock::acquire(lock_path));
  } catch (const std::exception& e) {
    fail("lock " + lock_path.string() + ": " + e.what());
  }

  std::string text;
  try {
    text = read_text_if_exists(path).value_or(std::string(kDefaultSettings));
  } catch (const std::exception& e) {
    fail("read " + path.string() + ": " + e.what());
  }
  Json document;
  try {
    document = json_text::parse_json(text);
  } catch (const std::exception& e) {
    fail("parse " + path.string() + ": " + e.what());
  }
  if (!document.is_object()) fail(path.string() + " must contain a JSON object");

  if (!change(document)) return;
  if (!document.is_object()) fail("settings.json root must remain a JSON object");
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

ConfigHandle ensure_loaded() {
  {
    std::shared_lock guard(cache().lock);
    if (cache().view) return cache().view;
  }
  ensure_tls_provider();
  init_data_dir();
  fs::path path = settings_path();
  {
    std::shared_lock guard(cache().lock);
    if (cache().view) return cache().view;
  }
  // The file is read under the write lock, so concurrent first readers wait
  // for one load instead of each loading.
  std::unique_lock guard(cache().lock);
  if (!cache().view) cache().view = std::make_shared<const Config>(load_settings_from(path));
  return cache().view;
}

ConfigHandle reload() {
  ensure_tls_provider();
  init_data_dir();
  fs::path path = settings_path();
  std::unique_lock guard(cache().lock);
  cache().view = std::make_shared<const Config>(load_settings_from(path));
  return cache().view;
}

void to_json(Json& out, const SettingsSnapshot& snapshot) {
  out = Json::object();
  out["settings"] = snapshot.settings;
  out["revision"] = snapshot.revision;
}

Json read_settings_json() {
  fs::path path = settings_path();
  std::string text;
  try {
    text = detail::read_text_if_exists(path).value_or(std::string(kDefaultSettings));
  } catch (const std::exception& e) {
    fail("read " + path.string() + ": " + e.what());
  }
  try {
    return json_text::parse_json(text);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

SettingsSnapshot settings_snapshot(const Json& value) {
  return SettingsSnapshot{value, crypto::sha256_hex(json::compact(value))};
}

SettingsSnapshot read_settings_snapshot() { return settings_snapshot(read_settings_json()); }

void write_settings_json_to_path(const fs::path& path, const Json& value) {
  try {
    file_replace::write_private(path, json::pretty(value));
  } catch (const Error& e) {
    // The writer's step alone ("replace /d/settings.json"), without its cause.
    fail(e.message());
  }
}

SettingsSnapshot patch_settings_json(const Json& patch) { return patch_settings_json_at(settings_path(), patch); }

SettingsSnapshot patch_settings_json_at(const fs::path& path, const Json& patch) {
  // The whole patch is checked before the folder, the lock or the file.
  json_patch::Patch operations;
  try {
    operations = json_patch::parse(patch);
  } catch (const std::exception& e) {
    fail(std::string("invalid settings patch: ") + e.what());
  }
  return mutate_settings_json_at(path, [&](Json& document) {
    try {
      json_patch::apply_in_place(document, operations);
    } catch (const std::exception& e) {
      fail(std::string("settings patch conflict: ") + e.what());
    }
    if (!document.is_object()) fail("settings patch must leave the root as a JSON object");
    return settings_snapshot(document);
  });
}

SettingsReplaceResult replace_settings_json_if_revision(std::string_view expected, const Json& document) {
  if (!document.is_object()) fail("settings.json root must be a JSON object");
  std::optional<SettingsReplaceResult> result;
  detail::locked_change(settings_path(), [&](Json& current) {
    SettingsSnapshot now = settings_snapshot(current);
    if (now.revision != expected) {
      result = SettingsReplaceResult{SettingsReplaceResult::Outcome::Conflict, std::move(now)};
      return false;
    }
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

bool secret_name(std::string_view name) {
  std::string lower = unicode::to_lower(name);
  for (std::string_view word : {"api_key", "token", "secret", "password"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

void mask_in_place(Json& value) {
  if (value.is_array()) {
    for (Json& item : value) mask_in_place(item);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    Json& member = it.value();
    bool empty = member.is_null() || (member.is_string() && member.get_ref<const std::string&>().empty());
    if (secret_name(it.key()) && !empty) member = std::string(kSecretMask);
    else mask_in_place(member);
  }
}

}  // namespace

Json mask_secrets(const Json& settings) {
  Json copy = settings;
  mask_in_place(copy);
  return copy;
}

}  // namespace common::config
