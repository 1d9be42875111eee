#include "hollowmere_desktop/profiles/launch_commands.hpp"

#include "common/agent_state.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/profiles.hpp"
#include "common/profiles/connections.hpp"
#include "common/resources/agents.hpp"
#include "hollowmere_desktop/profiles/launcher/launch.hpp"

#include <fmt/format.h>

namespace hollowmere_desktop::profiles {
namespace {

using common::profiles::schema::ProfileDef;

ProfileDef launchable_profile(const std::string& profile_id, const std::string& launch_target) {
  auto profile = common::profiles::load_profile(profile_id);
  if (!profile) throw common::Error(fmt::format("profile '{}' not found", profile_id));
  if (!common::profiles::connections::profile_can_launch_agent(*profile, launch_target))
    throw common::Error(fmt::format("profile '{}' cannot launch '{}'", profile_id, launch_target));
  return std::move(*profile);
}

// The default agent, and its default profile when that loads and serves it.
struct DefaultLaunch {
  std::string agent;
  std::optional<ProfileDef> profile;
};

DefaultLaunch resolve_default_launch() {
  const auto [config, prefs] = common::agent_state::read_config_and_prefs();
  DefaultLaunch out{common::agent_state::resolve_default_agent(prefs, config), std::nullopt};
  if (auto id = common::agent_state::resolve_default_profile(prefs, config, out.agent))
    if (auto profile = common::profiles::load_profile(*id))
      if (common::profiles::connections::profile_can_launch_agent(*profile, out.agent))
        out.profile = std::move(profile);
  return out;
}

}  // namespace

boost::asio::awaitable<void> profiles_launch(std::string profile_id, std::string launch_target, KeepWatching keep) {
  auto load = [profile_id, launch_target] { return launchable_profile(profile_id, launch_target); };
  ProfileDef profile = co_await common::blocking::run(std::move(load));
  auto started = launcher::launch(std::move(profile), std::move(launch_target), std::move(keep));
  co_await std::move(started);
}

boost::asio::awaitable<void> profiles_launch_resume(std::string profile_id, std::string launch_target,
                                                    std::string session_id, KeepWatching keep) {
  auto load = [profile_id, launch_target] { return launchable_profile(profile_id, launch_target); };
  ProfileDef profile = co_await common::blocking::run(std::move(load));
  auto started =
      launcher::launch_resume(std::move(profile), std::move(launch_target), std::move(session_id), std::move(keep));
  co_await std::move(started);
}

boost::asio::awaitable<void> profiles_launch_direct(std::string agent_id, KeepWatching keep) {
  return launcher::launch_direct(std::move(agent_id), std::move(keep));
}

boost::asio::awaitable<void> profiles_launch_direct_resume(std::string agent_id, std::string session_id,
                                                           KeepWatching keep) {
  if (const auto* agent = common::resources::agent_by_alias(agent_id)) agent_id = agent->id;
  return launcher::launch_direct_resume(std::move(agent_id), std::move(session_id), std::move(keep));
}

boost::asio::awaitable<void> profiles_launch_default(KeepWatching keep) {
  auto resolve = [] { return resolve_default_launch(); };
  DefaultLaunch chosen = co_await common::blocking::run(std::move(resolve));
  if (chosen.profile) {
    auto started = launcher::launch(std::move(*chosen.profile), chosen.agent, std::move(keep));
    co_await std::move(started);
  } else {
    auto started = launcher::launch_direct(std::move(chosen.agent), std::move(keep));
    co_await std::move(started);
  }
}

}  // namespace hollowmere_desktop::profiles
