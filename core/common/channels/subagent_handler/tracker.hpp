#pragma once

// The report a subagent must end its final answer with: captured from the
// subagent's streamed text by its bridge handler and judged when the thread
// runtime asks. One tracker per subagent connection, shared by that
// connection's handler and the runtime.

#include "common/channels/agent_protocol.hpp"
#include "common/workspace/threads/runtime.hpp"
#include "common/workspace/threads/store/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common::channels::subagent_handler {

using workspace::threads::runtime::SubagentCompletionResult;
using workspace::threads::runtime::SubagentCompletionVerdict;
using workspace::threads::store::model::ThreadAgent;

// The report envelope's content checked against the subagent it must name.
SubagentCompletionVerdict validate_report_envelope(std::string_view json, const ThreadAgent& agent);

// Feeds and finishes of one connection, resets and judgements of the runtime
// are applied strictly in call order: the state sits under a lock, since no
// step waits on anything.
class SubagentReportTracker final : public workspace::threads::runtime::SubagentCompletionValidator {
 public:
  static std::shared_ptr<SubagentReportTracker> create(ThreadAgent agent);

  const ThreadAgent& agent() const noexcept { return agent_; }

  // The visible part of one text chunk; the session id is remembered.
  std::string record_notification(std::string session_id, std::string_view chunk);
  // Ends the message: its outcome is kept only when `record` (the prompt
  // ended normally), else the earlier one is dropped too. The last session
  // id seen and the held-back text still to show.
  std::pair<std::optional<std::string>, std::string> finish_stream(bool record);

  boost::asio::awaitable<void> reset_completion() override;
  boost::asio::awaitable<SubagentCompletionVerdict> validate_completion() override;

 private:
  explicit SubagentReportTracker(ThreadAgent agent) : agent_(std::move(agent)) {}

  const ThreadAgent agent_;
  std::mutex mutex_;
  agent_protocol::AgentProtocolFilter filter_;
  std::optional<std::string> session_id_;
  std::optional<agent_protocol::FinishOutcome> completion_;
};

}  // namespace common::channels::subagent_handler
