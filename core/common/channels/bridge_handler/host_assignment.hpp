#pragma once

// What a host agent's envelope asks: an assignment of work to one of its
// subagents. The whole object travels on; the thread runtime validates it
// and turns it into the subagent's prompt.

#include "common/channels/agent_protocol.hpp"
#include "common/json.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common::channels::bridge_handler {

struct HostAssignment {
  std::string to_agent_id;  // as written, not trimmed
  std::string task;         // empty when missing or not a string
  Json payload;
  bool operator==(const HostAssignment&) const = default;

  // A valid protocol object of another kind than "assignment".
  struct OtherKind {
    bool operator==(const OtherKind&) const = default;
  };
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  using Parsed = std::variant<HostAssignment, OtherKind, Invalid>;

  // `text` is the envelope's trimmed content.
  static Parsed parse(std::string_view text);
};

// The host agent's filter, shared by the handles of one bridge handler.
// Feeds and the finish of one connection are applied strictly in call
// order; the filter is held under a lock rather than by a task because each
// step is short and never waits.
class HostProtocolOwner {
 public:
  HostProtocolOwner();

  // The visible text of the chunk; the session id is remembered.
  std::string feed(std::string_view session_id, std::string_view chunk) const;
  // The last session id fed (kept for later messages) and the end of the
  // message.
  std::pair<std::optional<std::string>, agent_protocol::AgentProtocolFinish> finish() const;

 private:
  struct State {
    std::mutex mutex;
    agent_protocol::AgentProtocolFilter filter;
    std::optional<std::string> session_id;
  };
  std::shared_ptr<State> state_;
};

}  // namespace common::channels::bridge_handler
