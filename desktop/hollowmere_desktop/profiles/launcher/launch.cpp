/*
 * Carries out a launch in three awaited steps: detect the agent if nothing is cached, build the
 * plan on the blocking pool, start hm-launch on it. The public functions differ only in the
 * profile and session id they pass to one shared coroutine, where a missing profile means a direct
 * launch and a missing session id a new session. An exception in one step ends the launch and
 * reaches the caller.
 */
#include "hollowmere_desktop/profiles/launcher/launch.hpp"

#include "common/agent_detection/availability.hpp"
#include "common/blocking.hpp"
#include "common/random.hpp"

namespace hollowmere_desktop::profiles::launcher {
namespace {

// Takes its parameters by value, because the coroutine body first runs when awaited, after the
// public function has returned.
boost::asio::awaitable<void> run(std::string target, std::optional<ProfileDef> profile,
                                 std::optional<std::string> session_id, hm_launch::KeepWatching keep_watching) {
  LaunchPlanBuilder builder{std::move(target), std::move(profile), common::random::uuid_v4(), std::move(session_id)};
  // Target and session were moved into the builder, so they are read back from there.
  hm_launch::LaunchContext context =
      builder.profile
          ? hm_launch::LaunchContext::profile(*builder.profile, builder.launch_target, builder.resume_session_id)
          : hm_launch::LaunchContext::direct(builder.launch_target, builder.resume_session_id);
  // The plan reads only the cached detection; the tray can launch on a home
  // where the window never listed the agents, so nothing was scanned yet.
  auto detecting = common::agent_availability::scan_if_uncached(builder.launch_target);
  co_await std::move(detecting);
  // The lambda holds its own copy of the builder, so the pool thread does not touch this
  // coroutine's frame.
  auto build = [builder] { return builder.build(); };
  LaunchPlan plan = co_await common::blocking::run(std::move(build));
  auto started = hm_launch::spawn(std::move(plan), std::move(context), std::move(keep_watching));
  co_await std::move(started);
}

}  // namespace

boost::asio::awaitable<void> launch(ProfileDef profile, std::string target, hm_launch::KeepWatching keep_watching) {
  return run(std::move(target), std::move(profile), std::nullopt, std::move(keep_watching));
}

boost::asio::awaitable<void> launch_resume(ProfileDef profile, std::string target, std::string session_id,
                                           hm_launch::KeepWatching keep_watching) {
  return run(std::move(target), std::move(profile), std::move(session_id), std::move(keep_watching));
}

boost::asio::awaitable<void> launch_direct(std::string agent_id, hm_launch::KeepWatching keep_watching) {
  return run(std::move(agent_id), std::nullopt, std::nullopt, std::move(keep_watching));
}

boost::asio::awaitable<void> launch_direct_resume(std::string agent_id, std::string session_id,
                                                  hm_launch::KeepWatching keep_watching) {
  return run(std::move(agent_id), std::nullopt, std::move(session_id), std::move(keep_watching));
}

}  // namespace hollowmere_desktop::profiles::launcher
