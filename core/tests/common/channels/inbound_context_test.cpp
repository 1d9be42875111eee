#include "common/channels/ingress.hpp"
#include "common/channels/plugin_paths.hpp"
#include "common/channels/transport_stdio/bridge.hpp"
#include "common/channels/transport_stdio/context.hpp"
#include "common/channels/transport_stdio/forwarder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace ctx = common::channels::transport_stdio::context;
using common::Json;
using common::routing::RouteKey;

const std::string kInstance = "testchat";

Json context_json() {
  return Json{{"channelInstanceId", kInstance},
              {"actorId", kInstance},
              {"chatId", "chat-1"},
              {"senderId", "u-1"},
              {"scope", "dm"},
              {"addressedBy", "dm"}};
}

Json meta_with(const Json& context) { return Json{{"hm.channel", context}}; }

struct Case {
  std::string name;
  std::function<void(Json& meta)> change;
  std::string session_id = "chat-1";
  // Empty: accepted.
  std::string rejection;
};

TEST(InboundContext, PromptContextIsCheckedInOrder) {
  const std::vector<Case> cases = {
      {"no hm.channel",
       [](Json& m) {
         m = Json{{"other", 1}};
       },
       "chat-1", "missing hm.channel metadata"},
      {"no _meta at all", [](Json& m) { m = nullptr; }, "chat-1", "missing hm.channel metadata"},
      {"Dm as scope", [](Json& m) { m["hm.channel"]["scope"] = "Dm"; }, "chat-1",
       "invalid hm.channel metadata: unknown variant `Dm`, expected `dm` or `group`"},
      {"no scope", [](Json& m) { m["hm.channel"].erase("scope"); }, "chat-1",
       "invalid hm.channel metadata: missing field `scope`"},
      {"no chatId", [](Json& m) { m["hm.channel"].erase("chatId"); }, "chat-1",
       "invalid hm.channel metadata: missing field `chatId`"},
      {"senderId a number", [](Json& m) { m["hm.channel"]["senderId"] = 5; }, "chat-1",
       "invalid hm.channel metadata: invalid type: integer `5`, expected a string"},
      {"blank instance", [](Json& m) { m["hm.channel"]["channelInstanceId"] = "  "; }, "chat-1",
       "channelInstanceId must not be empty"},
      {"instance id with blanks", [](Json& m) { m["hm.channel"]["channelInstanceId"] = " " + kInstance + " "; },
       "chat-1", "channelInstanceId must match the supervised plugin instance"},
      {"blank actor", [](Json& m) { m["hm.channel"]["actorId"] = "\t"; }, "chat-1", "actorId must not be empty"},
      {"blank chat", [](Json& m) { m["hm.channel"]["chatId"] = " "; }, " ", "chatId must not be empty"},
      {"chatId not the session id", [](Json&) {}, "chat-1 ", "hm.channel chatId must match the ACP sessionId"},
      {"group command", [](Json& m) { m["hm.channel"]["scope"] = "group", m["hm.channel"]["addressedBy"] = "command"; },
       "chat-1", "group prompts must explicitly address the actor"},
      {"group unaddressed",
       [](Json& m) { m["hm.channel"]["scope"] = "group", m["hm.channel"]["addressedBy"] = "unaddressed"; }, "chat-1",
       "group prompts must explicitly address the actor"},
      {"dm command", [](Json& m) { m["hm.channel"]["addressedBy"] = "command"; }},
      {"group mention",
       [](Json& m) { m["hm.channel"]["scope"] = "group", m["hm.channel"]["addressedBy"] = "mention"; }},
      {"group callback",
       [](Json& m) { m["hm.channel"]["scope"] = "group", m["hm.channel"]["addressedBy"] = "callback"; }},
      {"unit variant as an object",
       [](Json& m) {
         m["hm.channel"]["scope"] = Json{{"group", nullptr}},
         m["hm.channel"]["addressedBy"] = Json{{"mention", nullptr}};
       }},
      {"extra platform key", [](Json& m) { m["hm.channel"]["telegramThread"] = 9; }},
      {"array form",
       [](Json& m) {
         m["hm.channel"] = Json::array({kInstance, kInstance, "chat-1", nullptr, nullptr, nullptr, "dm", "dm"});
       }},
  };
  for (const auto& c : cases) {
    Json meta = meta_with(context_json());
    c.change(meta);
    auto got = ctx::target_for_prompt("testchat", kInstance, c.session_id, meta);
    if (c.rejection.empty()) {
      EXPECT_TRUE(std::holds_alternative<ctx::InboundTarget>(got)) << c.name << ": " << std::get<std::string>(got);
    } else if (auto* text = std::get_if<std::string>(&got)) {
      EXPECT_EQ(*text, c.rejection) << c.name;
    } else {
      ADD_FAILURE() << c.name << " was accepted";
    }
  }
}

