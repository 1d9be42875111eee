#pragma once

// The launcher preference routes: one GET of the combined preferences and
// eight PUTs that each check one change, store it in settings.json (or the
// profile's file, for connections) and answer the preferences as they are
// after it. Every route's file work runs on the blocking pool.

#include "common/agent_state.hpp"
#include "common/record.hpp"
#include "server/api_types.hpp"
#include "server/http/request.hpp"
#include "server/launch/plan.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace server::launch {

using hm_records::launcher::AgentProfileBody;
using hm_records::launcher::AgentWorkspaceBody;
using hm_records::launcher::SelectedAgentBody;
struct AgentLaunchArgsBody {
  std::string agent_id;
  common::agent_state::AgentLaunchArgs launch_args;  // "launchArgs"
};
struct EnabledBody {
  bool enabled = false;
};
struct ProfileConnectionBody {
  std::string profile_id;
  std::string agent_id;
  common::agent_state::ProfileConnectionPreference preference;
};
// The one body whose agent key is snake_case.
struct LocalAgentApiAgentBody {
  std::string agent_id;  // "agent_id"
  bool enabled = false;
};

void read_record(const common::record::Value& v, AgentLaunchArgsBody& out);
void read_record(const common::record::Value& v, EnabledBody& out);
void read_record(const common::record::Value& v, ProfileConnectionBody& out);
void read_record(const common::record::Value& v, LocalAgentApiAgentBody& out);

// The catalog id of the agent named by id or alias, or 400 "unknown agent: '<id>'".
common::Result<std::string> canonical_agent_id(const std::string& id);
// The agent's id and the trimmed profile id (none when absent or blank, which
// clears it); 404 for a profile that cannot be loaded, 400 for one that has
// no route to the agent.
common::Result<std::pair<std::string, std::optional<std::string>>> validate_agent_profile_selection(
    const std::string& agent_id, const std::optional<std::string>& profile_id);
// The agent's id and the workspace in normal form, which must be a directory.
common::Result<std::pair<std::string, std::filesystem::path>> validate_agent_workspace_selection(
    const std::string& agent_id, const std::string& workspace);
// Each argument trimmed, blank ones dropped, order kept.
common::agent_state::AgentLaunchArgs sanitize_agent_launch_args(common::agent_state::AgentLaunchArgs args);
// Read from the stored files; never fails.
api_types::LauncherPreferencesResponse launcher_preferences();

boost::asio::awaitable<http::Reply> get_launcher_preferences_handler(http::Request& request);
boost::asio::awaitable<http::Reply> set_default_launch_handler(http::Request& request);
boost::asio::awaitable<http::Reply> set_agent_profile_handler(http::Request& request);
boost::asio::awaitable<http::Reply> set_agent_workspace_handler(http::Request& request);
boost::asio::awaitable<http::Reply> set_agent_launch_args_handler(http::Request& request);
boost::asio::awaitable<http::Reply> set_selected_agent_handler(http::Request& request);
boost::asio::awaitable<http::Reply> set_local_agent_api_handler(http::Request& request);
boost::asio::awaitable<http::Reply> set_local_agent_api_agent_handler(http::Request& request);
boost::asio::awaitable<http::Reply> set_profile_connection_handler(http::Request& request);

}  // namespace server::launch
