#pragma once

// The multi-agent envelope: a JSON object between "<hm-agent-protocol>" and
// "</hm-agent-protocol>" at the very end of an assistant message, with which
// a host agent assigns work and a subagent reports. The filter takes a
// message as it streams, shows everything but the envelope as soon as it can
// (holding back at most the 18 bytes that may start an opening tag) and
// hands the envelope over when the message ends.

#include "common/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace common::channels::agent_protocol {

inline constexpr std::string_view kOpenTag = "<hm-agent-protocol>";
inline constexpr std::string_view kCloseTag = "</hm-agent-protocol>";
inline constexpr std::string_view kProtocolName = "hm-agent-protocol";
// An envelope that grows past this is not kept: the rest is dropped while
// the closing tag is still sought, and the message ends with an error.
inline constexpr std::size_t kMaxEnvelopeBytes = 1024 * 1024;

namespace finish {
struct NoEnvelope {
  bool operator==(const NoEnvelope&) const = default;
};
// The envelope's content, trimmed.
struct Envelope {
  std::string json;
  bool operator==(const Envelope&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
}  // namespace finish

using FinishOutcome = std::variant<finish::NoEnvelope, finish::Envelope, finish::Failed>;

struct AgentProtocolFinish {
  FinishOutcome outcome;
  // Held-back bytes that turned out to be no tag and must still be shown.
  std::string trailing_text;
  bool operator==(const AgentProtocolFinish&) const = default;
};

namespace state {
struct Normal {
  std::string held_back;
};
struct InEnvelope {
  std::string collected;
  bool too_large = false;
};
struct Closed {
  std::string content;
  bool too_large = false;
};
struct Failed {
  std::string message;
};
}  // namespace state

// Plain state: one filter per agent connection, fed by one owner at a time.
class AgentProtocolFilter {
 public:
  // The text to show now (possibly empty).
  std::string feed_text(std::string_view chunk);
  // Ends the message; the filter is fresh again afterwards.
  AgentProtocolFinish finish();

 private:
  using State = std::variant<state::Normal, state::InEnvelope, state::Closed, state::Failed>;
  std::string feed_normal(std::string_view text);
  std::string feed_in_envelope(state::InEnvelope current, std::string_view chunk);
  std::string feed_closed(state::Closed current, std::string_view chunk);

  State state_ = state::Normal{};
};

// The text with every envelope removed; an opening tag without its closing
// tag drops everything after it.
std::string strip_protocol_segments(std::string_view text);

// The text of an agent message chunk whose content is text (the one update
// the envelope filter must see), else null.
const Json* agent_message_text(const Json& notification);

// The notification with `update.content.text` set to `text` (added when
// missing); unchanged when it has no such content object.
Json notification_payload_with_text(Json notification, std::string_view text);
// A session notification of one agent (or user) message chunk holding one
// text block, as an agent would send it.
Json synthetic_agent_message_payload(std::string_view session_id, std::string_view text);
Json synthetic_user_message_payload(std::string_view session_id, std::string_view text);

}  // namespace common::channels::agent_protocol
