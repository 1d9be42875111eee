#pragma once

// One local-agent turn: preparing the agent and its session (a one-shot
// agent, or the kept agent of a conversation), prompting it, turning its
// session updates into universal stream events on the turn's queue, and
// ending with finish and usage or an error once the agent is released.

#include "common/agent/bridge.hpp"
#include "common/agent/runtime.hpp"
#include "common/cancellation.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "common/workspace/threads/runtime.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "server/http/refusal.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/local_agent/conversations.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace server::web_server::api_bridge::local_agent {

using common::agent::runtime::Agent;
using common::agent::runtime::AgentClientHandler;
using common::workspace::threads::runtime::AgentStarter;
using hm_ai_api_bridge::stream::UniversalEvent;

// Each start-up phase of an agent and of its session.
inline constexpr std::chrono::seconds kStartupDeadline{180};
// After the session cancel, how long a turn waits for the prompt's answer
// before it gives the agent up.
inline constexpr std::chrono::seconds kCancelAnswerWait{30};

inline constexpr std::string_view kCancelledReason = "local agent request cancelled";
inline constexpr std::string_view kSupersededReason = "superseded by a newer request in this conversation";

// "resp_", "msg_", "api_" ... and 32 lower-case hexadecimal digits.
std::string fresh_id(std::string_view prefix);

// One message of a turn's queue.
struct TurnEvents {
  std::vector<UniversalEvent> events;  // never empty
};
struct TurnDone {};
// A failed turn is its error, then TurnDone.
using LocalAgentTurnEvent = std::variant<TurnEvents, common::Failure, TurnDone>;
using TurnSender = common::sync::Sender<LocalAgentTurnEvent>;
using TurnReceiver = common::sync::Receiver<LocalAgentTurnEvent>;

// Queues the events as one message; nothing for an empty list or a closed queue.
void send_events(const TurnSender& sender, std::vector<UniversalEvent> events);

// The agent-client handler of one agent process: forwards the running turn's
// session updates to its queue, refuses every permission, offers no MCP.
class TurnEventForwarder : public AgentClientHandler {
 public:
  static std::shared_ptr<TurnEventForwarder> create() { return std::make_shared<TurnEventForwarder>(); }

  void install(TurnSender sender);
  void clear();
  // Whether the running turn opened its reasoning block.
  bool reasoning_open() const;

  boost::asio::awaitable<void> session_notification(common::Json notification) override;
  boost::asio::awaitable<common::Json> request_permission(common::Json request) override;
  boost::asio::awaitable<void> prompt_finished(bool completed) override;
  std::shared_ptr<common::agent::runtime::AcpMcpServer> mcp_server() override { return nullptr; }

 private:
  mutable std::mutex mutex_;
  std::optional<TurnSender> sender_;
  bool reasoning_open_ = false;
};

// The permission answer every local-agent agent gets.
common::Json cancelled_permission();

std::vector<UniversalEvent> acp_notification_to_events(const common::Json& update);
std::optional<std::string> acp_content_to_text(const common::Json& content);
std::string tool_call_title(std::string_view title, std::string_view id);
std::optional<std::string> model_config_option_id(const std::optional<common::Json>& options);

// A turn's start that fails is an http::Refusal, answered as the bridge's
// error body: 400 for a request the agent turned down as invalid (-32602),
// 422 when a continued conversation adds nothing to answer, 409 when its
// state was lost, 504 for a start-up phase past its deadline, 502 for any
// other failure of the agent.
http::Refusal turn_start_error_from_acp(const common::process::json_rpc::RpcError& error);

// What a turn's tasks run in and how its agents start: one per run of the
// service.
struct TurnContext {
  // What owns the group and the registry: a turn holds it while it runs.
  std::weak_ptr<const void> owner;
  common::TaskGroup* tasks = nullptr;
  AgentStarter starter;
  ConversationRegistry* registry = nullptr;
  // The fixed bounds above; tests shorten them.
  common::Clock::duration startup_deadline = kStartupDeadline;
  common::Clock::duration cancel_answer_wait = kCancelAnswerWait;
};

