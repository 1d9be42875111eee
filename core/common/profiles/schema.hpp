#pragma once

// Model profiles: one provider, how to authenticate with it, the credentials
// entered for it and, per API kind, endpoint, base URL, models and headers.
// The file form is the pretty text (record::to_pretty), the reply form the
// compact text (record::to_compact); both keep one canonical member order.

#include "common/agent_state.hpp"
#include "common/file_lock.hpp"
#include "common/json.hpp"
#include "common/profiles/catalog.hpp"
#include "common/record.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::profiles::schema {

using catalog::ContentCapabilities;

struct ProfileModelConfig {
  std::string id;
  std::optional<std::string> label;
  bool enabled = true;
  std::optional<uint64_t> context_window;
  ContentCapabilities capabilities;
  bool custom = false;  // the user's own model rather than one from the catalog

  bool operator==(const ProfileModelConfig&) const = default;
};

struct ProfileHeaderConfig {
  std::string name;
  std::string value;
  bool enabled = true;
  bool locked = false;  // stored and returned; nothing decides on it

  bool operator==(const ProfileHeaderConfig&) const = default;
};

struct ProfileApiConfig {
  bool enabled = false;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> base_url;  // present replaces the endpoint's default, even when empty
  std::optional<bool> append_v1_path;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<ContentCapabilities> capabilities;  // present replaces the catalog's
  std::vector<ProfileHeaderConfig> headers;
  std::vector<ProfileModelConfig> models;

  bool operator==(const ProfileApiConfig&) const = default;
};

// API kind to its configuration, in ascending byte order of the keys.
using ApiConfigs = std::map<std::string, ProfileApiConfig>;

enum class AuthMode : uint8_t { ApiKey = 0, OauthViaCli = 1, GoogleOauth = 2 };

inline constexpr std::array<std::pair<AuthMode, std::string_view>, 3> kAuthModeNames{{
    {AuthMode::ApiKey, "api_key"},
    {AuthMode::OauthViaCli, "oauth_via_cli"},
    {AuthMode::GoogleOauth, "google_oauth"},
}};
constexpr std::span<const std::pair<AuthMode, std::string_view>> record_enum_names(AuthMode) { return kAuthModeNames; }
// "api_key", "oauth_via_cli", "google_oauth": also the `mode` of the catalog's auth modes.
std::string_view auth_mode_name(AuthMode mode);

struct DeepSeekProviderSettings {
  bool thinking = false;
  bool replay_reasoning_content = false;

  bool any() const { return thinking || replay_reasoning_content; }
  bool operator==(const DeepSeekProviderSettings&) const = default;
};

struct ProviderSettings {
  DeepSeekProviderSettings deepseek;

  bool any() const { return deepseek.any(); }
  bool operator==(const ProviderSettings&) const = default;
};

struct ProfileDef {
  std::string id;
  std::string label;
  std::string provider;
  AuthMode auth_mode = AuthMode::ApiKey;
  std::map<std::string, std::string> credentials;
  ApiConfigs api_configs;
  bool use_settings_proxy = false;
  ProviderSettings provider_settings;
  std::map<std::string, agent_state::ProfileConnectionPreference> connections;  // by agent id
  // The profiles the bridge asks, in this order, when this one's provider is
  // out (rate-limited, overloaded, down).
  std::vector<std::string> fallback_profiles;

  bool operator==(const ProfileDef&) const = default;
};

void read_record(const record::Value& v, ProfileModelConfig& out);
Json write_record(const ProfileModelConfig& in);
void read_record(const record::Value& v, ProfileHeaderConfig& out);
Json write_record(const ProfileHeaderConfig& in);
void read_record(const record::Value& v, ProfileApiConfig& out);
Json write_record(const ProfileApiConfig& in);
void read_record(const record::Value& v, DeepSeekProviderSettings& out);
Json write_record(const DeepSeekProviderSettings& in);
void read_record(const record::Value& v, ProviderSettings& out);
Json write_record(const ProviderSettings& in);
void read_record(const record::Value& v, ProfileDef& out);
Json write_record(const ProfileDef& in);

// What replaces every non-empty credential value in the masked form.
inline constexpr std::string_view kCredentialMask = "********";

// The reply form for anyone but the local owner: credential values masked.
Json write_masked(const ProfileDef& profile);

// The first value of a field that templates insert into configuration text
// (`model`, `base_url`, `reasoning_effort`, model entry ids) holding a control
// character, as "api_configs.<kind>.<member>: must not contain control
// characters"; nothing when all are clean.
std::optional<std::string> control_character_fault(const ProfileDef& profile);

