/*
 * Separates a streamed assistant message into text to show and one trailing envelope. The filter
 * is a state machine: feed_text passes each chunk to the step for the current state, and that step
 * both stores the next state and returns the visible part. It goes from Normal through InEnvelope
 * to Closed, and to Failed when anything but white space follows the closing tag. finish turns the
 * last state into an outcome and resets the filter, so it must be called once between two
 * messages. The free functions at the end build and read the JSON notifications that carry such
 * text.
 */
#include "common/channels/agent_protocol.hpp"

#include "common/channels/overload.hpp"
#include "common/unicode.hpp"

#include <algorithm>

namespace common::channels::agent_protocol {

namespace {

// The first is recorded as soon as other text follows a closed envelope; the other two are chosen
// only in finish, since a closing tag may still come until then.
constexpr std::string_view kNotFinal = "hm-agent-protocol envelope must be the final content in the assistant message";
constexpr std::string_view kNotClosed = "hm-agent-protocol envelope was opened but not closed";
constexpr std::string_view kTooLarge = "hm-agent-protocol envelope is too large";

bool only_white_space(std::string_view text) { return unicode::trim(text).empty(); }

// Where the tail that may begin an opening tag starts, or the text's size
// when no tail can.
std::size_t partial_tag_start(std::string_view text) {
  // A tail is at most one byte shorter than the tag, as the caller has already ruled out a whole
  // one. For "see <hm" the scan reaches the "<" at 4, "<hm" is a prefix of the tag, and 4 is
  // returned.
  const std::size_t longest = kOpenTag.size() - 1;
  for (std::size_t n = text.size() > longest ? text.size() - longest : 0; n < text.size(); ++n) {
    if (text[n] != '<') continue;
    if (kOpenTag.starts_with(text.substr(n))) return n;
  }
  return text.size();
}

}  // namespace

std::string AgentProtocolFilter::feed_text(std::string_view chunk) {
  return std::visit(Overload{
                        [&](state::Normal& normal) -> std::string {
                          if (normal.held_back.empty()) return feed_normal(chunk);
                          // The held bytes are moved out first, because feed_normal replaces
                          // state_, which `normal` refers into. Held "<hm-ag" and a chunk
                          // "ent-protocol>{" are thus searched as one text, and the tag is found.
                          std::string text = std::move(normal.held_back);
                          text += chunk;
                          return feed_normal(text);
                        },
                        [&](state::InEnvelope& in) { return feed_in_envelope(std::move(in), chunk); },
                        [&](state::Closed& closed) { return feed_closed(std::move(closed), chunk); },
                        [&](state::Failed&) { return strip_protocol_segments(chunk); },
                    },
                    state_);
}

std::string AgentProtocolFilter::feed_normal(std::string_view text) {
  // Most chunks hold no "<" at all: nothing to find and nothing to hold back.
  if (text.find('<') == std::string_view::npos) {
    state_ = state::Normal{};
    return std::string(text);
  }
  if (const auto open = text.find(kOpenTag); open != std::string_view::npos) {
    std::string visible(text.substr(0, open));
    // The rest of the chunk may already hold the closing tag and more, so it takes the same path
    // as a later chunk would.
    visible += feed_in_envelope(state::InEnvelope{}, text.substr(open + kOpenTag.size()));
    return visible;
  }
  const std::size_t tail = partial_tag_start(text);
  state_ = state::Normal{std::string(text.substr(tail))};
  return std::string(text.substr(0, tail));
}

// Takes the state by value: callers move it out of state_, and every path stores a new state
// before returning.
std::string AgentProtocolFilter::feed_in_envelope(state::InEnvelope current, std::string_view chunk) {
  // A closing tag may straddle the chunks: look again at the bytes before.
  const std::size_t from =
      current.collected.size() >= kCloseTag.size() - 1 ? current.collected.size() - (kCloseTag.size() - 1) : 0;
  // `from` was computed before this append, so only the new bytes and the 19 before them are
  // searched: with 100 bytes collected, the search starts at 81. Searching from 0 for each chunk
  // would make a long envelope's cost quadratic.
  current.collected += chunk;
  const auto close = current.collected.find(kCloseTag, from);
  if (close == std::string::npos) {
    if (current.collected.size() > kMaxEnvelopeBytes) {
      // The flag outlives the dropped content and goes on into Closed. The last 19 bytes stay,
      // because they may begin the 20-byte closing tag.
      current.too_large = true;
      current.collected.erase(0, current.collected.size() - (kCloseTag.size() - 1));
    }
    state_ = std::move(current);
    return {};
  }
  // Copied out before the resize below cuts it off together with the tag.
  const std::string after = current.collected.substr(close + kCloseTag.size());
  current.collected.resize(close);
  return feed_closed(state::Closed{std::move(current.collected), current.too_large}, after);
}

std::string AgentProtocolFilter::feed_closed(state::Closed current, std::string_view chunk) {
  // An empty rest counts as white space too, so a chunk that ends exactly at the closing tag
  // leaves the envelope closed. White space here is swallowed, not shown.
  if (only_white_space(chunk)) {
    state_ = std::move(current);
    return {};
  }
  // The collected envelope is given up here, and a second envelope after the first ends here as
  // well. The text that broke the rule is still shown, without its protocol segments.
  state_ = state::Failed{std::string(kNotFinal)};
  return strip_protocol_segments(chunk);
}

AgentProtocolFinish AgentProtocolFilter::finish() {
  // The state is taken out before it is visited, so the filter is back to Normal whichever outcome
  // follows.
  State ended = std::exchange(state_, state::Normal{});
  return std::visit(
      Overload{
          [](state::Normal& normal) {
            return AgentProtocolFinish{finish::NoEnvelope{}, std::move(normal.held_back)};
          },
          [](state::InEnvelope& in) {
            return AgentProtocolFinish{finish::Failed{std::string(in.too_large ? kTooLarge : kNotClosed)}, {}};
          },
          [](state::Closed& closed) -> AgentProtocolFinish {
            if (closed.too_large) return {finish::Failed{std::string(kTooLarge)}, {}};
            return {finish::Envelope{std::string(unicode::trim(closed.content))}, {}};
          },
          [](state::Failed& failed) {
            return AgentProtocolFinish{finish::Failed{std::move(failed.message)}, {}};
          },
      },
      ended);
}

std::string strip_protocol_segments(std::string_view text) {
  std::string out;
  for (;;) {
    const auto open = text.find(kOpenTag);
    if (open == std::string_view::npos) {
      out += text;
      return out;
    }
    // For "a", an envelope and "b", the first pass adds "a" and drops everything through the
    // closing tag; the second finds no tag and adds "b".
    out += text.substr(0, open);
    const auto close = text.find(kCloseTag, open + kOpenTag.size());
    if (close == std::string_view::npos) return out;
    text.remove_prefix(close + kCloseTag.size());
  }
}

namespace {

// Builds the shape that agent_message_text and notification_payload_with_text look into: the text
// sits at update.content.text, the kind at update.sessionUpdate.
Json message_chunk_payload(std::string_view kind, std::string_view session_id, std::string_view text) {
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = std::string(text);
  Json update = Json::object();
  update["sessionUpdate"] = std::string(kind);
  update["content"] = std::move(content);
  Json notification = Json::object();
  notification["sessionId"] = std::string(session_id);
  notification["update"] = std::move(update);
  return notification;
}

}  // namespace

Json notification_payload_with_text(Json notification, std::string_view text) {
  if (!notification.is_object()) return notification;
  auto update = notification.find("update");
  if (update == notification.end() || !update->is_object()) return notification;
  auto content = update->find("content");
  if (content == update->end() || !content->is_object()) return notification;
  (*content)["text"] = std::string(text);
  return notification;
}

Json synthetic_agent_message_payload(std::string_view session_id, std::string_view text) {
  return message_chunk_payload("agent_message_chunk", session_id, text);
}

Json synthetic_user_message_payload(std::string_view session_id, std::string_view text) {
  return message_chunk_payload("user_message_chunk", session_id, text);
}

// The pointer refers into `notification`, so it is good only while that value lives and is not
// changed or moved from.
const Json* agent_message_text(const Json& notification) {
  auto update = notification.find("update");
  if (update == notification.end() || !update->is_object()) return nullptr;
  // Compared as the strings they hold: a comparison with a literal would
  // make a JSON value of it for every chunk.
  auto kind = update->find("sessionUpdate");
  if (kind == update->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "agent_message_chunk")
    return nullptr;
  auto content = update->find("content");
  if (content == update->end() || !content->is_object()) return nullptr;
  auto type = content->find("type");
  if (type == content->end()) return nullptr;
  // A type that is not a string throws the JSON type error, which the
  // notification's handler reports.
  if (!type->is_string()) (void)type->get<std::string>();
  if (type->get_ref<const std::string&>() != "text") return nullptr;
  auto text = content->find("text");
  if (text == content->end() || !text->is_string()) return nullptr;
  return &*text;
}

}  // namespace common::channels::agent_protocol
