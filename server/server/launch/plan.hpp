#pragma once

// Launch plans: the exact command, arguments, environment, working directory
// and title with which one coding agent opens, directly or under a model
// profile, optionally resuming one of its own sessions. Nothing is started;
// the caller runs the plan (a client, or the terminal-session routes).
// Environment values are given in full, since the caller runs them; a plan
// never reaches a log.

#include "common/profiles/schema.hpp"
#include "common/record.hpp"
#include "common/resources/agents.hpp"
#include "common/result.hpp"
#include "server/api_types.hpp"
#include "server/http/refusal.hpp"
#include "server/http/request.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server::launch {

using api_types::LaunchPlanEnvVar;
using api_types::LaunchPlanResponse;

struct LaunchPlanBody {
  std::optional<std::string> agent_id;       // "agentId"
  std::optional<std::string> profile_id;     // "profileId"
  std::optional<std::string> launch_target;  // "launchTarget"
  std::optional<std::string> session_id;     // "sessionId"
  // Not read from JSON: the terminal the plan is built for.
  std::optional<std::string> terminal;
};

// Every member optional (null counts as absent), unknown members skipped;
// also a JSON array of exactly the four, in order.
void read_record(const common::record::Value& v, LaunchPlanBody& out);

struct BuiltPlan {
  LaunchPlanResponse plan;
  // The command is a file's path (a chosen executable, the terminal
  // dashboard), not a command line: a shell must take it as one word.
  bool command_is_path = false;
};

// Blocks on files (settings, the profile, the profile's rendered files).
// Fails with an http::Refusal.
common::Result<BuiltPlan> build_launch_plan(const LaunchPlanBody& body);

// The dashboard's plan for the built-in agent; never fails.
BuiltPlan build_tui_launch_plan(const std::string& launch_id, const common::resources::AgentDef& agent,
                                const common::profiles::schema::ProfileDef* profile, const std::string& launch_target,
                                const std::optional<std::string>& session_id, const std::string& workspace);

using EnvList = std::vector<std::pair<std::string, std::string>>;
// Appends each default whose key is not set yet (byte comparison).
void append_env_defaults(EnvList& env, const EnvList& defaults);
// No proxy on the way to the bridge on this machine.
void append_local_bridge_proxy_bypass_env(EnvList& env);
// HOLLOWMERE_LAUNCH_ID, HOLLOWMERE_PROFILE_ID and HOLLOWMERE_LAUNCH_TARGET, last and once each.
void append_hollowmere_launch_context_env(EnvList& env, const std::string& profile_id, const std::string& launch_target,
                                          const std::string& launch_id);

// POST "/hm/api/launcher/plan".
boost::asio::awaitable<http::Reply> plan_handler(http::Request& request);

}  // namespace server::launch
