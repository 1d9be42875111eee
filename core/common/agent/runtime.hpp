#pragma once

// The live handle of one coding agent driven over the Agent Client Protocol,
// and what its start-up and its callers share: the start-up session choice,
// the live marker, and the two interfaces that the callers implement (the
// receiver of what the agent sends on its own, and the in-process MCP server
// offered to its sessions).
//
// The protocol's requests, responses and notifications are passed as the
// JSON objects the protocol defines (members spelled as on the wire), so
// members this code does not know (extensions, newer fields) pass through.

#include "common/json.hpp"
#include "common/process/json_rpc.hpp"
#include "common/process/supervisor.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace common::agent::runtime {

using process::json_rpc::RpcError;
using process::supervisor::ProcessId;
using process::supervisor::Supervisor;

// Which session a connection opens at start.
class StartupSession {
 public:
  struct New {};
  // Loaded; the agent's replay of the conversation reaches the handler.
  struct Load {
    std::string session_id;
  };
  // Resumed when the agent offers it, else loaded with the replay hidden.
  struct Resume {
    std::string session_id;
  };
  // Resumed when the agent offers it, else no session.
  struct ResumeOnly {
    std::string session_id;
  };
  using Choice = std::variant<New, Load, Resume, ResumeOnly>;

  StartupSession() = default;
  StartupSession(Choice choice) : choice_(std::move(choice)) {}  // NOLINT: a choice is a session choice
  static StartupSession load(std::string id) { return StartupSession(Load{std::move(id)}); }
  static StartupSession resume(std::string id) { return StartupSession(Resume{std::move(id)}); }
  static StartupSession resume_only(std::string id) { return StartupSession(ResumeOnly{std::move(id)}); }

  const Choice& choice() const { return choice_; }
  // The session id of every choice but New.
  std::optional<std::string> session_id() const;

 private:
  Choice choice_;
};

// The live marker of one agent start: true until the agent is shut down,
// abandoned or its connection ends; never true again. Copies share it.
class AcpSessionGeneration {
 public:
  AcpSessionGeneration() : live_(std::make_shared<std::atomic<bool>>(true)) {}
  bool is_live() const { return live_->load(); }
  void mark_stopped() const { live_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> live_;
};

// The in-process MCP server that the sessions of a connection reach over the
// agent link. Implementations accept calls from several tasks.
class AcpMcpServer {
 public:
  virtual ~AcpMcpServer() = default;
  // One MCP call ("tools/call", ...) with its params (absent when the agent
  // sent none): the MCP result, or an RpcError whose code and message are
  // the MCP error.
  virtual boost::asio::awaitable<Json> call(std::string method, std::optional<Json> params) = 0;
};

// Receives what an agent sends on its own. Implementations accept calls from
// several tasks; a call in progress when the connection ends is cancelled
// (total cancellation, which it should honour).
// How the install of an agent's adapter goes, before the agent's first
// start: reported every few seconds while npm runs, then once at its end.
struct AdapterInstall {
  enum class State { Running, Installed, Failed };
  std::string agent_id;
  std::string package;
  State state = State::Running;
  std::chrono::seconds elapsed{0};
  std::string text;  // npm's last line while running; why, when it failed
};

class AgentClientHandler {
 public:
  virtual ~AgentClientHandler() = default;
  // The start's install of the agent's adapter, before the agent runs, so
  // that whoever waits for the agent hears why it takes so long. Ignored
  // unless overridden; a failure is only logged.
  virtual boost::asio::awaitable<void> adapter_install(AdapterInstall report);
  // One `session/update` (sessionId, update, _meta). An RpcError thrown is
  // only logged. Updates arrive one at a time, in order: this must not wait
  // for an answer of the same agent.
  virtual boost::asio::awaitable<void> session_notification(Json notification) = 0;
  // One `session/request_permission` (sessionId, toolCall, options, _meta):
  // the RequestPermissionResponse, or an RpcError for the agent. It may wait
  // for the user as long as it takes; other traffic goes on meanwhile.
  virtual boost::asio::awaitable<Json> request_permission(Json request) = 0;
  // Called by the thread runtime when a prompt turn ends: true when it ended
  // normally with a stop reason other than "cancelled".
  virtual boost::asio::awaitable<void> prompt_finished(bool completed) = 0;
  // The MCP server of this connection's sessions, if any.
  virtual std::shared_ptr<AcpMcpServer> mcp_server() = 0;
};

// The name and id of the one MCP server that every session is offered over
// the agent link.
inline constexpr const char* kBuiltInMcpServer = "hollowmere";

// The MCP servers to add to every session request: the built-in one over the
// agent link when the initialize answer says the agent takes MCP over the
// agent-protocol connection (agentCapabilities.mcpCapabilities.acp), else
// none. Always an array.
Json acp_mcp_servers(const Json& initialize_response);

// A live agent; shared by everyone who talks to it, every operation callable
// from several tasks at once. Requests go straight over the connection; a
// failure is an RpcError (the agent's error unchanged, or the connection's
// error naming the method when it could not be sent or never answered).
class Agent {
 public:
  // Only the bridge builds one, once the connection is initialized.
  static std::shared_ptr<Agent> from_connection(std::shared_ptr<process::json_rpc::Connection> connection,
                                                std::string agent_id, Json initialize_response,
                                                std::shared_ptr<std::atomic<bool>> suppress_startup_notifications);

