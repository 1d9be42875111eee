#pragma once

// The owner behind the conversation ingress handle: one lane per busy route,
// so that a route's messages run one at a time in arrival order while
// different routes run side by side. A lane holds the running command and at
// most 16 waiting ones; a cancel skips what waits and stops what runs.
//
// What a lane runs (the prompt turn) is given as `LaneWork`, so that the
// lanes' bookkeeping does not depend on how a turn reaches its agent.

#include "common/cancellation.hpp"
#include "common/channels/ingress.hpp"
#include "common/channels/plugin_host.hpp"
#include "common/channels/types.hpp"
#include "common/routing/active_turn.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <variant>

namespace common::channels::prompt::ingress {

using channels::ingress::ConversationIngress;
using channels::ingress::PromptOutcome;
using types::RouteKey;

// A chat message or a button press, handled in its route's order.
using OrderedInput = std::variant<types::input::Message, types::input::Callback>;

class LaneWork {
 public:
  virtual ~LaneWork() = default;
  // `cancel` is raised when the route is cancelled (or the ingress stops);
  // the lane waits for the work to end either way. It is handed to the work,
  // not bound to it: what a turn does before and after its start (resolving
  // the thread, announcing it, closing it after a failure) is not cut short.
  virtual boost::asio::awaitable<void> handle_input(OrderedInput input, Cancellation cancel) = 0;
  virtual boost::asio::awaitable<PromptOutcome> run_prompt(routing::ChannelTarget target, Json blocks,
                                                           Cancellation cancel) = 0;
  // Stops whatever turn runs on the route; failures are not the lane's concern.
  virtual boost::asio::awaitable<void> cancel_route(RouteKey route) = 0;
};

inline constexpr std::size_t kLaneWaitingLimit = 16;

struct IngressOptions {
  // How long `shutdown` waits for running turns; past it, it returns and
  // logs the routes still running, so that no turn holds the service's stop.
  std::chrono::milliseconds shutdown_limit{10'000};
};

// Starts the owner in `tasks` (which outlives it) and returns its handle. The
// owner ends once every copy of the handle is gone and its lanes are done.
ConversationIngress start_ingress(TaskGroup& tasks, plugin_host::PluginHost host, std::shared_ptr<LaneWork> work,
                                  IngressOptions options = {});

}  // namespace common::channels::prompt::ingress
