#pragma once

// The four launches: with a model profile or directly, new or resumed. Each
// makes the launch id, has the plan built (on the blocking pool: it reads
// settings and writes the profile's files) and starts hm-launch on it.

#include "hollowmere_desktop/profiles/launcher/hm_launch.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace hollowmere_desktop::profiles::launcher {

boost::asio::awaitable<void> launch(ProfileDef profile, std::string target, hm_launch::KeepWatching keep_watching);
boost::asio::awaitable<void> launch_resume(ProfileDef profile, std::string target, std::string session_id,
                                           hm_launch::KeepWatching keep_watching);
boost::asio::awaitable<void> launch_direct(std::string agent_id, hm_launch::KeepWatching keep_watching);
boost::asio::awaitable<void> launch_direct_resume(std::string agent_id, std::string session_id,
                                                  hm_launch::KeepWatching keep_watching);

}  // namespace hollowmere_desktop::profiles::launcher
