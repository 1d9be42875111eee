#pragma once

// The bodies of the window's onboarding and plug-in commands, apart from the
// window: the desktop program's dispatcher and the test probe call the same
// ones. A failure reaches the caller as the error's outermost message.

#include "common/json.hpp"
#include "hollowmere_desktop/commands.hpp"
#include "hollowmere_desktop/onboarding.hpp"
#include "hollowmere_desktop/onboarding/auth_sessions.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace hollowmere_desktop::onboarding {

// A body of a task command: the shared sign-ins and the call's arguments as
// the command table checked them.
using PluginCommandBody = boost::asio::awaitable<commands::Answer> (*)(OnboardingSessions&, common::Json);

// install_plugin, check_plugin_status, plugin_auth_start, plugin_auth_wait,
// plugin_auth_cancel, list_channel_plugins, list_managed_plugins,
// refresh_managed_plugins, install_managed_plugin, check_plugin_updates,
// check_agent_updates, scan_agent_install_status, test_web_search and
// uninstall_agent_integrations; null for other names.
PluginCommandBody plugin_command(std::string_view name);

// The catalog's channel plug-ins (the search plug-in left out), in catalog order.
common::Json list_plugin_registry();

// What finishing needs of the program around it.
struct FinishContext {
  OnboardingSessions& sessions;
  std::function<void(std::string, common::Json)> emit;
  std::atomic<bool>* active = nullptr;  // null when not registered
  Gate* gate = nullptr;
  std::function<boost::asio::awaitable<commands::Answer>()> restart;
};
// Ends the open sign-ins, writes "onboarded", emits "onboarding-complete",
// then lets the start-up task through or restarts the service.
boost::asio::awaitable<commands::Answer> finish_onboarding(FinishContext context);

// The outermost message of a failure.
std::string outermost_message(const std::exception_ptr& failure);

}  // namespace hollowmere_desktop::onboarding
