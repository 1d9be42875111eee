/*
 * Checks, saves, deletes and orders profiles. A profile has its own file, while the order of the
 * list sits in the shared settings under "profile_order", so saving and deleting touch both: they
 * take the profile's file lock first and update the settings while holding it. The two can
 * disagree, and the readers here cope with that: ids without a profile are skipped and profiles
 * without a place come last. rethrow_as sorts failures into bad input and storage trouble.
 */
#include "common/profiles.hpp"

#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/file_replace.hpp"
#include "common/profiles/catalog.hpp"
#include "common/profiles/connections.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"
#include "common/whatwg_url.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

namespace common::profiles {

namespace fs = std::filesystem;

using Kind = ProfileStoreError::Kind;

namespace {

// The error being handled under the given kind, its message and causes kept.
[[noreturn]] void rethrow_as(Kind kind) {
  // The bare throw needs an exception in flight, so this may be called only from inside a catch
  // block; elsewhere it ends the program. ProfileStoreError is caught ahead of its base Error so
  // that it passes through with the kind it already has, which lets nested handlers call this
  // without losing the inner kind.
  try {
    throw;
  } catch (const ProfileStoreError&) {
    throw;
  } catch (const Error& e) {
    throw ProfileStoreError(kind, e);
  } catch (const std::exception& e) {
    throw ProfileStoreError(kind, e.what());
  }
}

bool is_string_equal(const Json& item, std::string_view id) {
  // The type is tested first, so a number or null in a hand-edited list simply does not match.
  return item.is_string() && item.get_ref<const std::string&>() == id;
}

// Whether the profile file is there to remove. What cannot be removed (a
// folder in its place) is refused now, before anything changes.
bool removable_file(const fs::path& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, as unlink does later, so a link counts as present even
  // when its target is gone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw ProfileStoreError(Kind::Storage, "remove " + quoted(path), std::make_exception_ptr(OsError(errno)));
  }
  if (S_ISDIR(st.st_mode))
    throw ProfileStoreError(Kind::Storage, "remove " + quoted(path), std::make_exception_ptr(OsError(EISDIR)));
  return true;
}

}  // namespace

// `saved_id` is for a failure that came after the profile's file was written; it tells the caller
// that the profile exists despite the error.
ProfileStoreError::ProfileStoreError(Kind kind, std::string message, std::exception_ptr cause,
                                     std::optional<std::string> saved_id)
    : Error(std::move(message), std::move(cause)), kind_(kind), saved_id_(std::move(saved_id)) {}

// Takes over the message and cause of `error` instead of nesting it, so a change of kind adds no
// layer to the chain of causes.
ProfileStoreError::ProfileStoreError(Kind kind, const Error& error)
    : Error(error.message(), error.cause()), kind_(kind) {}

std::optional<ProfileDef> load_profile(std::string_view id) { return schema::load(id); }

