#include "common/agent/bridge.hpp"

#include "common/agent/runtime_mcp.hpp"
#include "common/check.hpp"
#include "common/logging.hpp"
#include "common/process/acp_transport.hpp"
#include "common/process/json_rpc.hpp"
#include "common/unicode.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <variant>

namespace common::agent::bridge {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using process::json_rpc::Connection;
using process::json_rpc::RpcError;
using process::json_rpc::TimedOut;
using process::supervisor::BridgeExit;
using process::supervisor::ChildStdio;
using runtime::AcpSessionGeneration;

namespace {

std::shared_ptr<spdlog::logger> agent_bridge_logger() { return logging::get("common::agent::bridge"); }

using Flag = std::shared_ptr<std::atomic<bool>>;
using Handler = std::shared_ptr<AgentClientHandler>;

// ---------------------------------------------------------------------------
// What the agent sends on its own.

asio::awaitable<Json> request_permission(Handler handler, Json request) {
  Json response = co_await handler->request_permission(std::move(request));
  co_return response;
}

asio::awaitable<void> session_update(Handler handler, Flag suppress, Json notification) {
  if (suppress->load()) {
    std::string session;
    if (notification.is_object() && notification.contains("sessionId") && notification["sessionId"].is_string())
      session = notification["sessionId"].get<std::string>();
    agent_bridge_logger()->debug(logging::with_fields("suppressing startup session notification",
                                                      {logging::debug("session_id", std::string_view(session))}));
    co_return;
  }
  co_await handler->session_notification(std::move(notification));
}

RpcError no_mcp_server() { return RpcError::invalid_params(Json("this session has no Hollowmere MCP server")); }

std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

asio::awaitable<Json> mcp_connect(Handler handler, Json request) {
  if (!handler->mcp_server()) throw no_mcp_server();
  if (!request.is_object() || !request.contains("serverId"))
    throw RpcError::invalid_params(Json("missing field `serverId`"));
  // The session's one server answers under whatever id it was declared with.
  Json answer = Json::object();
  answer["connectionId"] = id_text(request["serverId"]);
  co_return answer;
}

// Two shapes of the request: {connectionId, method, params} after an
// `mcp/connect`, answered with the MCP result itself or the MCP error as the
// JSON-RPC error; and {serverId, requestId, method, params}, whose answer
// carries the MCP outcome as {"result": ...} or {"error": {code, message}}.
asio::awaitable<Json> mcp_message(Handler handler, Json request) {
  auto server = handler->mcp_server();
  if (!server) throw no_mcp_server();
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string())
    throw RpcError::invalid_params(Json("missing field `method`"));
  std::string method = request["method"].get<std::string>();
  std::optional<Json> params;
  if (request.contains("params") && !request["params"].is_null()) params = request["params"];
  const bool carried = !request.contains("connectionId") && request.contains("serverId");

