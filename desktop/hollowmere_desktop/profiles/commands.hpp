#pragma once

// The window's launcher commands: their bodies, run as tasks, with what
// they need of the program handed in, so that a test tool can run them
// without the window.

#include "common/json.hpp"
#include "hollowmere_desktop/commands.hpp"
#include "hollowmere_desktop/profiles/google_sign_in.hpp"
#include "hollowmere_desktop/profiles/launcher/hm_launch.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace hollowmere_desktop::profiles {

struct CommandHost {
  // Sends an event to every window and listener.
  std::function<void(std::string, common::Json)> emit;
  launcher::hm_launch::KeepWatching keep_watching;
  // Google's endpoints and the system's browser unless a test tool says otherwise.
  google_sign_in::SignInOptions google;
};

using LauncherCommandBody = boost::asio::awaitable<commands::Answer> (*)(CommandHost&, common::Json);

// The body of a launcher command, or null for any other name. The
// arguments are those commands::read_arguments accepted.
LauncherCommandBody launcher_command(std::string_view name);

// The answer of a launcher command that the dispatching code gives at once,
// without a task (it only reads data held in memory); null for any other name.
using LauncherLoopBody = commands::Answer (*)(const common::Json&);
LauncherLoopBody launcher_loop_command(std::string_view name);

// "launch-config-changed" with a null payload; never fails.
void emit_launch_config_changed(CommandHost& host);

// The window shows an error's own message, not the causes below it.
std::string failure_text(const std::exception& e);

}  // namespace hollowmere_desktop::profiles