  const std::string& agent_id() const { return agent_id_; }
  bool is_live() const { return generation_.is_live(); }
  const AcpSessionGeneration& generation() const { return generation_; }
  // An independent copy, extension members included.
  Json initialize_response() const { return initialize_response_; }
  // Lets session updates through again after a start-up that hid them.
  void allow_startup_notifications();

  // `session/new` with the built-in MCP server after the caller's own.
  boost::asio::awaitable<Json> new_session(Json request);
  // `session/prompt`; the turn's updates arrive meanwhile through the handler.
  boost::asio::awaitable<Json> prompt(Json request);
  // `session/cancel`, queued without waiting for anything; the prompt being
  // cancelled answers separately.
  boost::asio::awaitable<void> cancel(Json notification);
  boost::asio::awaitable<Json> set_session_mode(Json request);
  boost::asio::awaitable<Json> set_session_config_option(Json request);
  // Marks the agent stopped and has the supervisor stop its process (when
  // one was attached). Never fails; a failure to stop is logged.
  boost::asio::awaitable<void> shutdown();

  // The start-up hands the supervised process over once. False when one was
  // attached already (the caller's broken invariant). The supervisor is held
  // weakly: an agent never keeps a supervisor alive.
  bool attach_process(ProcessId id, std::weak_ptr<Supervisor> supervisor);
  std::optional<ProcessId> process_id() const;

  // How long a prompt whose link ended waits for the supervisor to say how
  // the child ended; the child's own exit is awaited longer than this only
  // when it keeps running with its output closed.
  static constexpr std::chrono::seconds kProcessEndWait{5};

 private:
  Agent(std::shared_ptr<process::json_rpc::Connection> connection, std::string agent_id, Json initialize_response,
        std::shared_ptr<std::atomic<bool>> suppress);
  // Why the attached child ended, when the supervisor says so in time.
  boost::asio::awaitable<std::optional<std::string>> process_end_reason() const;

  const std::string agent_id_;
  const Json initialize_response_;
  const std::shared_ptr<process::json_rpc::Connection> connection_;
  const std::shared_ptr<std::atomic<bool>> suppress_startup_notifications_;
  const AcpSessionGeneration generation_;
  // Set by shutdown: a stop we asked for is no death of the agent.
  std::atomic<bool> shut_down_{false};

  mutable std::mutex process_mutex_;
  std::optional<ProcessId> process_id_;
  std::weak_ptr<Supervisor> supervisor_;
};

}  // namespace common::agent::runtime
