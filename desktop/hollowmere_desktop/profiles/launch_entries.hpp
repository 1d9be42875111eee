#pragma once

// What the Launch page can start: the agents' and desktop apps' rescans, the
// cached desktop-app detection, Start-menu apps for a manual choice, and
// whether the selected agent has an executable or entry that exists now.

#include "common/json.hpp"
#include "hollowmere_desktop/commands.hpp"
#include "hollowmere_desktop/profiles/commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace hollowmere_desktop::profiles::launch_entries {

boost::asio::awaitable<commands::Answer> rescan_agent_entries_body(CommandHost& host, common::Json args);
boost::asio::awaitable<commands::Answer> rescan_desktop_app_entries_body(CommandHost& host, common::Json args);
boost::asio::awaitable<commands::Answer> list_windows_start_apps_body(CommandHost& host, common::Json args);

// Throws "unknown agent: '<id>'" for a selected agent the catalog lacks.
bool check_selected_launch_entry();

using LoopBody = commands::Answer (*)(const common::Json& args);
// The body of a launch-entry command that answers on the loop, or null.
LoopBody loop_command(std::string_view name);

}  // namespace hollowmere_desktop::profiles::launch_entries
