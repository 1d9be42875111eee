/*
 * Answers a call for the caller's session id by trying one source after another. The first source
 * whose arguments are present decides: if it finds nothing, the call ends with an error instead of
 * going on to the next. Ids that are found pass through recorded(), which stores the observation
 * on the blocking pool before it sends the id as the tool's text. The metadata and route lookups
 * are separate functions that only read, so they can be used without recording anything.
 */
#include "server/mcp/session_identity.hpp"

#include "common/blocking.hpp"
#include "common/json_outside.hpp"
#include "common/launch_sessions/observed.hpp"
#include "common/logging.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/mcp/jsonrpc.hpp"
#include "server/mcp/sessions.hpp"
#include "server/web_server/app_state.hpp"

namespace server::mcp::session_identity {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::routing::RouteKey;

using tools::argument_string;

namespace {

std::shared_ptr<spdlog::logger> session_identity_logger() {
  return common::logging::get("server::mcp::session_identity");
}

// The pointer refers into `object` and is valid only as long as that value lives. A value that is
// not an object counts as lacking the key.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// "x-codex-turn-metadata" as an object, or a text that holds one.
std::optional<Json> codex_turn_metadata(const Json& metadata) {
  const Json* turn = member(metadata, "x-codex-turn-metadata");
  if (!turn) return std::nullopt;
  if (turn->is_object()) return *turn;
  if (!turn->is_string()) return std::nullopt;
  std::optional<Json> parsed = common::json_outside::try_parse(turn->get_ref<const std::string&>());
  // Text that does not parse, or parses to something other than an object, is treated as if the
  // metadata were absent.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Used for both the recorded workspace and the session lookup, so the two see the same normalized
// form of a directory.
std::optional<fs::path> normalized_cwd(const Json& arguments) {
  auto cwd = argument_string(arguments, "cwd");
  if (!cwd) return std::nullopt;
  return common::workspace::manager::normalize_workspace_cwd(*cwd);
}

// `key` wins when both spellings are present.
std::optional<std::string> first_of(const Json& arguments, std::string_view key, std::string_view alias) {
  if (auto value = argument_string(arguments, key)) return value;
  return argument_string(arguments, alias);
}

constexpr std::string_view kNoRouteSession =
    "No active session found for this route. The agent session may not have "
    "started yet.";
constexpr std::string_view kNoCodexSession =
    "Codex did not provide a session ID in MCP metadata. Retry from Codex, or "
    "pass session_id explicitly.";
constexpr std::string_view kMissingIdentity =
    "Missing required arguments: provide session_id, channel_kind/chat_id, or "
    "agent_kind";

std::string unresolved_for(std::string_view agent) {
  return "Could not resolve session ID for agent_kind '" + std::string(agent) +
         "'. Pass session_id explicitly or provide channel_kind/chat_id for a "
         "Hollowmere-managed session.";
}

// Records on the blocking pool (a file write) and answers the id.
asio::awaitable<Json> recorded(std::optional<Json> id, Json arguments, std::optional<std::string> agent_kind,
                               std::string session_id, std::string_view source) {
  // Named: the pool's call keeps a reference to the work until it ends.
  auto job = [arguments, agent_kind, session_id, source] {
    // `source` is captured as a view; it stays valid because the callers pass string literals. The
    // other values are copies, which leaves `session_id` usable for the answer below.
    record_mcp_session_observation(arguments, agent_kind, session_id, source);
    return true;
  };
  // Waits for the write, but its outcome does not change the answer.
  co_await common::blocking::run(job);
  co_return jsonrpc::mcp_text(id, session_id);
}

}  // namespace

// Order of preference: the turn's thread_id, the top-level threadId, the top-level thread_id, and
// last the turn's session_id. With threadId "B" and a turn that holds only session_id "C", the
// result is "B"; "C" is used only when no thread id is found.
std::optional<std::string> codex_session_id_from_mcp_metadata(const std::optional<Json>& metadata) {
  if (!metadata) return std::nullopt;
  const std::optional<Json> turn = codex_turn_metadata(*metadata);
  if (turn) {
    if (auto id = argument_string(*turn, "thread_id")) return id;
  }
  if (auto id = argument_string(*metadata, "threadId")) return id;
  if (auto id = argument_string(*metadata, "thread_id")) return id;
  if (turn) return argument_string(*turn, "session_id");
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> session_id_from_route(const web_server::AppState& state,
                                                                  const RouteKey& route) {
  if (!state.threads) co_return std::nullopt;
  auto lookup = state.threads->active_runtime_for_route(route);
  auto runtime = co_await std::move(lookup);
  // Two separate checks: the lookup may yield no value, and the value it yields may be a null
  // pointer.
  if (!runtime || !*runtime) co_return std::nullopt;
  co_return (*runtime)->state().session_id;
}

// Returns silently unless both an agent and a launch id are known; profile and workspace may be
// missing and are passed on as empty. The agent taken from launch_target serves the record only
// and does not help to find a session.
void record_mcp_session_observation(const Json& arguments, const std::optional<std::string>& agent_kind,
                                    std::string_view session_id, std::string_view source) {
  std::optional<std::string> agent = agent_kind;
  if (!agent) agent = first_of(arguments, "launch_target", "launchTarget");
  if (!agent) return;
  const auto launch = first_of(arguments, "launch_id", "launchId");
  if (!launch) return;
  const auto profile = first_of(arguments, "profile_id", "profileId");
  const auto workspace = normalized_cwd(arguments);
  auto recorded =
      common::launch_sessions::record_observed_launch_session(*launch, *agent, profile, workspace, session_id, source);
  if (!recorded)
    session_identity_logger()->warn(common::logging::with_fields(
        "failed to record MCP-observed launch session",
        {common::logging::display("error", recorded.error().what()), common::logging::display("launch_id", *launch),
         common::logging::display("agent_kind", *agent)}));
}

asio::awaitable<Json> mcp_get_session_id(std::optional<Json> id, Json arguments, std::optional<Json> meta,
                                         web_server::SharedAppState state) {
  const auto agent_kind = first_of(arguments, "agent_kind", "agent_type");

  // An explicit id is taken as given, with no lookup to confirm it.
  if (auto explicit_id = argument_string(arguments, "session_id")) {
    auto op = recorded(id, arguments, agent_kind, std::move(*explicit_id), "argument");
    auto result = co_await std::move(op);
    co_return result;
  }

  const auto channel_kind = argument_string(arguments, "channel_kind");
  const auto chat_id = argument_string(arguments, "chat_id");
  // Both parts are needed to form a route; one alone is ignored and the agent kind decides.
  if (channel_kind && chat_id) {
    const RouteKey route = RouteKey::make(*channel_kind, *chat_id);
    auto lookup = session_id_from_route(*state, route);
    std::optional<std::string> found = co_await std::move(lookup);
    if (!found) co_return jsonrpc::mcp_error_text(id, std::string(kNoRouteSession));
    auto op = recorded(id, arguments, agent_kind, std::move(*found), "route");
    auto result = co_await std::move(op);
    co_return result;
  }

  // An empty optional compares unequal to the text, so a call without an agent kind passes by this
  // branch.
  if (agent_kind == "codex") {
    auto found = codex_session_id_from_mcp_metadata(meta);
    if (!found) co_return jsonrpc::mcp_error_text(id, std::string(kNoCodexSession));
    auto op = recorded(id, arguments, agent_kind, std::move(*found), "codex-mcp-metadata");
    auto result = co_await std::move(op);
    co_return result;
  }

  if (agent_kind) {
    // Without a cwd no lookup is made, and the call ends in the same error as a lookup that found
    // nothing.
    if (auto cwd = normalized_cwd(arguments)) {
      auto lookup = sessions::find_latest_session(state, *agent_kind, *cwd);
      std::optional<std::string> found = co_await std::move(lookup);
      if (found) {
        auto op = recorded(id, arguments, agent_kind, std::move(*found), "auto-discovery");
        auto result = co_await std::move(op);
        co_return result;
      }
    }
    co_return jsonrpc::mcp_error_text(id, unresolved_for(*agent_kind));
  }
  // A call that identifies nothing is answered as a JSON-RPC invalid-params error, while the
  // failed lookups above answer with tool error text.
  co_return jsonrpc::jsonrpc_err(id, jsonrpc::kInvalidParams, std::string(kMissingIdentity));
}

}  // namespace server::mcp::session_identity