// ---- profile files ----
//
// Each profile is `<id>.json` in the profiles folder, written atomically and
// owner-only, beside its lock file `.<id>.json.lock`. Every writer of a profile
// file holds that lock for its whole read-modify-write; readers take none (a
// file is only ever replaced by a rename). Failures throw common::Error with
// the step outermost and its cause below.

// 1 to 64 bytes of "a"-"z", "0"-"9", "_" and "-", taken exactly as given.
bool is_valid_id(std::string_view id);

std::filesystem::path profiles_dir();
// These two do not check the id; callers check it first.
std::filesystem::path profile_path(std::string_view id);
std::filesystem::path profile_path_in(const std::filesystem::path& folder, std::string_view id);

// The held lock of one profile; released when the value is dropped.
struct LockedProfileFile {
  std::filesystem::path dir;
  std::string id;
  file_lock::ExclusiveFileLock lock;

  // Creates the folder when missing and makes it 0700, then waits for the
  // lock. "invalid profile id '{id}'", "create {folder}", "lock profile '{id}' at {lock}".
  static LockedProfileFile acquire_at(const std::filesystem::path& folder, std::string_view id);
  static LockedProfileFile acquire(std::string_view id);
};

// "<provider>-<12 random characters of a-z0-9>" (the provider id trimmed and
// cut to 51 characters) whose file does not exist yet. Nothing is reserved.
std::string generate_unique_id(std::string_view provider_id);

// Every readable profile of the folder whose id matches its file name, by
// lower-cased label (stable). Unreadable files are logged and skipped (texts
// from the files in their quoted form); a missing folder or a refused data
// directory gives an empty list.
std::vector<ProfileDef> list();

// The profile stored under the id, as read; nothing for a malformed id or any
// failure.
std::optional<ProfileDef> load(std::string_view id);
// "read {path}", "parse {path}".
ProfileDef load_path(const std::filesystem::path& path);

// The id rule, a label that is not blank, at least one enabled API kind, and
// no control character in the values that templates insert.
void validate(const ProfileDef& profile);

// The file text (pretty, no final line feed), after validate().
std::string serialize_profile(const ProfileDef& profile);

namespace detail {
// The read-modify-write behind update_at(); false when there is no profile.
bool update_profile_file(const std::filesystem::path& folder, std::string_view id,
                         const std::function<void(ProfileDef&)>& change);
}  // namespace detail

// Changes one stored profile in place under its lock and writes it back. No
// profile (folder or file missing) gives nothing, and a missing folder is not
// created. The change may throw to abandon the update; nothing is written
// then. Returns the change's result (true for a change returning void).
template <class F>
auto update_at(const std::filesystem::path& folder, std::string_view id, F&& change) {
  using R = std::invoke_result_t<F&, ProfileDef&>;
  if constexpr (std::is_void_v<R>) {
    return detail::update_profile_file(folder, id, [&](ProfileDef& profile) { change(profile); });
  } else {
    std::optional<R> result;
    if (!detail::update_profile_file(folder, id, [&](ProfileDef& profile) { result.emplace(change(profile)); }))
      return std::optional<R>();
    return result;
  }
}

template <class F>
auto update(std::string_view id, F&& change) {
  return update_at(profiles_dir(), id, std::forward<F>(change));
}

// A copy of the configuration stored under exactly that API kind, enabled or not.
std::optional<ProfileApiConfig> api_config_for(const ProfileDef& profile, std::string_view api_type);

// Stores the agent's preference, or removes the agent's entry when the
// preference carries no choice (agent_state::connection_preference_is_empty).
void set_connection(ProfileDef& profile, std::string_view agent_id,
                    agent_state::ProfileConnectionPreference preference);

// The enabled API kinds in ascending byte order.
std::vector<std::string> enabled_api_types(const ProfileDef& profile);

}  // namespace common::profiles::schema

// AuthMode also reads from a one-member object ({"api_key": null}), as enum
// readers of other tools accept; its error texts depend on the input kind.
template <>
struct common::record::Codec<common::profiles::schema::AuthMode> {
  static void read(const Value& v, common::profiles::schema::AuthMode& out);
  static Json write(common::profiles::schema::AuthMode value) {
    return std::string(common::profiles::schema::auth_mode_name(value));
  }
  static std::string_view enum_name(common::profiles::schema::AuthMode value) {
    return common::profiles::schema::auth_mode_name(value);
  }
};
