#pragma once

// The launches the window's commands and the tray's launch items ask for:
// the profile loaded and checked, the default launch resolved, then the
// launch itself. Failures throw common::Error; the caller shows its message
// alone, without its causes.

#include "hollowmere_desktop/profiles/launcher/hm_launch.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace hollowmere_desktop::profiles {

using launcher::hm_launch::KeepWatching;

// "profile '<id>' not found", "profile '<id>' cannot launch '<target>'".
boost::asio::awaitable<void> profiles_launch(std::string profile_id, std::string launch_target, KeepWatching keep);
boost::asio::awaitable<void> profiles_launch_resume(std::string profile_id, std::string launch_target,
                                                    std::string session_id, KeepWatching keep);
// The id as given: no alias lookup.
boost::asio::awaitable<void> profiles_launch_direct(std::string agent_id, KeepWatching keep);
// By id or alias when the catalog knows the agent.
boost::asio::awaitable<void> profiles_launch_direct_resume(std::string agent_id, std::string session_id,
                                                           KeepWatching keep);
// The default agent with its default profile when that loads and can serve
// it, else the agent directly.
boost::asio::awaitable<void> profiles_launch_default(KeepWatching keep);

}  // namespace hollowmere_desktop::profiles