  std::optional<Json> result;
  std::optional<RpcError> error;
  try {
    Json value = co_await server->call(std::move(method), std::move(params));
    result.emplace(std::move(value));
  } catch (const RpcError& e) {
    error.emplace(e.code(), e.rpc_message());
  }
  if (!carried) {
    if (error) throw *error;
    co_return *result;
  }
  Json answer = Json::object();
  if (result) {
    answer["result"] = std::move(*result);
  } else {
    Json inner = Json::object();
    inner["code"] = error->code();
    inner["message"] = error->rpc_message();
    answer["error"] = std::move(inner);
  }
  co_return answer;
}

asio::awaitable<Json> empty_result(Json) { co_return Json::object(); }
asio::awaitable<void> ignored(Json) { co_return; }

process::json_rpc::Handlers client_handlers(const Handler& handler, const Flag& suppress) {
  process::json_rpc::Handlers handlers;
  handlers.requests["session/request_permission"] = [handler](Json p) {
    return request_permission(handler, std::move(p));
  };
  handlers.notifications["session/update"] = [handler, suppress](Json p) {
    return session_update(handler, suppress, std::move(p));
  };
  handlers.requests["mcp/connect"] = [handler](Json p) { return mcp_connect(handler, std::move(p)); };
  handlers.requests["mcp/message"] = [handler](Json p) { return mcp_message(handler, std::move(p)); };
  handlers.requests["mcp/disconnect"] = empty_result;
  handlers.notifications["mcp/message"] = ignored;
  return handlers;
}

// ---------------------------------------------------------------------------
// The start-up body.

// How the body ended: an exit, or the error that ends the run.
struct Outcome {
  Outcome(BridgeExit e) : exit(e) {}                      // NOLINT: an exit is an outcome
  Outcome(std::exception_ptr e) : error(std::move(e)) {}  // NOLINT: so is an error
  BridgeExit exit = BridgeExit::Exited;
  std::exception_ptr error;
};
using Attempt = std::variant<Json, std::exception_ptr>;

struct Drive {
  std::shared_ptr<Connection> connection;
  StartupSession startup;
  std::string agent_id;
  std::filesystem::path cwd;
  ReadySender ready;
  Flag suppress;
  process::acp_transport::EndSignal& end;
  std::optional<AcpSessionGeneration> generation;  // once the handle is built
};

asio::awaitable<Attempt> attempt(Connection& connection, std::string method, Json params) {
  std::exception_ptr failure;
  try {
    Json result = co_await connection.request(std::move(method), std::move(params), kStartupRequestLimit);
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

bool is_timeout(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TimedOut&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool has_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>());
}

bool offers_resume(const Json& initialize_response) {
  if (!has_member(initialize_response, "agentCapabilities")) return false;
  const Json& capabilities = initialize_response["agentCapabilities"];
  return has_member(capabilities, "sessionCapabilities") && has_member(capabilities["sessionCapabilities"], "resume");
}

Json session_params(const std::string& id, const std::filesystem::path& cwd, const Json& mcp_servers) {
  Json params = Json::object();
  params["sessionId"] = id;
  params["cwd"] = unicode::from_utf8_lossy(cwd.string());
  params["mcpServers"] = mcp_servers;
  return params;
}

// The session the start-up established, with what its answer reported.
struct Opened {
  std::optional<std::string> session_id;
  std::optional<Json> modes;
  std::optional<Json> config_options;

  static Opened from(const std::string& id, const Json& answer) {
    Opened opened{id, std::nullopt, std::nullopt};
    if (has_member(answer, "modes")) opened.modes = answer["modes"];
    if (has_member(answer, "configOptions")) opened.config_options = answer["configOptions"];
    return opened;
  }
};

asio::awaitable<bool> stopped() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The start-up session. A start-up request that times out ends the run: the
// error goes to the spawner and comes back thrown.
asio::awaitable<Opened> open_startup_session(Drive& d, const Json& initialize_response) {
  const Json mcp_servers = runtime::session_mcp_servers(d.agent_id, initialize_response);
  const auto id = d.startup.session_id();
  if (!id) co_return Opened{};
  const std::string prefix = "[" + d.agent_id + "-agent] ";

  auto give_up = [&](const std::string& method, const std::exception_ptr& error) {
    d.ready.send(failure(Error("ACP " + method + " failed for " + d.agent_id, error)));
    std::rethrow_exception(error);
  };

  const bool load_only = std::holds_alternative<StartupSession::Load>(d.startup.choice());
  if (load_only) {
    Attempt answer = co_await attempt(*d.connection, "session/load", session_params(*id, d.cwd, mcp_servers));
    if (auto* error = std::get_if<std::exception_ptr>(&answer)) {
      if (co_await stopped()) std::rethrow_exception(*error);
      if (is_timeout(*error)) give_up("session/load", *error);
      agent_bridge_logger()->info("{}failed to load session {}, starting without session: {}", prefix, *id,
                                  describe(*error));
      co_return Opened{};
    }
    co_return Opened::from(*id, std::get<Json>(answer));
  }

  const bool fallback = std::holds_alternative<StartupSession::Resume>(d.startup.choice());
  const std::string suffix = fallback ? ", trying suppressed session/load" : "";
  d.suppress->store(true);
  if (!offers_resume(initialize_response)) {
    agent_bridge_logger()->info("{}session/resume unsupported for {}{}", prefix, *id, suffix);
  } else {
    Attempt answer = co_await attempt(*d.connection, "session/resume", session_params(*id, d.cwd, mcp_servers));
    auto* error = std::get_if<std::exception_ptr>(&answer);
    if (!error) co_return Opened::from(*id, std::get<Json>(answer));
    if (co_await stopped()) std::rethrow_exception(*error);
    if (is_timeout(*error)) give_up("session/resume", *error);
    agent_bridge_logger()->info("{}failed to resume session {}{}: {}", prefix, *id, suffix, describe(*error));
  }
  if (!fallback) {
    d.suppress->store(false);
    co_return Opened{};
  }
  Attempt answer = co_await attempt(*d.connection, "session/load", session_params(*id, d.cwd, mcp_servers));
  if (auto* error = std::get_if<std::exception_ptr>(&answer)) {
    if (co_await stopped()) std::rethrow_exception(*error);
    if (is_timeout(*error)) give_up("session/load", *error);
    d.suppress->store(false);
    agent_bridge_logger()->info("{}failed to attach session {}, starting without session: {}", prefix, *id,
                                describe(*error));
    co_return Opened{};
  }
  co_return Opened::from(*id, std::get<Json>(answer));
}

asio::awaitable<Outcome> drive_agent_bridge(Drive& d) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::exception_ptr failed;
  try {
    Attempt initialized = co_await attempt(*d.connection, "initialize", initialize_params());
    if (auto* error = std::get_if<std::exception_ptr>(&initialized)) {
      if (co_await stopped()) co_return BridgeExit::Cancelled;
      d.ready.send(failure(Error("ACP initialize failed for " + d.agent_id, *error)));
      co_return *error;
    }
    // No `authenticate`, whatever methods the agent lists, and no check of
    // its protocol version.
    Json initialize_response = std::move(std::get<Json>(initialized));
    Opened opened = co_await open_startup_session(d, initialize_response);

    auto agent = Agent::from_connection(d.connection, d.agent_id, initialize_response, d.suppress);
    d.generation = agent->generation();
    AgentReady ready{std::move(initialize_response), std::move(opened.session_id), std::move(opened.modes),
                     std::move(opened.config_options), std::move(agent)};
    if (!d.ready.send(std::move(ready))) {
      d.generation->mark_stopped();
      co_return BridgeExit::Cancelled;
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    if (co_await stopped()) co_return BridgeExit::Cancelled;
    co_return failed;
  }

  // The handle's own traffic flows over the connection meanwhile.
  bool cancelled = false;
  try {
    co_await d.end.wait();
  } catch (...) {
    cancelled = true;
  }
  d.generation->mark_stopped();
  if (!cancelled) co_return BridgeExit::Exited;
  agent_bridge_logger()->info("[{}-agent] cancelled by supervisor", d.agent_id);
  co_return BridgeExit::Cancelled;
}

// The connection's own work, beside the body: its failure stops the body;
// its clean end (the agent's output ended) leaves the body to finish, as does
// a stop, which the body hears too.
asio::awaitable<std::exception_ptr> connection_work(std::shared_ptr<Connection> connection) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::exception_ptr error;
  try {
    co_await connection->run();
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !co_await stopped()) co_return error;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return nullptr;
}

}  // namespace

