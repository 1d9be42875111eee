#include "common/agent/runtime.hpp"
#include "common/agent/runtime_mcp.hpp"

#include "common/auth/token.hpp"
#include "common/logging.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace common::agent::runtime {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> agent_runtime_logger() { return logging::get("common::agent::runtime"); }

// Whether the initialize answer's agentCapabilities.mcpCapabilities says
// true (the boolean) for the transport.
bool takes_mcp_over(const Json& initialize_response, std::string_view transport) {
  if (!initialize_response.is_object()) return false;
  auto capabilities = initialize_response.find("agentCapabilities");
  if (capabilities == initialize_response.end() || !capabilities->is_object()) return false;
  auto mcp = capabilities->find("mcpCapabilities");
  if (mcp == capabilities->end() || !mcp->is_object()) return false;
  auto flag = mcp->find(std::string(transport));
  return flag != mcp->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

std::optional<std::string> StartupSession::session_id() const {
  return std::visit(
      [](const auto& choice) -> std::optional<std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(choice)>, New>) return std::nullopt;
        else return choice.session_id;
      },
      choice_);
}

Json acp_mcp_servers(const Json& initialize_response) {
  Json servers = Json::array();
  if (takes_mcp_over(initialize_response, "acp")) {
    Json server = Json::object();
    server["type"] = "acp";
    server["name"] = kBuiltInMcpServer;
    server["serverId"] = kBuiltInMcpServer;
    servers.push_back(std::move(server));
  }
  return servers;
}

Json http_mcp_server(std::uint16_t port, std::string_view token) {
  Json header = Json::object();
  header["name"] = "Authorization";
  header["value"] = "Bearer " + std::string(token);
  Json server = Json::object();
  server["type"] = "http";
  server["name"] = kBuiltInMcpServer;
  server["url"] = "http://127.0.0.1:" + std::to_string(port) + "/hm/mcp";
  server["headers"] = Json::array({std::move(header)});
  return server;
}

Json session_mcp_servers(std::string_view agent_id, const Json& initialize_response) {
  Json servers = acp_mcp_servers(initialize_response);
  if (!servers.empty()) return servers;
  if (std::find(std::begin(kSessionMcpAgents), std::end(kSessionMcpAgents), agent_id) == std::end(kSessionMcpAgents))
    return servers;
  if (!takes_mcp_over(initialize_response, "http")) return servers;
  const auto credential = auth::token::read_mcp_token_file();
  if (!credential) return servers;
  servers.push_back(http_mcp_server(credential->port, credential->token));
  return servers;
}

std::shared_ptr<Agent> Agent::from_connection(std::shared_ptr<process::json_rpc::Connection> connection,
                                              std::string agent_id, Json initialize_response,
                                              std::shared_ptr<std::atomic<bool>> suppress_startup_notifications) {
  return std::shared_ptr<Agent>(new Agent(std::move(connection), std::move(agent_id), std::move(initialize_response),
                                          std::move(suppress_startup_notifications)));
}

Agent::Agent(std::shared_ptr<process::json_rpc::Connection> connection, std::string agent_id, Json initialize_response,
             std::shared_ptr<std::atomic<bool>> suppress)
    : agent_id_(std::move(agent_id)),
      initialize_response_(std::move(initialize_response)),
      connection_(std::move(connection)),
      suppress_startup_notifications_(std::move(suppress)) {}

asio::awaitable<void> AgentClientHandler::adapter_install(AdapterInstall) { co_return; }

void Agent::allow_startup_notifications() { suppress_startup_notifications_->exchange(false); }

asio::awaitable<Json> Agent::new_session(Json request) {
  allow_startup_notifications();
  if (!request.is_object()) request = Json::object();
  Json& servers = request["mcpServers"];
  if (!servers.is_array()) servers = Json::array();
  for (auto& server : session_mcp_servers(agent_id_, initialize_response_)) servers.push_back(server);
  Json response = co_await connection_->request("session/new", std::move(request));
  co_return response;
}

asio::awaitable<Json> Agent::prompt(Json request) {
  allow_startup_notifications();
  std::optional<RpcError> lost;
  try {
    Json response = co_await connection_->request("session/prompt", std::move(request));
    co_return response;
  } catch (const RpcError& e) {
    if (!connection_->closed()) throw;
    lost = e;
  }
  // The link's end alone says only that it ended: the child's end says
  // why (its exit status, its last line of standard error), known once the
  // supervisor has reaped it.
  auto ending = process_end_reason();
  std::optional<std::string> why = co_await std::move(ending);
  // Only a child that exited says more than the link did: a link we ended
  // (a write that timed out) has its own reason already.
  if (!why || shut_down_.load() || why->find("process exited") == std::string::npos) throw *lost;
  throw RpcError(lost->code(), fmt::format("{} stopped during the turn: {}", agent_id_, *why));
}

asio::awaitable<std::optional<std::string>> Agent::process_end_reason() const {
  std::optional<ProcessId> id;
  std::shared_ptr<Supervisor> supervisor;
  {
    std::lock_guard lock(process_mutex_);
    id = process_id_;
    supervisor = supervisor_.lock();
  }
  if (!id || !supervisor) co_return std::nullopt;
  auto asking = supervisor->end_reason(*id, kProcessEndWait);
  std::optional<std::string> reason = co_await std::move(asking);
  co_return reason;
}

asio::awaitable<void> Agent::cancel(Json notification) {
  connection_->notify("session/cancel", std::move(notification));
  co_return;
}

asio::awaitable<Json> Agent::set_session_mode(Json request) {
  Json response = co_await connection_->request("session/set_mode", std::move(request));
  co_return response;
}

asio::awaitable<Json> Agent::set_session_config_option(Json request) {
  Json response = co_await connection_->request("session/set_config_option", std::move(request));
  co_return response;
}

asio::awaitable<void> Agent::shutdown() {
  agent_runtime_logger()->info("[{}-agent] shutdown signaled", agent_id_);
  shut_down_.store(true);
  generation_.mark_stopped();
  std::optional<ProcessId> id;
  std::shared_ptr<Supervisor> supervisor;
  {
    std::lock_guard lock(process_mutex_);
    id = process_id_;
    supervisor = supervisor_.lock();
  }
  if (!id) co_return;
  std::exception_ptr failure;
  if (!supervisor) {
    failure = std::make_exception_ptr(process::supervisor::unknown_process(*id));
  } else {
    try {
      co_await supervisor->force_stop(*id);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure)
    agent_runtime_logger()->info("[{}-agent] supervisor force_stop failed: {}", agent_id_, describe(failure));
}

bool Agent::attach_process(ProcessId id, std::weak_ptr<Supervisor> supervisor) {
  std::lock_guard lock(process_mutex_);
  if (process_id_) return false;
  process_id_ = id;
  supervisor_ = std::move(supervisor);
  return true;
}

std::optional<ProcessId> Agent::process_id() const {
  std::lock_guard lock(process_mutex_);
  return process_id_;
}

}  // namespace common::agent::runtime
