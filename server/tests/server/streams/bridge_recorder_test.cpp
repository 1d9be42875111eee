// The bridge traffic recorder: its capture rules, its per-listener queues,
// and its socket with the npm `ws` client.

#include "server/streams/bridge_recorder.hpp"

#include "common/json.hpp"
#include "live_service.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

namespace server::web_server::bridge_recording {
namespace {

using common::Json;

TEST(RecordedPayload, CaptureRules) {
  const std::string at_cap = "\"" + std::string(kPayloadCap - 2, 'a') + "\"";
  struct Case {
    std::string name;
    RecordedPayload payload;
    std::uint64_t byte_length;
    bool truncated;
    std::size_t text_bytes;
    bool has_json;
  };
  PayloadCapture exact;
  exact.append(at_cap.substr(0, 1000));
  exact.append(at_cap.substr(1000));
  PayloadCapture over;
  over.append(at_cap);
  over.append("");
  PayloadCapture split;
  split.append(at_cap.substr(0, kPayloadCap - 1));
  split.append("xy");
  // Three-byte characters: the cap counts characters, so the text keeps more bytes.
  std::string euros;
  for (std::size_t i = 0; i < kPayloadCap; ++i) euros += "\u20ac";
  const Json wide = euros;
  const Case cases[] = {
      {"a body of exactly the cap, whole and parsed", RecordedPayload::from_bytes(at_cap), kPayloadCap, false,
       kPayloadCap, true},
      {"one byte more, cut and unparsed", RecordedPayload::from_bytes(at_cap + " "), kPayloadCap + 1, true, kPayloadCap,
       false},
      {"a stream ending at the cap", std::move(exact).into_payload(), kPayloadCap, false, kPayloadCap, true},
      {"then an empty chunk", std::move(over).into_payload(), kPayloadCap, true, kPayloadCap, false},
      {"a chunk that does not fit whole", std::move(split).into_payload(), kPayloadCap + 1, true, kPayloadCap, false},
      {"JSON over the cap, cut by characters", RecordedPayload::from_json(wide), kPayloadCap * 3 + 2, true,
       1 + (kPayloadCap - 1) * 3, false},
      {"JSON within the cap", RecordedPayload::from_json(Json{{"a", 1}}), 7, false, 7, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.payload.byte_length, c.byte_length) << c.name;
    EXPECT_EQ(c.payload.truncated, c.truncated) << c.name;
    EXPECT_EQ(c.payload.text.size(), c.text_bytes) << c.name;
    EXPECT_EQ(c.payload.json.has_value(), c.has_json) << c.name;
  }
}

TEST(RecordedPayload, InvalidUtf8IsReplacedAndNotParsed) {
  const auto payload = RecordedPayload::from_bytes("{\"a\":\"\xff\"}");
  EXPECT_EQ(payload.text, "{\"a\":\"\xef\xbf\xbd\"}");
  EXPECT_FALSE(payload.json);
  EXPECT_EQ(payload.byte_length, 9u);
  EXPECT_EQ(common::json::compact(write_record(RecordedPayload::from_bytes("[1]"))),
            R"({"byteLength":3,"truncated":false,"text":"[1]","json":[1]})");
  // A cut inside a character ends in one replacement character.
  const auto cut = RecordedPayload::from_bytes(std::string(kPayloadCap - 1, 'a') + "\u20ac");
  EXPECT_EQ(cut.text.substr(cut.text.size() - 4), "a\xef\xbf\xbd");
}

BridgeRecordMetadata metadata() {
  BridgeRecordMetadata m;
  m.profile_id = "p";
  m.target_api_type = "anthropic";
  m.client_protocol = "openai-responses";
  m.stream = true;
  return m;
}

TEST(BridgeRecorder, NothingIsRecordedWithoutAListener) {
  auto recorder = BridgeRecorder::create();
  EXPECT_FALSE(recorder->begin("r0", metadata(), std::nullopt));
  auto subscription = recorder->subscribe();
  EXPECT_EQ(recorder->subscriber_count(), 1u);
  auto record = recorder->begin("r1", metadata(), RecordedPayload::from_bytes("{}"));
  ASSERT_TRUE(record);
  {
    auto moved = std::move(subscription);
    EXPECT_EQ(recorder->subscriber_count(), 1u);
  }
  EXPECT_EQ(recorder->subscriber_count(), 0u);
  record->error("no one hears this");  // a record outlives its listeners
}

// A restart of the services makes a new recorder while a page keeps its
// list: the new one's calls never reuse an id the old one gave.
TEST(BridgeRecorder, IdsStayUniqueAcrossRecordersAndBelowWhatAPageReadsExactly) {
  auto before = BridgeRecorder::create();
  auto listening = before->subscribe();
  auto first = before->begin("a", metadata(), std::nullopt);
  auto second = before->begin("b", metadata(), std::nullopt);
  auto after = BridgeRecorder::create();
  auto listening_after = after->subscribe();
  auto third = after->begin("c", metadata(), std::nullopt);
  ASSERT_TRUE(first && second && third);
  EXPECT_LT(first->record_id(), second->record_id());
  EXPECT_LT(second->record_id(), third->record_id());
  EXPECT_LT(third->record_id(), std::uint64_t{1} << 53);
  // The first id comes from the clock, so a program started later numbers above this one.
  EXPECT_GT(first->record_id(), std::uint64_t{1'600'000'000'000} << 10);
}

// The recorder page's model chip reads the model from the call's metadata.
TEST(BridgeRecorder, TheBridgeRequestCarriesTheModelItAsksFor) {
  auto recorder = BridgeRecorder::create();
  auto subscription = recorder->subscribe();
  auto record = recorder->begin("r", metadata(), std::nullopt);
  ASSERT_TRUE(record);
  BridgeRecordMetadata named = metadata();
  named.model = "gemini-2.5-pro";
  record->bridge_request(metadata(), Json{{"model", "gpt-5"}, {"input", "hi"}});
  record->bridge_request(named, Json{{"model", "ignored"}});
  record->bridge_request(metadata(), Json{{"model", ""}});
  record->bridge_request(metadata(), Json::array());
  std::vector<std::optional<std::string>> models;
  hm_test::run_async([&]() -> boost::asio::awaitable<void> {
    co_await subscription.recv();  // the start
    for (int i = 0; i < 4; ++i) {
      auto got = co_await subscription.recv();
      models.push_back((*got)->metadata->model);
    }
  }());
  EXPECT_EQ(models, (std::vector<std::optional<std::string>>{"gpt-5", "gemini-2.5-pro", std::nullopt, std::nullopt}));
}

TEST(BridgeRecorder, AStalledListenerLosesEventsAlone) {
  auto recorder = BridgeRecorder::create();
  auto stalled = recorder->subscribe();
  auto reading = recorder->subscribe();
  auto record = recorder->begin("r", metadata(), std::nullopt);
  ASSERT_TRUE(record);
  hm_test::run_async([&]() -> boost::asio::awaitable<void> {
    auto start = co_await reading.recv();
    EXPECT_EQ((*start)->phase, BridgeRecordPhase::Start);
    for (int i = 0; i < 300; ++i) {
      record->search(Json{{"round", i}});
      auto got = co_await reading.recv();
      EXPECT_EQ((*got)->search->json, (Json{{"round", i}}));
    }
    // The first 256 wait; the rest were dropped for this listener only.
    for (int i = 0; i < 256; ++i) {
      auto got = co_await stalled.recv();
      if (i > 0) {
        EXPECT_EQ((*got)->search->json, (Json{{"round", i - 1}}));
      }
    }
    record->error("after the stall");
    auto next = co_await stalled.recv();
    EXPECT_EQ((*next)->error, "after the stall");
    EXPECT_EQ((*next)->record_id, record->record_id());
  }());
}

TEST(BridgeRecorder, EventsAreWrittenWithTheirPhaseKeysOnly) {
  auto recorder = BridgeRecorder::create();
  auto subscription = recorder->subscribe();
  auto record = recorder->begin("req-1", metadata(), std::nullopt);
  record->server_response(502, RecordedPayload::from_bytes("oops"));
  std::vector<Json> events;
  hm_test::run_async([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto got = co_await subscription.recv();
      events.push_back(write_record(**got));
    }
  }());
  ASSERT_EQ(events.size(), 2u);
  events[0].erase("timestampMs");
  EXPECT_EQ(events[0]["recordId"], record->record_id());
  events[0].erase("recordId");
  EXPECT_EQ(common::json::compact(events[0]),
            R"({"requestId":"req-1","phase":"start","metadata":{"profileId":"p",)"
            R"("targetApiType":"anthropic","clientProtocol":"openai-responses","stream":true,"passthrough":false}})");
  EXPECT_EQ(events[1]["phase"], "serverResponse");
  EXPECT_EQ(events[1]["status"], 502);
  EXPECT_FALSE(events[1].contains("metadata"));
  EXPECT_EQ(events[1]["serverResponse"]["text"], "oops");
}

class RecordingSocket : public hm_test::LiveService {};

TEST_F(RecordingSocket, TwoListenersSeeEveryEventAndOneLeavingLeavesTheOther) {
  hm_test::WsPeer first(port_, with_token("/hm/ws/bridge-recording"));
  hm_test::WsPeer second(port_, with_token("/hm/ws/bridge-recording"));
  ASSERT_EQ(first.next()["event"], "open");
  ASSERT_EQ(second.next()["event"], "open");
  const auto& recorder = running_->state()->bridge_recorder;
  ASSERT_TRUE(hm_test::eventually([&] { return recorder->subscriber_count() == 2; }));

  auto record = recorder->begin("req", metadata(), RecordedPayload::from_bytes(R"({"model":"m"})"));
  ASSERT_TRUE(record);
  for (auto* peer : {&first, &second}) {
    const Json start = Json::parse(peer->next_message());
    EXPECT_EQ(start["recordId"], record->record_id());
    EXPECT_EQ(start["phase"], "start");
    EXPECT_EQ(start["originalRequest"]["json"], (Json{{"model", "m"}}));
  }
  first.command({{"op", "ping"}, {"data", "abc"}});
  const Json pong = first.next();
  EXPECT_EQ(pong["event"], "pong");
  EXPECT_EQ(pong["data"], "abc");
  first.command({{"op", "close"}});
  EXPECT_EQ(first.next()["event"], "close");
  ASSERT_TRUE(hm_test::eventually([&] { return recorder->subscriber_count() == 1; }));
  record->bridge_json_response(200, Json{{"ok", true}});
  const Json answer = Json::parse(second.next_message());
  EXPECT_EQ(answer["phase"], "bridgeResponse");
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["bridgeResponse"]["json"], (Json{{"ok", true}}));
}

}  // namespace
}  // namespace server::web_server::bridge_recording
