#include "common/channels/transport_stdio/context.hpp"

#include "common/record.hpp"
#include "common/unicode.hpp"

#include <array>
#include <utility>

namespace common::channels::transport_stdio::context {

namespace {

constexpr std::array<std::pair<ConversationScope, std::string_view>, 2> kScopes{{
    {ConversationScope::Dm, "dm"},
    {ConversationScope::Group, "group"},
}};
constexpr std::array<std::pair<AddressedBy, std::string_view>, 5> kAddressedBy{{
    {AddressedBy::Dm, "dm"},
    {AddressedBy::Mention, "mention"},
    {AddressedBy::Command, "command"},
    {AddressedBy::Callback, "callback"},
    {AddressedBy::Unaddressed, "unaddressed"},
}};

// A unit variant: its name as a string, or an object whose one key is the
// name with a null value.
template <class E, size_t N>
void read_unit_variant(const record::Value& v, const std::array<std::pair<E, std::string_view>, N>& names, E& out) {
  std::string key;
  if (v.is_object() && v.size() == 1 && v.member(0).is_null()) {
    key = v.node().members[0].key;
  } else if (v.is_string()) {
    key = v.node().string;
  } else {
    v.fail_type("variant identifier");
  }
  std::vector<std::string_view> all;
  for (const auto& [value, text] : names) {
    if (text == key) {
      out = value;
      return;
    }
    all.push_back(text);
  }
  v.fail("unknown variant `" + key + "`, " + record::one_of(all, "there are no variants"));
}

}  // namespace

void read_record(const record::Value& v, ChannelInboundContext& out) {
  record::Fields("ChannelInboundContext")
      .req("channelInstanceId", out.channel_instance_id)
      .req("actorId", out.actor_id)
      .req("chatId", out.chat_id)
      .opt("topicId", out.topic_id)
      .opt("senderId", out.sender_id)
      .opt("platformMessageId", out.platform_message_id)
      .req_with("scope", [&out](const record::Value& s) { read_unit_variant(s, kScopes, out.scope); })
      .req_with("addressedBy", [&out](const record::Value& a) { read_unit_variant(a, kAddressedBy, out.addressed_by); })
      .read(v);
}

namespace {

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

TargetResult check(std::string_view channel_kind, std::string_view expected_instance_id, std::string_view session_id,
                   const Json& channel) {
  ChannelInboundContext context;
  try {
    context = record::from_value<ChannelInboundContext>(channel);
  } catch (const record::ReadError& e) {
    return std::string("invalid hm.channel metadata: ") + e.what();
  }
  if (blank(context.channel_instance_id)) return std::string("channelInstanceId must not be empty");
  if (context.channel_instance_id != expected_instance_id) {
    return std::string("channelInstanceId must match the supervised plugin instance");
  }
  if (blank(context.actor_id)) return std::string("actorId must not be empty");
  if (blank(context.chat_id)) return std::string("chatId must not be empty");
  if (context.chat_id != session_id) return std::string("hm.channel chatId must match the ACP sessionId");
  if (context.scope == ConversationScope::Group && context.addressed_by != AddressedBy::Mention &&
      context.addressed_by != AddressedBy::Callback) {
    return std::string("group prompts must explicitly address the actor");
  }
  InboundTarget target;
  target.route =
      RouteKey::with_actor(std::string(channel_kind), std::move(context.channel_instance_id),
                           std::move(context.chat_id), std::move(context.actor_id), std::move(context.topic_id));
  if (context.platform_message_id) {
    std::string_view trimmed = unicode::trim(*context.platform_message_id);
    if (!trimmed.empty()) target.message_id = std::string(trimmed);
  }
  target.sender_id = std::move(context.sender_id);
  return target;
}

}  // namespace

TargetResult target_for_prompt(std::string_view channel_kind, std::string_view expected_instance_id,
                               std::string_view session_id, const Json& meta) {
  if (!meta.is_object()) return std::string("missing hm.channel metadata");
  auto channel = meta.find("hm.channel");
  if (channel == meta.end()) return std::string("missing hm.channel metadata");
  return check(channel_kind, expected_instance_id, session_id, *channel);
}

TargetResult route_for_callback(std::string_view channel_kind, std::string_view expected_instance_id,
                                std::string_view callback_chat_id, const Json& params) {
  if (!params.is_object()) return std::string("missing hm.channel metadata");
  auto channel = params.find("hm.channel");
  if (channel == params.end()) channel = params.find("context");
  if (channel == params.end()) return std::string("missing hm.channel metadata");
  return check(channel_kind, expected_instance_id, callback_chat_id, *channel);
}

void apply_topic_scope(RouteKey& route, TopicConversationScope scope) {
  if (scope == TopicConversationScope::Chat) route.topic_id.reset();
}

}  // namespace common::channels::transport_stdio::context