TEST(InboundContext, RouteTakesActorTopicAndMessageIdAsTheRulesSay) {
  struct RouteCase {
    std::string name;
    Json changes;
    std::optional<std::string> actor;
    std::optional<std::string> topic;
    std::optional<std::string> message_id;
  };
  const std::vector<RouteCase> cases = {
      {"actor equal to the instance", Json::object(), std::nullopt, std::nullopt, std::nullopt},
      {"another actor", Json{{"actorId", "bot-2"}}, "bot-2", std::nullopt, std::nullopt},
      {"blank topic", Json{{"topicId", "  "}}, std::nullopt, std::nullopt, std::nullopt},
      {"topic keeps its blanks", Json{{"topicId", " t 1 "}}, std::nullopt, " t 1 ", std::nullopt},
      {"padded message id", Json{{"platformMessageId", "  m-9 \n"}}, std::nullopt, std::nullopt, "m-9"},
      {"blank message id", Json{{"platformMessageId", "   "}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Json context = context_json();
    for (auto& [k, v] : c.changes.items()) context[k] = v;
    auto got = ctx::target_for_prompt("testchat", kInstance, "chat-1", meta_with(context));
    auto* target = std::get_if<ctx::InboundTarget>(&got);
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(target->route, RouteKey({"testchat", kInstance, "chat-1", c.actor, c.topic})) << c.name;
    EXPECT_EQ(target->message_id, c.message_id) << c.name;
  }
}

TEST(InboundContext, ChatTopicScopeJoinsTheTopicsOfAChat) {
  auto route_of = [](const std::string& topic) {
    Json context = context_json();
    context["topicId"] = topic;
    auto got = ctx::target_for_prompt("testchat", kInstance, "chat-1", meta_with(context));
    return std::get<ctx::InboundTarget>(got).route;
  };
  RouteKey a = route_of("t-1"), b = route_of("t-2");
  EXPECT_NE(a, b);
  ctx::apply_topic_scope(a, ctx::TopicConversationScope::Chat);
  ctx::apply_topic_scope(b, ctx::TopicConversationScope::Chat);
  EXPECT_EQ(a, b);
  RouteKey kept = route_of("t-1");
  ctx::apply_topic_scope(kept, ctx::TopicConversationScope::Topic);
  EXPECT_EQ(kept.topic_id, "t-1");
}

TEST(InboundContext, CallbackContextUnderHmChannelOrContext) {
  Json under_context = Json{{"chatId", "chat-1"}, {"context", context_json()}};
  EXPECT_TRUE(std::holds_alternative<ctx::InboundTarget>(
      ctx::route_for_callback("testchat", kInstance, "chat-1", under_context)));

  Json both = under_context;
  Json wrong = context_json();
  wrong["channelInstanceId"] = "other";
  both["hm.channel"] = wrong;
  EXPECT_EQ(std::get<std::string>(ctx::route_for_callback("testchat", kInstance, "chat-1", both)),
            "channelInstanceId must match the supervised plugin instance");

  // A callback without chatId never matches the context's.
  EXPECT_EQ(std::get<std::string>(ctx::route_for_callback("testchat", kInstance, "", under_context)),
            "hm.channel chatId must match the ACP sessionId");
  EXPECT_EQ(std::get<std::string>(ctx::route_for_callback("testchat", kInstance, "chat-1", Json::array())),
            "missing hm.channel metadata");
}

TEST(InboundContext, AllowListOfSenders) {
  namespace bridge = common::channels::transport_stdio::bridge;
  const Json listed = Json{{"token", "x"}, {"allowed_sender_ids", Json::array({"u-1", "u-2"})}};
  EXPECT_TRUE(bridge::sender_allowed(Json{{"token", "x"}}, std::nullopt));
  EXPECT_TRUE(bridge::sender_allowed(Json::array(), std::nullopt));
  EXPECT_TRUE(bridge::sender_allowed(listed, "u-2"));
  EXPECT_FALSE(bridge::sender_allowed(listed, "u-3"));
  EXPECT_FALSE(bridge::sender_allowed(listed, std::nullopt));
  EXPECT_FALSE(bridge::sender_allowed(Json{{"allowed_sender_ids", "u-1"}}, "u-1"));
}

TEST(PluginFolderName, IsFormEncoded) {
  using common::channels::plugin_paths::instance_dir_name;
  EXPECT_EQ(instance_dir_name("telegram"), "instance-telegram");
  EXPECT_EQ(instance_dir_name("a b/c"), "instance-a+b%2Fc");
  EXPECT_EQ(instance_dir_name("../x*-._~"), "instance-..%2Fx*-._%7E");
  EXPECT_EQ(instance_dir_name("\xC3\xA9"), "instance-%C3%A9");
}

TEST(OutputTarget, MembersInOrderAndOnlyWhenSet) {
  using common::channels::transport_stdio::forwarder::route_target;
  const RouteKey bare{"testchat", kInstance, "chat-1", std::nullopt, std::nullopt};
  EXPECT_EQ(route_target(bare, std::string()).dump(),
            R"({"channelInstanceId":"testchat","actorId":"testchat","chatId":"chat-1"})");
  const RouteKey full{"testchat", kInstance, "chat-1", "bot-2", "t-1"};
  EXPECT_EQ(route_target(full, "m-1").dump(),
            R"({"channelInstanceId":"testchat","actorId":"bot-2","chatId":"chat-1","topicId":"t-1","replyTo":"m-1"})");
}

}  // namespace