struct ConversationLease {
  std::shared_ptr<Conversation> conversation;
  std::optional<TurnGuard> guard;
  // Raised when a newer request of the conversation takes over.
  std::optional<common::Cancellation> displaced;
};

struct PreparedTurn {
  common::Json prompt;
  std::string response_id;
  std::optional<std::string> model;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<TurnEventForwarder> forwarder;
  std::string session_id;
  std::optional<ConversationLease> lease;
};

struct LocalAgentTurn {
  std::string agent_id;
  std::string profile_id;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  std::filesystem::path cwd;
  common::Json prompt;
};

struct ConversationTurn {
  std::shared_ptr<Conversation> conversation;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  std::string response_id;
  std::optional<common::Json> seed;
  std::optional<common::Json> tail;
  bool advance_chain = false;
};

// The prepared turn, or why it cannot run (an http::Refusal).
using Prepared = common::Result<PreparedTurn>;

// The launch arguments and environment; fails with a 502 refusal whose text
// is the agent protocol's message or the error's.
using LaunchMaterial = std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>>;
boost::asio::awaitable<common::Result<LaunchMaterial>> launch_args_and_env(std::string agent_id, std::string profile_id,
                                                                           std::filesystem::path cwd,
                                                                           common::routing::RouteKey route);

// A one-shot agent until it is handed on: dropped unreleased (its caller
// left mid-start), it is shut down in the service's task group.
class AgentReaper {
 public:
  AgentReaper(common::TaskGroup& tasks, std::shared_ptr<Agent> agent) : tasks_(tasks), agent_(std::move(agent)) {}
  AgentReaper(const AgentReaper&) = delete;
  AgentReaper& operator=(const AgentReaper&) = delete;
  ~AgentReaper();
  std::shared_ptr<Agent> release() { return std::exchange(agent_, nullptr); }

 private:
  common::TaskGroup& tasks_;
  std::shared_ptr<Agent> agent_;
};

// The started agent, or the start's refusal (502, or 504 past the deadline).
boost::asio::awaitable<common::Result<common::agent::bridge::AgentReady>> spawn_agent(
    const TurnContext& context, std::string agent_id, LaunchMaterial material, common::routing::RouteKey route,
    std::filesystem::path cwd, common::agent::runtime::StartupSession startup,
    std::shared_ptr<AgentClientHandler> handler);
// `session/new` without MCP servers under the session phase's deadline.
boost::asio::awaitable<common::Result<common::Json>> new_session_answer(const TurnContext& context, Agent& agent,
                                                                        std::filesystem::path cwd);

boost::asio::awaitable<Prepared> prepare_local_agent_turn(const TurnContext& context, LocalAgentTurn turn);
boost::asio::awaitable<Prepared> prepare_conversation_turn(const TurnContext& context, ConversationTurn turn);

// Raised when the answer that holds it goes (the caller left, or the
// answer ended).
class CancelHandle {
 public:
  explicit CancelHandle(common::Cancellation cancel) : cancel_(std::move(cancel)) {}
  CancelHandle(CancelHandle&& other) noexcept : cancel_(std::exchange(other.cancel_, std::nullopt)) {}
  CancelHandle& operator=(CancelHandle&&) = delete;
  ~CancelHandle() {
    if (cancel_) cancel_->cancel();
  }

 private:
  std::optional<common::Cancellation> cancel_;
};

struct StartedTurn {
  TurnReceiver events;
  std::optional<CancelHandle> cancel;
  // Started by the answer, in the service's task group.
  std::function<void()> start;
};

StartedTurn start_prepared_turn(const TurnContext& context, PreparedTurn turn);

}  // namespace server::web_server::api_bridge::local_agent
