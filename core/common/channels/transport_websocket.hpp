#pragma once

// The browser-chat channel: outputs of the "web" and "tui" routes fanned out
// to every chat socket subscribed to the route, with what a socket that joins
// late must still see (unanswered permission requests, the turn flag) kept
// per route. All state lives in one owner task; the handle sends it actions
// and waits for each answer.

#include "common/channels/types.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/sync.hpp"
#include "common/sync_pace.hpp"
#include "common/task_group.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/container/flat_map.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace common::channels::transport_websocket {

using types::ChannelOutput;
using types::RouteKey;
using OutputSender = sync::Sender<ChannelOutput>;
using OutputReceiver = sync::Receiver<ChannelOutput>;
// Every connection of a route gets the same output: it is shared, not copied
// per connection (a thread reply's notification is a deep JSON tree).
using SharedOutput = std::shared_ptr<const ChannelOutput>;
using ConnectionSender = sync::Sender<SharedOutput>;
using ConnectionReceiver = sync::Receiver<SharedOutput>;

// The output as one connection's queue gets it when its producer is paced
// (types::Paced): it holds a count of that pace of its own until the
// connection has let go of it, so the producer keeps to its slowest reader.
SharedOutput paced_for_connection(const SharedOutput& output, const sync::PaceHold& pace);
// For a connection whose client does not read: lets go of the count the
// output holds for it, if any; the output itself stays.
void let_go_of_pace(const SharedOutput& output);
bool holds_pace(const SharedOutput& output);

struct RouteSession {
  std::string agent_id;
  std::string session_id;
  bool operator==(const RouteSession&) const = default;
};

struct PendingUserMessage {
  std::string message_id;
  std::vector<Json> content;
};

// The "user_message_chunk" session updates that echo one user message, one
// per content block, in the shape of a "session/update" notification.
std::vector<ChannelOutput> user_message_outputs(const RouteKey& route, const std::string& session_id,
                                                const std::string& message_id, const std::vector<Json>& content);

// The owner's state. No operation waits on anything.
class WebChannelState {
 public:
  void register_connection(const RouteKey& route, const std::string& connection_id, ConnectionSender sender);
  void unregister_connection(const RouteKey& route, const std::string& connection_id);
  bool route_has_connections(const RouteKey& route) const;
  void set_route_agent(const RouteKey& route, std::string agent_id);
  std::optional<std::string> route_session_id(const RouteKey& route) const;
  bool route_has_session(const RouteKey& route) const;
  std::optional<RouteKey> route_for_session(const std::string& agent_id, const std::string& session_id) const;
  bool session_is_active(const std::string& agent_id, const std::string& session_id) const;
  bool route_is_active(const RouteKey& route) const;
  void record_user_message(const RouteKey& route, std::string message_id, std::vector<Json> content,
                           bool wait_for_session);
  bool clear_pending_permission(const RouteKey& route, const std::string& request_id);
  void dispatch_output(ChannelOutput output);
  void forget_route(const RouteKey& route);

  // With `pace`, each connection's copy holds a count of it of its own.
  void broadcast_output(const RouteKey& route, const SharedOutput& output, const sync::PaceHold* pace = nullptr) const;
  std::vector<ChannelOutput> take_pending_user_message_outputs(const RouteKey& route, const std::string& session_id);

 private:
  // A route has one connection or a few: a sorted vector of them holds no
  // bucket array and no node each, which every idle socket paid for.
  std::unordered_map<RouteKey, boost::container::flat_map<std::string, ConnectionSender>> connections_;
  std::unordered_map<RouteKey, std::string> route_agents_;
  std::unordered_map<RouteKey, RouteSession> route_sessions_;
  std::unordered_map<RouteKey, std::unordered_map<std::string, SharedOutput>> pending_permissions_;
  std::unordered_map<RouteKey, std::vector<PendingUserMessage>> pending_user_messages_;
  std::unordered_map<RouteKey, bool> turn_active_;
};

namespace detail {
struct Action {
  virtual ~Action() = default;
  virtual void run(WebChannelState& state) = 0;
};
using Command = std::unique_ptr<Action>;

template <class F, class R>
struct ActionOf final : Action {
  ActionOf(F f, sync::ReplySender<R> r) : fn(std::move(f)), reply(std::move(r)) {}
  void run(WebChannelState& state) override {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, WebChannelState&>>) {
      fn(state);
      reply.send(R{});
    } else {
      reply.send(fn(state));
    }
  }
  F fn;
  sync::ReplySender<R> reply;
};