void validate_profile(const ProfileDef& profile) {
  try {
    schema::validate(profile);
  } catch (...) {
    rethrow_as(Kind::Invalid);
  }
  // Counted in code points: a label is text as its reader sees it.
  const auto characters = std::count_if(profile.label.begin(), profile.label.end(),
                                        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  // The count leaves out UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, of which only C3 is
  // counted, so two bytes make one character.
  if (static_cast<std::size_t>(characters) > kMaxProfileLabel)
    throw ProfileStoreError(Kind::Invalid,
                            fmt::format("profile label must be at most {} characters", kMaxProfileLabel));
  for (const auto& [kind, config] : profile.api_configs) {
    // A disabled config is not checked, so a half-filled one can still be saved. A base URL of
    // nothing but blanks is treated like one that is not set.
    if (!config.enabled || !config.base_url) continue;
    std::string_view url = unicode::trim(*config.base_url);
    if (url.empty()) continue;
    auto parsed = whatwg_url::parse(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty())
      throw ProfileStoreError(Kind::Invalid,
                              fmt::format("api_configs.{}.base_url must be an http or https URL with a host, such as "
                                          "https://api.example.com/v1",
                                          kind));
  }
  // Looked up before the loop below, which dereferences it for each enabled config.
  const catalog::ProviderCatalog* provider = catalog::get(profile.provider);
  if (provider == nullptr)
    throw ProfileStoreError(Kind::Invalid, fmt::format("unknown provider '{}'", profile.provider));
  for (const auto& [kind, config] : profile.api_configs) {
    if (!config.enabled) continue;
    std::optional<std::string_view> endpoint_id;
    if (config.endpoint_id) endpoint_id = *config.endpoint_id;
    if (catalog::find_endpoint(*provider, kind, endpoint_id) != nullptr) continue;
    std::string suffix = config.endpoint_id ? fmt::format(" endpoint_id '{}'", *config.endpoint_id) : std::string();
    throw ProfileStoreError(
        Kind::Invalid, fmt::format("provider '{}' does not support api kind '{}'{}", profile.provider, kind, suffix));
  }
}

void validate_fallbacks(const ProfileDef& profile) {
  const auto& list = profile.fallback_profiles;
  // The limit counts the profile itself as the first link of the chain, hence the minus one: a
  // limit of 4 would leave room for 3 fallbacks.
  if (list.size() > kMaxFallbackChain - 1)
    throw ProfileStoreError(Kind::Invalid, fmt::format("profile '{}' may fall back to at most {} other profiles",
                                                       profile.id, kMaxFallbackChain - 1));
  std::set<std::string, std::less<>> seen;
  for (const auto& id : list) {
    if (id == profile.id)
      throw ProfileStoreError(Kind::Invalid, fmt::format("profile '{}' cannot fall back to itself", profile.id));
    if (!seen.insert(id).second)
      throw ProfileStoreError(Kind::Invalid, fmt::format("fallback profile '{}' is listed twice", id));
    // The id's form is tested first, so a malformed id is not passed on to load.
    if (!schema::is_valid_id(id) || !schema::load(id))
      throw ProfileStoreError(Kind::Invalid, fmt::format("fallback profile '{}' does not exist", id));
  }
  // A chain through the others' own fallbacks must not lead back here: the
  // profiles as stored, with this one as it is being saved.
  std::vector<std::string> path{profile.id};
  // Ids already walked, on any branch. One that did not lead back the first time will not do so
  // later, and skipping it also ends the recursion when stored profiles form a loop among
  // themselves that leaves this profile out.
  std::set<std::string, std::less<>> done;
  std::function<void(const std::vector<std::string>&)> walk = [&](const std::vector<std::string>& next) {
    for (const auto& id : next) {
      if (id == profile.id) {
        // `path` holds the ids from this profile down to the one being walked. Saving a with
        // fallback b, when b is stored with fallback a, shows 'a' -> 'b' -> 'a'.
        std::string shown;
        for (const auto& step : path) shown += "'" + step + "' -> ";
        throw ProfileStoreError(Kind::Invalid,
                                fmt::format("fallback profiles make a cycle: {}'{}'", shown, profile.id));
      }
      if (done.contains(id)) continue;
      done.insert(id);
      std::optional<ProfileDef> stored;
      if (schema::is_valid_id(id)) stored = schema::load(id);
      // A deeper fallback that no longer exists is a dead end and not an error; just the profile's
      // own list has to name existing profiles.
      if (!stored) continue;
      path.push_back(id);
      walk(stored->fallback_profiles);
      path.pop_back();
    }
  };
  walk(list);
}

void save_profile(const ProfileDef& profile) {
  validate_profile(profile);
  validate_fallbacks(profile);
  std::optional<schema::LockedProfileFile> locked;
  std::string text;
  try {
    // `locked` is declared outside the try block so that the lock is held until the function
    // returns, over both the file write and the settings update. The text is made before the
    // write, so a failure to serialize leaves the stored file alone.
    locked.emplace(schema::LockedProfileFile::acquire(profile.id));
    text = schema::serialize_profile(profile);
  } catch (...) {
    rethrow_as(Kind::Storage);
  }
  try {
    file_replace::write_private(schema::profile_path_in(locked->dir, profile.id), text);
  } catch (...) {
    throw ProfileStoreError(Kind::Storage, fmt::format("save profile '{}'", profile.id), std::current_exception());
  }
  try {
    // An id already in the order keeps its place, so saving an existing profile again does not
    // move it.
    config::mutate_settings_json([&](Json& settings) { ensure_profile_order_contains(settings, profile.id); });
  } catch (...) {
    // The file stays: the profile exists, only its place in the order is
    // missing, and it is listed after the ordered ones until the next save.
    throw ProfileStoreError(
        Kind::Storage, fmt::format("profile '{}' was saved, but adding it to the profile order failed", profile.id),
        std::current_exception(), profile.id);
  }
}

void delete_profile(std::string_view id) {
  // The id becomes part of the paths below, one of which is removed with its whole content, so its
  // form is checked before anything else.
  if (!schema::is_valid_id(id)) throw ProfileStoreError(Kind::Invalid, fmt::format("invalid profile id '{}'", id));
  std::optional<schema::LockedProfileFile> locked;
  try {
    locked.emplace(schema::LockedProfileFile::acquire(id));
  } catch (...) {
    rethrow_as(Kind::Storage);
  }
  fs::path path = schema::profile_path_in(locked->dir, id);
  // A sibling of the profile folder: with /x/profiles as the locked folder and the id work, this
  // is /x/profile-state/work.
  fs::path state = locked->dir.parent_path() / "profile-state" / std::string(id);
  bool present = false;
  try {
    // The references go first, in the settings update; a refused clean-up
    // (launcher preferences that cannot be read) or a failed write leaves
    // the profile and the settings as they were.
    config::mutate_settings_json([&](Json& settings) {
      // References are cleared even when the file turns out to be missing, so deleting again
      // tidies up ids left behind in the settings.
      clear_profile_references(settings, id);
      present = removable_file(path);
    });
  } catch (...) {
    rethrow_as(Kind::Storage);
  }
  // Still under the profile's lock, so no save of this id comes between.
  if (!present) return;
  // A file that has vanished since the check is as good as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw ProfileStoreError(Kind::Storage, "remove " + quoted(path), std::make_exception_ptr(OsError(errno)));
  // By now the profile is gone, so a state folder that cannot be removed does not turn the
  // deletion into a failure.
  std::error_code ignored;
  fs::remove_all(state, ignored);
}

// Reads whatever is there without complaint: a missing or wrongly typed list gives an empty order,
// and [" a ", 3, "", "b"] gives a, b. Duplicates are kept, so callers have to deal with them.
std::vector<std::string> profile_order_from_settings(const Json& settings) {
  std::vector<std::string> order;
  if (!settings.is_object()) return order;
  auto it = settings.find("profile_order");
  if (it == settings.end() || !it->is_array()) return order;
  for (const Json& item : *it) {
    if (!item.is_string()) continue;
    std::string_view id = unicode::trim(item.get_ref<const std::string&>());
    if (!id.empty()) order.emplace_back(id);
  }
  return order;
}

std::vector<std::string> read_profile_order() {
  try {
    // Settings that cannot be read cost the user's order but not the list of profiles itself.
    return profile_order_from_settings(config::read_settings_json());
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<ProfileDef> ordered_profiles() {
  std::vector<ProfileDef> remaining = schema::list();
  std::vector<ProfileDef> out;
  out.reserve(remaining.size());
  for (const std::string& id : read_profile_order()) {
    auto it = std::find_if(remaining.begin(), remaining.end(), [&](const ProfileDef& p) { return p.id == id; });
    if (it == remaining.end()) continue;
    // Taken out of `remaining` once placed, so a repeated id finds nothing the second time. With
    // profiles a, b, c and the order c, x, c the result is c, a, b.
    out.push_back(std::move(*it));
    remaining.erase(it);
  }
  for (auto& profile : remaining) out.push_back(std::move(profile));
  return out;
}

void ensure_profile_order_contains(Json& settings, std::string_view id) {
  Json& order = settings["profile_order"];
  // Indexing adds the key with a null value when it is missing; that, or a value of another type,
  // is replaced by an empty list here.
  if (!order.is_array()) order = Json::array();
  if (std::none_of(order.begin(), order.end(), [&](const Json& item) { return is_string_equal(item, id); }))
    order.push_back(std::string(id));
}

void clear_profile_references(Json& settings, std::string_view id) {
  if (auto it = settings.find("profile_order"); it != settings.end() && it->is_array()) {
    Json& order = *it;
    order.erase(std::remove_if(order.begin(), order.end(), [&](const Json& item) { return is_string_equal(item, id); }),
                order.end());
    // An emptied list is dropped together with its key, which readers treat the same as an empty
    // order.
    if (order.empty()) json::swap_remove(settings, "profile_order");
  }
  agent_state::remove_profile_references_from_settings(settings, id);
}

void reorder_profiles_in_settings(Json& settings, std::span<const std::string> requested_ids) {
  std::vector<std::string> known;
  for (const ProfileDef& profile : schema::list()) known.push_back(profile.id);
  std::set<std::string> placed;
  Json order = Json::array();
  // Ignores ids already placed or without a profile, so the three passes below can overlap: the
  // request first, then the current order, then the rest. With profiles a, b, c, d, a request of
  // c, x and a current order of b, c, the result is c, b, a, d.
  auto place = [&](std::string_view id) {
    std::string key(id);
    if (placed.count(key) != 0 || std::find(known.begin(), known.end(), key) == known.end()) return;
    placed.insert(key);
    order.push_back(std::move(key));
  };
  for (const std::string& id : requested_ids) place(unicode::trim(id));
  for (const std::string& id : profile_order_from_settings(settings)) place(id);
  for (const std::string& id : known) place(id);
  // Written last, because the second pass still reads the old order from the same key.
  settings["profile_order"] = std::move(order);
}

void reorder_profiles(std::span<const std::string> requested_ids) {
  try {
    // The new order is worked out inside the update, from the settings being changed, so a partial
    // request is completed from their current order.
    config::mutate_settings_json([&](Json& settings) { reorder_profiles_in_settings(settings, requested_ids); });
  } catch (...) {
    rethrow_as(Kind::Storage);
  }
}

bool set_profile_connection(std::string_view profile_id, std::string_view agent_id,
                            agent_state::ProfileConnectionPreference preference) {
  if (!schema::is_valid_id(profile_id))
    throw ProfileStoreError(Kind::Invalid, fmt::format("invalid profile id '{}'", profile_id));
  try {
    return schema::update(profile_id, [&](ProfileDef& profile) {
      agent_state::ProfileConnectionPreference clean;
      try {
        // Done inside the update because the preference is checked against the profile as it is
        // stored.
        clean = connections::sanitize_profile_connection_preference(profile, agent_id, std::move(preference));
      } catch (...) {
        // Told apart from the failures of the file update around it.
        rethrow_as(Kind::Invalid);
      }
      schema::set_connection(profile, agent_id, std::move(clean));
    });
  } catch (...) {
    // An Invalid error from the callback passes through here unchanged; other failures of the
    // update become Storage.
    rethrow_as(Kind::Storage);
  }
}

}  // namespace common::profiles
