#pragma once

// The platform context a plug-in attaches to every prompt, cancel and
// callback, checked against the connection it came on, and the conversation
// route it names. A wrong context is a short rejection text for the caller's
// log; nothing here logs or keeps state.

#include "common/json.hpp"
#include "common/plugins.hpp"
#include "common/routing.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace common::record {
class Value;
}

namespace common::channels::transport_stdio::context {

using routing::RouteKey;

enum class ConversationScope { Dm, Group };
enum class AddressedBy { Dm, Mention, Command, Callback, Unaddressed };
// Whether the topics of one chat are one conversation or each its own.
using plugins::TopicConversationScope;

struct ChannelInboundContext {
  std::string channel_instance_id;
  std::string actor_id;
  std::string chat_id;
  std::optional<std::string> topic_id;
  std::optional<std::string> sender_id;
  std::optional<std::string> platform_message_id;
  ConversationScope scope = ConversationScope::Dm;
  AddressedBy addressed_by = AddressedBy::Dm;
};

// Its camelCase members, or the array of the eight values in that order.
void read_record(const record::Value& v, ChannelInboundContext& out);

struct InboundTarget {
  RouteKey route;
  // Trimmed; absent when blank.
  std::optional<std::string> message_id;
  // Not used for routing; kept for the channel's allow-list.
  std::optional<std::string> sender_id;
};

// The target, or the rejection text.
using TargetResult = std::variant<InboundTarget, std::string>;

// Reads the context under "hm.channel" of a request's `_meta` (null or
// absent when the request has none). The topic scope is the caller's.
TargetResult target_for_prompt(std::string_view channel_kind, std::string_view expected_instance_id,
                               std::string_view session_id, const Json& meta);

// The context of a callback: its "hm.channel", else its "context"; checked
// as a prompt's with the callback's chat id for the session id.
TargetResult route_for_callback(std::string_view channel_kind, std::string_view expected_instance_id,
                                std::string_view callback_chat_id, const Json& params);

// With Chat, the route loses its topic.
void apply_topic_scope(RouteKey& route, TopicConversationScope scope);

}  // namespace common::channels::transport_stdio::context
