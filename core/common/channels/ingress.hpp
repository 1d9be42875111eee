#pragma once

// The conversation ingress as the channel side sees it: a handle over one
// command queue. The real owner of the queue (the per-route lanes) is not
// here; `stand_in` is the least owner that keeps the channel side honest
// until it exists, and tests script their own owner over the same queue.

#include "common/channels/types.hpp"
#include "common/json.hpp"
#include "common/process/json_rpc.hpp"
#include "common/result.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace common::channels::ingress {

using types::ChannelInput;
using types::RouteKey;

// A PromptResponse as the turn produced it, or the protocol error to answer
// (an RpcError).
using PromptOutcome = Result<Json>;

inline constexpr std::int64_t kRouteRefused = -32000;
inline constexpr std::string_view kRouteStopped = "conversation route stopped";
inline constexpr std::string_view kRouteBusy = "conversation route is busy; wait for an earlier message to finish";

namespace commands {
// Answered after the turn, once all of its output has gone to the plug-in host.
struct Prompt {
  RouteKey route;
  Json blocks;  // the content blocks, in order
  std::optional<std::string> platform_message_id;
  sync::ReplySender<PromptOutcome> reply;
  // Sent back by the one who answers the plug-in, once the turn's output is
  // on its way and just before the answer: the chat's next turn starts only
  // then, so that its replies cannot overtake this turn's answer. Dropped
  // unsent, it lets the next turn start as well.
  std::optional<sync::Reply<std::monostate>> answered;
};
struct Dispatch {
  ChannelInput input;
};
struct Cancel {
  RouteKey route;
};
struct Shutdown {
  sync::ReplySender<std::monostate> ack;
};
}  // namespace commands

using IngressCommand = std::variant<commands::Prompt, commands::Dispatch, commands::Cancel, commands::Shutdown>;

class ConversationIngress {
 public:
  explicit ConversationIngress(sync::Sender<IngressCommand> commands) : commands_(std::move(commands)) {}

  // The owner that runs no turns: prompts are refused as a stopped route,
  // Log inputs are logged, shutdown is acknowledged, the rest is dropped.
  static ConversationIngress stand_in(TaskGroup& tasks);

  // Never fails to the caller.
  void dispatch(ChannelInput input) const;
  void cancel(RouteKey route) const;
  // A closed queue is a stopped route (-32000); a reply dropped unanswered,
  // an internal error (-32603).
  // `answered`: see commands::Prompt.
  boost::asio::awaitable<PromptOutcome> prompt(
      RouteKey route, Json blocks, std::optional<std::string> platform_message_id,
      std::optional<sync::Reply<std::monostate>> answered = std::nullopt) const;
  boost::asio::awaitable<void> shutdown() const;

 private:
  sync::Sender<IngressCommand> commands_;
};

// How the ingress logs a plug-in's Log input.
void log_channel_input(const types::input::Log& log);

}  // namespace common::channels::ingress
