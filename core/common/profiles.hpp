#pragma once

// The profile store: saving, deleting, ordering, validating profiles against
// the provider catalog, and keeping agents' connection preferences in them.
// The display order is the `profile_order` member of settings.json.
//
// Locks: an operation that needs both takes the profile's lock first and the
// settings lock second (inside the settings update), and never takes a
// profile lock while it holds the settings lock. Everything blocks on files
// and locks; asynchronous callers run it on the blocking pool.

#include "common/agent_state.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/profiles/schema.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::profiles {

using schema::ProfileDef;

// A refused request (Invalid: the local service answers 400) or a failed step
// on disk (Storage: 500). Its message is the outer text; what() adds the
// causes below it.
class ProfileStoreError : public Error {
 public:
  enum class Kind { Invalid, Storage };

  ProfileStoreError(Kind kind, std::string message, std::exception_ptr cause = nullptr,
                    std::optional<std::string> saved_id = std::nullopt);
  // The error's own message and cause chain under this kind.
  ProfileStoreError(Kind kind, const Error& error);

  Kind kind() const { return kind_; }
  // Set when save_profile wrote the profile file but could not place it in
  // the order: the profile exists under this id, and a retried create must
  // not make another one.
  const std::optional<std::string>& saved_id() const { return saved_id_; }

 private:
  Kind kind_;
  std::optional<std::string> saved_id_;
};

// The same as schema::load.
std::optional<ProfileDef> load_profile(std::string_view id);

// Validates, then writes the file under the profile's lock and appends the id
// to the order when it is not listed. Throws ProfileStoreError.
void save_profile(const ProfileDef& profile);

// Removes the id from the order and every launcher reference to it, then the
// file and the rendered state folder profile-state/<id>, all under the
// profile's lock. The settings are written first: when that fails, or the
// clean-up is refused, nothing is removed. Throws ProfileStoreError.
void delete_profile(std::string_view id);

// The profiles named by the order first, then the others in list order.
// Never fails.
std::vector<ProfileDef> ordered_profiles();

// Rewrites the order: the requested ids that have a profile, then the
// existing order's, then every other profile; each once. Throws
// ProfileStoreError (Storage).
void reorder_profiles(std::span<const std::string> requested_ids);

// The longest label a save takes, in characters.
inline constexpr std::size_t kMaxProfileLabel = 100;

// The profile's own checks, a label of at most kMaxProfileLabel characters, a
// base URL with a scheme and a host where one is given, a provider the catalog
// has, and an endpoint of it for every enabled API kind. Throws
// ProfileStoreError (Invalid).
void validate_profile(const ProfileDef& profile);

// A profile and its fallbacks: the bridge asks at most this many for one call.
inline constexpr std::size_t kMaxFallbackChain = 5;

// Refuses (Invalid) fallbacks that name the profile itself, a profile that
// does not exist, one profile twice, more than the chain holds, or a chain
// that comes back to the profile through the others' fallbacks.
void validate_fallbacks(const ProfileDef& profile);

// Cleans the preference with the connection rules and stores it for the agent
// in the profile's file. False when there is no such profile. Throws
// ProfileStoreError.
bool set_profile_connection(std::string_view profile_id, std::string_view agent_id,
                            agent_state::ProfileConnectionPreference preference);

// ---- the order in settings.json ----

// The string entries of `profile_order`, trimmed, blank ones dropped, in
// order (repeats kept); empty when it is missing or not an array.
std::vector<std::string> profile_order_from_settings(const Json& settings);
// The same for the stored settings, without the settings lock; any failure
// gives an empty order.
std::vector<std::string> read_profile_order();

// Steps run inside a settings update.
void ensure_profile_order_contains(Json& settings, std::string_view id);
void clear_profile_references(Json& settings, std::string_view id);
void reorder_profiles_in_settings(Json& settings, std::span<const std::string> requested_ids);

}  // namespace common::profiles