template <class T>
using Answer = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

[[noreturn]] void owner_gone();
[[noreturn]] void owner_dropped_reply();
}  // namespace detail

// The handle; copies reach the same owner, which ends with the last copy.
class WebChannelManager {
 public:
  // Starts the owner task in `tasks`, on a strand of its executor.
  static WebChannelManager create(TaskGroup& tasks);
  // A new shared browser-chat output queue.
  static std::pair<OutputSender, OutputReceiver> sender() { return sync::channel<ChannelOutput>(); }

  // Runs `fn` on the owner's state and hands back its result once applied.
  template <class F>
  boost::asio::awaitable<detail::Answer<std::invoke_result_t<F&, WebChannelState&>>> request(F fn) const {
    using R = detail::Answer<std::invoke_result_t<F&, WebChannelState&>>;
    auto [tx, rx] = sync::reply<R>();
    detail::Command command = std::make_unique<detail::ActionOf<F, R>>(std::move(fn), std::move(tx));
    // Deferred: the owner takes what its callers send from one handler
    // together, on this thread once the handler returns.
    if (!commands_.send_deferred(std::move(command))) detail::owner_gone();
    try {
      R value = co_await rx.get();
      co_return value;
    } catch (const sync::ReplyDropped&) {
      detail::owner_dropped_reply();
    }
  }

  boost::asio::awaitable<void> register_connection(RouteKey route, std::string connection_id,
                                                   ConnectionSender sender) const;
  boost::asio::awaitable<void> unregister_connection(RouteKey route, std::string connection_id) const;
  boost::asio::awaitable<bool> route_has_connections(RouteKey route) const;
  boost::asio::awaitable<void> set_route_agent(RouteKey route, std::string agent_id) const;
  boost::asio::awaitable<std::optional<std::string>> route_session_id(RouteKey route) const;
  boost::asio::awaitable<bool> route_has_session(RouteKey route) const;
  boost::asio::awaitable<std::optional<RouteKey>> route_for_session(std::string agent_id, std::string session_id) const;
  boost::asio::awaitable<bool> session_is_active(std::string agent_id, std::string session_id) const;
  boost::asio::awaitable<bool> route_is_active(RouteKey route) const;
  boost::asio::awaitable<void> record_user_message(RouteKey route, std::string message_id, std::vector<Json> content,
                                                   bool wait_for_session) const;
  boost::asio::awaitable<bool> clear_pending_permission(RouteKey route, std::string request_id) const;
  boost::asio::awaitable<void> dispatch_output(ChannelOutput output) const;
  // Hands one output to the owner, not waited for: what the same caller hands
  // over later is applied after it. From a handler that never blocks; false
  // once the owner has gone.
  bool send_output(ChannelOutput output) const;
  boost::asio::awaitable<void> forget_route(RouteKey route) const;

 private:
  explicit WebChannelManager(sync::Sender<detail::Command> commands) : commands_(std::move(commands)) {}
  sync::Sender<detail::Command> commands_;
};

// Where the "web" and "tui" channels' outputs go: to the owner itself, as in
// the program, where a queue and a pump to the owner were one more hand-over
// for every streamed chunk; or into a queue that a test reads what the
// channels were given from.
using OutputSink = std::variant<WebChannelManager, OutputSender>;

// The plug-in host's output end for the "web" and "tui" channels.
class WebSocketPluginRuntime {
 public:
  WebSocketPluginRuntime(std::string channel_kind, OutputSink sink)
      : channel_kind_(std::move(channel_kind)), sink_(std::move(sink)) {}
  const std::string& channel_kind() const noexcept { return channel_kind_; }
  // Hands the output on without waiting for its delivery.
  Result<void> send_output_now(ChannelOutput output) const;

 private:
  std::string channel_kind_;
  OutputSink sink_;
  // Once the manager is gone every queued output fails the same way; one
  // line says so, the rest would only flood the log at shutdown.
  mutable std::atomic<bool> closed_reported_{false};
};

}  // namespace common::channels::transport_websocket
