/*
 * Checks the key that names a conversation on a channel, and two tests on attachment names. The
 * key tests cover how the factories normalise their input, what counts for equality and hashing,
 * the JSON form and the display order. The display text holds only the channel kind and the chat,
 * so different keys can share it.
 */
#include "common/routing.hpp"

#include "support/error_text.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {

using common::routing::RouteKey;
namespace record = common::record;
namespace routing = common::routing;

TEST(RouteKey, ActorEqualToTheInstanceIsDroppedAndBlankTopicsAreNone) {
  // The actor "web" equals the instance "web" and is dropped, which leaves the same key that
  // make() builds from kind and chat alone.
  EXPECT_EQ(RouteKey::make("web", "ws_wt_1"), RouteKey::with_actor("web", "web", "ws_wt_1", "web", std::nullopt));

  RouteKey blank = RouteKey::with_actor("tg", "tg-main", "chat", "bot", "   ");
  EXPECT_EQ(blank.topic_id, std::nullopt);
  EXPECT_EQ(blank.actor_id, "bot");
  // Only a topic that is blank throughout becomes none; any other keeps its spaces.
  RouteKey padded = RouteKey::with_actor("tg", "tg-main", "chat", "bot", " a ");
  EXPECT_EQ(padded.topic_id, " a ");

  RouteKey made = RouteKey::make("web", "c");
  EXPECT_EQ(made.channel_instance_id, "web");
  EXPECT_EQ(made.actor_id, std::nullopt);
}

TEST(RouteKey, EveryPartCountsForEqualityAndHashButNotForTheDisplayKey) {
  // The actor repeats the instance and is dropped, so base has neither actor nor topic. The four
  // keys below each differ from it in one part.
  RouteKey base = RouteKey::with_actor("tg", "tg-main", "chat", "tg-main", std::nullopt);
  RouteKey actor = RouteKey::with_actor("tg", "tg-main", "chat", "alice", std::nullopt);
  RouteKey empty_actor = base;
  // Set on the field directly: an empty actor is not the same as an absent one, for equality or in
  // the set.
  empty_actor.actor_id = "";
  RouteKey topic = base;
  topic.topic_id = "t";
  RouteKey instance = RouteKey::with_actor("tg", "tg-other", "chat", "tg-other", std::nullopt);

  const RouteKey all[] = {base, actor, empty_actor, topic, instance};
  std::unordered_set<RouteKey> set(std::begin(all), std::end(all));
  EXPECT_EQ(set.size(), 5u);
  for (size_t i = 0; i < std::size(all); ++i) {
    // The display text is the same for all five keys, so it cannot serve as a unique key.
    EXPECT_EQ(all[i].display_key(), "tg:chat");
    for (size_t j = 0; j < std::size(all); ++j) EXPECT_EQ(all[i] == all[j], i == j) << i << " " << j;
  }
  EXPECT_EQ(base.to_string(), "tg:chat");
}

TEST(RouteKey, JsonLeavesAbsentPartsOutAndReadsNullAsAbsent) {
  EXPECT_EQ(record::to_compact(RouteKey::make("web", "c1")),
            R"({"channel_kind":"web","channel_instance_id":"web","chat_id":"c1"})");
  RouteKey full = RouteKey::with_actor("k", "i", "c", "a", "t");
  EXPECT_EQ(record::to_compact(full),
            R"({"channel_kind":"k","channel_instance_id":"i","chat_id":"c","actor_id":"a","topic_id":"t"})");
  EXPECT_EQ(record::from_text<RouteKey>(record::to_compact(full)), full);

  // Members may come in any order and unknown ones are skipped. The null topic and the missing
  // actor both read as absent.
  EXPECT_EQ(record::from_text<RouteKey>(
                R"({"topic_id":null,"x":[1],"chat_id":"c","channel_instance_id":"i","channel_kind":"k"})"),
            (RouteKey{"k", "i", "c", std::nullopt, std::nullopt}));

  struct Case {
    const char* text;
    const char* error;
  };
  // A repeated member is refused at the end of its second key, column 69, even though the first
  // value was fine. A wrong type is refused at the end of the value, column 17.
  const Case bad[] = {
      {R"({"channel_kind":"k","channel_instance_id":"i"})", "missing field `chat_id` at line 1 column 46"},
      {R"({"channel_kind":"k","channel_instance_id":"i","chat_id":"c","chat_id":"d"})",
       "duplicate field `chat_id` at line 1 column 69"},
      {R"({"channel_kind":1,"channel_instance_id":"i","chat_id":"c"})",
       "invalid type: integer `1`, expected a string at line 1 column 17"},
  };
  for (const auto& c : bad) EXPECT_EQ(hm_test::error_of<RouteKey>(c.text), c.error) << c.text;
}

TEST(RouteKey, DisplayOrderIsByteOrderOfTheTextForm) {
  std::vector<RouteKey> keys = {RouteKey::make("web", "b"), RouteKey::make("tg", "z"), RouteKey::make("web", "a"),
                                RouteKey::make("web", "a\xc3\xa9"), RouteKey::make("web", "A")};
  // Has the same text as the "a" key above but comes later, so it shows whether the sort keeps
  // equal texts in order.
  keys.push_back(RouteKey::with_actor("web", "web", "a", "someone", std::nullopt));
  std::stable_sort(keys.begin(), keys.end(), routing::display_order_less);
  std::vector<std::string> texts;
  for (const auto& k : keys) texts.push_back(k.display_key());
  // Upper case sorts before lower case by byte value, and "a\xc3\xa9" follows "a" as the longer
  // text but comes before "b".
  EXPECT_EQ(texts, (std::vector<std::string>{"tg:z", "web:A", "web:a", "web:a", "web:a\xc3\xa9", "web:b"}));
  // Equal texts keep their previous order.
  EXPECT_EQ(keys[2].actor_id, std::nullopt);
  EXPECT_EQ(keys[3].actor_id, "someone");
}

TEST(Attachments, ExternalUrisAndSafeFileKeys) {
  struct Case {
    const char* text;
    bool external;
    bool safe;
  };
  const Case cases[] = {
      {"file://", true, true},    {"https://x.example/a/b", true, true},
      {"http://h/p", true, true}, {"http:/h", false, false},
      {"HTTP://h", false, false}, {"Https://h", false, false},
      {"", false, false},         {".", false, false},
      {"..", false, false},       {"a/b", false, false},
      {"a\\b", false, false},     {"...", false, true},
      {"a..b.txt", false, true},  {"my file.png", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routing::is_external_attachment_uri(c.text), c.external) << c.text;
    EXPECT_EQ(routing::is_safe_attachment_file_key(c.text), c.safe) << c.text;
  }
}

}  // namespace
