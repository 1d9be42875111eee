#pragma once

// Claude Desktop under a model profile: one entry of its configuration
// library ("Hollowmere: <label>") whose gateway is the local model-API
// bridge, applied, with the app in third-party mode; what the user had
// before is kept in a state file of ours beside it and put back by a
// direct launch. The app reads these files when it starts.

#include "common/agent_state.hpp"
#include "common/json.hpp"
#include "common/profiles/connections.hpp"
#include "common/profiles/schema.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::profiles::launcher::claude_desktop {

inline constexpr std::string_view kManagedPrefix = "Hollowmere: ";
inline constexpr std::string_view kStateFileName = ".hollowmere-claude-desktop-state.json";

struct ConfigLibraryEntry {
  std::string id;
  std::string name;
  std::map<std::string, common::Json> other;
};

struct ConfigLibraryMeta {
  std::string applied_id;
  std::vector<ConfigLibraryEntry> entries;
  std::map<std::string, common::Json> other;
};

ConfigLibraryMeta meta_from_json(const common::Json& value);
common::Json meta_to_json(const ConfigLibraryMeta& meta);
bool is_managed_entry(const ConfigLibraryEntry& entry);

std::filesystem::path claude_3p_user_data_dir();
std::filesystem::path meta_path(const std::filesystem::path& dir);
// The stable entry id of a profile: a version-5-shaped UUID of its id.
std::string entry_id_for_profile(std::string_view profile_id);

std::string claude_desktop_agent_model_id(const common::profiles::connections::ProfileBridgeModelRoute& route,
                                          std::size_t index, const std::vector<std::string>& used);
bool upsert_claude_bridge_agent_model_preference(
    common::agent_state::ProfileConnectionPreference& preference, const std::string& client_api,
    const std::string& target_api, const std::vector<common::profiles::connections::ProfileBridgeModelRoute>& routes);

// The gateway's key is the bridge token and its port the service's, both from
// the auth file at the time of the launch.
void apply_profile_config(const common::profiles::schema::ProfileDef& profile);
void cleanup_profile_config();

}  // namespace hollowmere_desktop::profiles::launcher::claude_desktop
