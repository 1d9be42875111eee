#pragma once

// One prompt request that runs on its own, so that its answer can be awaited
// across the grace times of a cancel without racing it away; shared by the
// host's prompt turns and the subagents' prompt tasks.

#include "common/agent/runtime.hpp"
#include "common/cancellation.hpp"
#include "common/task_group.hpp"
#include "common/workspace/threads/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace common::workspace::threads::runtime::prompting {

struct PendingPrompt {
  std::mutex mutex;
  std::optional<PromptResult> result;
  // Raised once the result is in: it ends the waits on it.
  Cancellation done;

  std::optional<PromptResult> take();
  bool answered();
};

// Sends `request` ("session/prompt" params) in a task of `tasks`; the answer,
// or its error as an agent-protocol error, lands in the pending slot.
std::shared_ptr<PendingPrompt> start_prompt(TaskGroup& tasks, boost::asio::any_io_executor executor,
                                            std::shared_ptr<Agent> agent, Json request);

// After the protocol cancel: the prompt's answer within the cancel grace, or
// else after a forced agent shutdown the agent's own answer within the
// shutdown grace, or else a "cancelled" response.
boost::asio::awaitable<PromptResult> await_cancelled_prompt(std::shared_ptr<Agent> agent,
                                                            std::shared_ptr<PendingPrompt> pending);

// Sends the protocol cancel for the session (its outcome ignored), then
// await_cancelled_prompt.
boost::asio::awaitable<PromptResult> cancel_prompt(std::shared_ptr<Agent> agent, std::string session_id,
                                                   std::shared_ptr<PendingPrompt> pending);

// A response whose stop reason is not "cancelled".
bool completed(const PromptResult& result);
Json cancelled_response();
// The "session/prompt" params of one text block.
Json text_prompt_request(const std::string& session_id, const std::string& text);

}  // namespace common::workspace::threads::runtime::prompting