Json initialize_params() {
  Json fs = Json::object();
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  Json capabilities = Json::object();
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = false;
  Json info = Json::object();
  info["name"] = kClientName;
  info["title"] = kClientTitle;
  info["version"] = kClientVersion;
  Json params = Json::object();
  params["protocolVersion"] = 1;
  params["clientCapabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(info);
  return params;
}

AcpAgentBridge::AcpAgentBridge(StartupSession startup, std::string agent_id, std::filesystem::path cwd,
                               std::shared_ptr<AgentClientHandler> handler, ReadySender ready)
    : startup_(std::move(startup)),
      agent_id_(std::move(agent_id)),
      cwd_(std::move(cwd)),
      handler_(std::move(handler)),
      ready_(std::move(ready)) {}

asio::awaitable<BridgeExit> AcpAgentBridge::run(ChildStdio stdio) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  HM_CHECK(ready_.has_value(), "an agent bridge runs once");
  auto ex = co_await asio::this_coro::executor;
  auto io = process::acp_transport::notifying_stdio_transport(ex, std::move(stdio.in), std::move(stdio.out));
  // Held unread until the run ends.
  process::spawn::Fd held_stderr = std::move(stdio.err);
  auto suppress = std::make_shared<std::atomic<bool>>(false);
  auto connection =
      Connection::create(agent_id_ + "-agent-client", std::move(io.transport), client_handlers(handler_, suppress));
  Drive d{connection, startup_, agent_id_, cwd_, std::move(*ready_), suppress, io.end, std::nullopt};
  ready_.reset();
  // Whatever way the run ends, the handle reports it at once.
  struct StopOnExit {
    Drive& d;
    ~StopOnExit() {
      if (d.generation) d.generation->mark_stopped();
    }
  } stop_on_exit{d};

  auto first = co_await (connection_work(connection) || drive_agent_bridge(d));
  // The connection's failure, or how the body ended.
  const Outcome outcome = first.index() == 0 ? Outcome(std::get<0>(first)) : std::get<1>(first);
  if (outcome.error) throw Error("ACP IO terminated for " + agent_id_, outcome.error);
  co_return outcome.exit;
}

}  // namespace common::agent::bridge
