// A profile's fallback chain on the running service: loopback stand-ins for
// the three providers' formats (their clouds cannot run here), the client a
// coding agent's request as curl sends it. The chat whose turn made a call
// that fell over is a browser chat (the npm `ws` client) whose thread's host
// is the scripted agent of tests/peers.

#include "server/web_server/api_bridge/fallback.hpp"
#include "server/usage/log.hpp"

#include "common/config/store.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_threads.hpp"
#include "tests/server/api_bridge/bridge_fixture.hpp"
#include "tests/server/chat/chat_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace bridge_test {
namespace {

using server::web_server::api_bridge::FallOverPauses;

// A whole Gemini answer with two parts, a text and a function call, so a translated reply has two
// content blocks and the tool call is content[1]. The usage counts are told apart on purpose: 21
// in, 8 out and 3 for thoughts. The usage test multiplies the first two by its three calls and
// would notice thoughts being added to the output.
constexpr const char* kGeminiAnswer =
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Reading it."},)"
    R"({"functionCall":{"name":"read","args":{"path":"a.txt"}}}]},"finishReason":"STOP"}],)"
    R"("usageMetadata":{"promptTokenCount":21,"candidatesTokenCount":8,"thoughtsTokenCount":3}})";

// A provider that takes the request and never answers: only the bridge
// closing its side ends the wait.
struct SilentProvider {
  hm_test::HttpServer server;
  // Counts the requests that arrived. The handler writes it and `closed` while the test body polls
  // them, hence the atomics.
  std::atomic<int> asked{0};
  // Takes what wait_for_close returns, so it stays false for as long as the handler is still
  // waiting and becomes true once the bridge has let go of the connection.
  std::atomic<bool> closed{false};

  explicit SilentProvider(const std::string& path) {
    server.handle(path, [this](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
      ++asked;
      // The 60 seconds lie far above the one-second attempt limit these tests set, so the wait
      // does not run out before the bridge has had its chance to close.
      closed = c.wait_for_close(std::chrono::seconds(60));
    });
  }
};

// A request in Anthropic's format without a "stream" member, so it asks for a whole answer. Tests
// that want a stream parse it and set that member on their copy. The tool named "read" is what
// lets a test follow a tool definition to the provider and a tool call back to the client.
const std::string kToolCall =
    R"({"model":"claude-x","max_tokens":64,"tools":[{"name":"read","description":"read a file",)"
    R"("input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}],)"
    R"("messages":[{"role":"user","content":"read a.txt"}]})";

// The fixture for chains of profiles. Which profiles are paused is kept in one object shared by
// the process, not in the service a test starts, so a pause on "pchat" would outlive its test and
// make the next one skip that profile. That is why the pauses are cleared on the way in and on the
// way out.
class BridgeFallback : public BridgeRoutes {
 protected:
  void SetUp() override {
    BridgeRoutes::SetUp();
    FallOverPauses::shared().clear();
    // Each profile's own 429 retries are off: the chain is what is tried.
    hm_test::write_file(data() / "settings.json", R"({"api_bridge":{"retry_429":{"enabled":false}}})");
    // Writing settings.json does not change the configuration already loaded. Without this reload
    // the 429 retries would stay as they were and the counts of requests per provider could
    // differ.
    common::config::reload();
  }
  void TearDown() override {
    FallOverPauses::shared().clear();
    BridgeRoutes::TearDown();
  }

  // pchat (a chat provider) falls back to panth (Anthropic's format), then
  // pgem (Gemini's own API, model "gm").
  void store_chain(FakeUpstream& fake) {
    store("panth", "custom", "anthropic", fake.url());
    // Gemini's model is part of the URL, so "gm" decides the path that gets called. It differs
    // from the "claude-x" of the request, which makes a hit on /v1beta/models/gm:generateContent
    // proof that the profile's own model was used.
    store("pgem", "gemini", "gemini", fake.url(), [](schema::ProfileDef& p) { p.api_configs["gemini"].model = "gm"; });
    store("pchat", "custom", "openai-chat", fake.url(), [](schema::ProfileDef& p) {
      p.fallback_profiles = {"panth", "pgem"};
    });
  }

  // Each attempt that has a later profile to hand over to may take `seconds` to begin its answer.
  void limit_attempts(int seconds) {
    // This replaces the whole file that SetUp wrote, so the retry setting has to be repeated here
    // or it would be lost. With `seconds` 1 the file reads
    // {"api_bridge":{"retry_429":{"enabled":false},"fallback":{"attempt_timeout_seconds":1}}}.
    hm_test::write_file(data() / "settings.json",
                        R"({"api_bridge":{"retry_429":{"enabled":false},"fallback":{"attempt_timeout_seconds":)" +
                            std::to_string(seconds) + "}}}");
    common::config::reload();
  }

  // Whether the recorder's next events say `text` of the call.
  static bool recorded(hm_test::WsPeer& listener, const std::string& text) {
    // Reads at most 16 messages and consumes them, the matching one included. A second look at the
    // same listener therefore begins after the match, so expected texts have to be asked for in
    // the order they are recorded.
    for (int i = 0; i < 16; ++i)
      if (listener.next_message().find(text) != std::string::npos) return true;
    return false;
  }

  Json usage_today() {
    // The function returns a value, which rules out gtest's ASSERT macros, so a wrong status is
    // noted with EXPECT and the body is parsed all the same. Callers poll it, as a call may be
    // counted a little after its reply.
    auto reply = curl("GET", "/hm/api/usage");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  }
};

TEST_F(BridgeFallback, RateLimitedThenOverloadedIsAnsweredByTheThirdAsTheClientsOwn) {
  FakeUpstream fake;
  // The error type names a quota, yet the note expected below says "rate-limited": under a 429 the
  // status decides the wording. The retry-after of 2 seconds sets how long pchat is then left out.
  fake.answer("/v1/chat/completions", 429, R"({"error":{"message":"slow down","type":"insufficient_quota"}})",
              {{"retry-after", "2"}});
  fake.answer("/v1/messages", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  fake.answer("/v1beta/models/gm:generateContent", 200, kGeminiAnswer);
  store_chain(fake);
  hm_test::LogCapture log("server::web_server::api_bridge");
  // Opened before the call, so that the events of this call can be read from it once the reply is
  // in.
  auto listener = listen();

  auto reply = post("/hm/local-api/pchat/claude-anthropic/openai-chat/v1/messages", kToolCall, {key_header()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answer = Json::parse(reply.body);
  EXPECT_EQ(answer["type"], "message");
  // The client reads the model name it sent, "claude-x", although the answer came from a provider
  // that was asked for "gm".
  EXPECT_EQ(answer["model"], "claude-x");
  ASSERT_EQ(answer["content"].size(), 2u) << reply.body;
  EXPECT_EQ(answer["content"][1]["type"], "tool_use");
  EXPECT_EQ(answer["content"][1]["name"], "read");
  EXPECT_EQ(answer["content"][1]["input"], Json({{"path", "a.txt"}}));
  // The Gemini provider got the tool, and the model of its own profile.
  ASSERT_EQ(fake.seen("/v1beta/models/gm:generateContent").size(), 1u);
  // What the provider received, now in Gemini's own shape: the tool sits under
  // functionDeclarations and no longer in the client's flat list with an input_schema.
  const auto sent = Json::parse(fake.seen("/v1beta/models/gm:generateContent")[0].body);
  EXPECT_EQ(sent["tools"][0]["functionDeclarations"][0]["name"], "read");

  const std::string note = "rate-limited at pchat (pchat), overloaded at panth (panth), answered by pgem (pgem)";
  EXPECT_TRUE(hm_test::eventually([&] { return log.contains("API bridge call fell over: " + note); })) << log.text();
  // Looks through up to 12 events and stops at the first service-side one that carries the note.
  // The same sentence is expected in the log and in the recording, so both checks share one
  // string.
  bool noted = false;
  for (int i = 0; i < 12 && !noted; ++i) {
    const auto event = Json::parse(listener->next_message());
    noted = event["phase"] == "serviceSide" && event.dump().find(note) != std::string::npos;
  }
  EXPECT_TRUE(noted);

  // The rate-limited profile is left out for its Retry-After, then asked again.
  EXPECT_TRUE(FallOverPauses::shared().paused("pchat"));
  // The second call is made while pchat is still paused, so it goes past it. The count of one
  // request on the chat path two lines on is what shows this, since the reply itself looks like
  // the first one.
  reply = post("/hm/local-api/pchat/claude-anthropic/openai-chat/v1/messages", kToolCall, {key_header()});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(fake.seen("/v1/chat/completions").size(), 1u);
  // The pause lasts the 2 seconds of the retry-after header; the 10 seconds are only the bound of
  // the polling. Once it is over the third call asks pchat again, which brings its count to 2.
  EXPECT_TRUE(hm_test::eventually([] { return !FallOverPauses::shared().paused("pchat"); }, std::chrono::seconds(10)));
  reply = post("/hm/local-api/pchat/claude-anthropic/openai-chat/v1/messages", kToolCall, {key_header()});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(fake.seen("/v1/chat/completions").size(), 2u);

  // Three calls answered by the third profile, each as it counted them.
  Json totals;
  // Polled until all three calls are counted. `totals` is kept outside the lambda so that the
  // checks below read the very reply that satisfied the condition, and so that a timeout can print
  // the last one.
  EXPECT_TRUE(hm_test::eventually([&] {
    totals = usage_today();
    return totals["total"]["calls"] == 3;
  })) << totals.dump();
  // Three answers of 21 and 8 tokens make 63 in and 24 out. Were the 3 thought tokens added to the
  // output, the second figure would be 33.
  EXPECT_EQ(totals["total"]["input_tokens"], 3 * 21);
  EXPECT_EQ(totals["total"]["output_tokens"], 3 * 8);
  EXPECT_EQ(totals["total"]["fell_over"], 3);
  // One entry, pgem's: the attempts that failed at pchat and panth do not show up as profiles of
  // their own. That they happened is told by "fell_over" alone.
  ASSERT_EQ(totals["profiles"].size(), 1u);
  EXPECT_EQ(totals["profiles"][0]["profile"], "pgem");
  // The agent comes from the "claude-anthropic" part of the path, as the request body does not
  // name one.
  EXPECT_EQ(totals["agents"][0]["agent"], "claude");
}

TEST_F(BridgeFallback, TheCallersOwnFaultIsNotFallenOver) {
  FakeUpstream fake;
  // A 400 blames the request, and another provider would be sent the same one. The two later
  // profiles are given good answers, so their empty lists below show that the bridge chose not to
  // ask them, not that they failed.
  fake.answer("/v1/chat/completions", 400, R"({"error":{"message":"bad tool schema"}})");
  fake.answer("/v1/messages", 200, R"({"content":[],"usage":{"input_tokens":1,"output_tokens":1}})");
  fake.answer("/v1beta/models/gm:generateContent", 200, kGeminiAnswer);
  store_chain(fake);
  auto listener = listen();
  const auto reply = post("/hm/local-api/pchat/claude-anthropic/openai-chat/v1/messages", kToolCall, {key_header()});
  EXPECT_EQ(reply.status, 400) << reply.body;
  // The provider's own message has to reach the client, who is the one able to mend the request.
  EXPECT_NE(reply.body.find("bad tool schema"), std::string::npos);
  EXPECT_TRUE(fake.seen("/v1/messages").empty());
  EXPECT_TRUE(fake.seen("/v1beta/models/gm:generateContent").empty());
  bool said = false;
  for (int i = 0; i < 8 && !said; ++i)
    said = listener->next_message().find("not fallen over: HTTP 400 is the request's own fault") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST_F(BridgeFallback, AStreamThatBreaksAfterItsFirstByteIsNotAskedAgain) {
  hm_test::HttpServer broken;
  // Sends one complete chunk with the text "half", then stops in the middle of the JSON of the
  // second. No finish reason and no closing event is ever sent, so the bridge cannot take the end
  // of the connection for the end of the answer.
  broken.handle("/v1/chat/completions", [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n");
    c.send(
        "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[{"
        "\"index\":0,\"delta\":{\"content\":\"half\"},\"finish_reason\":null}]}\n\ndata: {\"choi");
  });
  FakeUpstream fake;
  fake.answer("/v1/messages", 200, R"({"content":[],"usage":{"input_tokens":1,"output_tokens":1}})");
  store("panth", "custom", "anthropic", fake.url());
  store("pchat", "custom", "openai-chat", broken.url(), [](schema::ProfileDef& p) { p.fallback_profiles = {"panth"}; });
  auto body = Json::parse(kToolCall);
  body["stream"] = true;
  const auto reply =
      post_stream("/hm/local-api/pchat/claude-anthropic/openai-chat/v1/messages", body.dump(), {key_header()});
  // The text before the break was already delivered. That is the reason panth may not be asked:
  // its answer would start over behind "half" in the same reply.
  EXPECT_NE(reply.body.find("half"), std::string::npos) << reply.body;
  // The client sees the stream fail rather than end.
  EXPECT_NE(reply.exit_code, 0) << reply.body;
  EXPECT_TRUE(fake.seen("/v1/messages").empty());
}

TEST_F(BridgeFallback, AnUnreachableProviderFallsOver) {
  // A port nothing listens on: refused before any byte.
  int closed_port = 0;
  {
    // Constructing the server takes a port, and leaving the block gives it up again. The number is
    // then one that was free a moment ago, which is better than a fixed one that some program
    // might be using.
    hm_test::HttpServer gone;
    closed_port = gone.port();
  }
  FakeUpstream fake;
  fake.answer("/v1/messages", 200,
              R"({"type":"message","role":"assistant","content":[{"type":"text","text":"here"}],)"
              R"("stop_reason":"end_turn","usage":{"input_tokens":4,"output_tokens":2}})");
  store("panth", "custom", "anthropic", fake.url());
  store("pchat", "custom", "openai-chat", "http://127.0.0.1:" + std::to_string(closed_port),
        [](schema::ProfileDef& p) { p.fallback_profiles = {"panth"}; });
  const auto reply = post("/hm/local-api/pchat/claude-anthropic/openai-chat/v1/messages", kToolCall, {key_header()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Json::parse(reply.body)["content"][0]["text"], "here");
  EXPECT_EQ(Json::parse(reply.body)["model"], "claude-x");
}

TEST_F(BridgeFallback, AProviderThatNeverBeginsItsAnswerIsLeftAfterTheLimit) {
  // Has to come before the call, as the limit is read from the settings. pchat has panth behind it
  // and so gets one second; panth is the last of the chain and has none behind it to hand over to.
  limit_attempts(1);
  SilentProvider silent("/v1/chat/completions");
  FakeUpstream fake;
  fake.answer("/v1/messages", 200,
              R"({"type":"message","role":"assistant","content":[{"type":"text","text":"here"}],)"
              R"("stop_reason":"end_turn","usage":{"input_tokens":4,"output_tokens":2}})");
  store("panth", "custom", "anthropic", fake.url());
  store("pchat", "custom", "openai-chat", silent.server.url(),
        [](schema::ProfileDef& p) { p.fallback_profiles = {"panth"}; });
  auto listener = listen();
  const auto reply = post("/hm/local-api/pchat/claude-anthropic/openai-chat/v1/messages", kToolCall, {key_header()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Json::parse(reply.body)["content"][0]["text"], "here");
  EXPECT_TRUE(recorded(*listener, "silent for 1 s at pchat (pchat), answered by panth (panth)"));
  // Its connection was closed, and the next call does not wait for it again.
  EXPECT_TRUE(hm_test::eventually([&] { return silent.closed.load(); }));
  EXPECT_TRUE(FallOverPauses::shared().paused("pchat"));
  // Were pchat still in the chain, this call would take another second and raise `asked` to 2. The
  // pause set by the silent attempt keeps it at 1.
  EXPECT_EQ(post("/hm/local-api/pchat/claude-anthropic/openai-chat/v1/messages", kToolCall, {key_header()}).status,
            200);
  EXPECT_EQ(silent.asked, 1);
}

TEST_F(BridgeFallback, AClientThatLeavesMidCallEndsEveryAttempt) {
  // The first provider is left by the limit, the second by the client.
  limit_attempts(1);
  SilentProvider first("/v1/chat/completions");
  SilentProvider second("/v1/messages");
  FakeUpstream third;
  third.answer("/v1beta/models/gm:generateContent", 200, kGeminiAnswer);
  store("panth", "custom", "anthropic", second.server.url());
  store("pgem", "gemini", "gemini", third.url(), [](schema::ProfileDef& p) { p.api_configs["gemini"].model = "gm"; });
  store("pchat", "custom", "openai-chat", first.server.url(), [](schema::ProfileDef& p) {
    p.fallback_profiles = {"panth", "pgem"};
  });
  auto listener = listen();
  // A bare socket is used because the test must hang up in the middle of the call, while the curl
  // helper returns once there is a reply.
  const int client = connect_and_send(
      port_,
      post_request(port_, "/hm/local-api/pchat/claude-anthropic/openai-chat/v1/messages", kToolCall, bridge_key()));
  ASSERT_GE(client, 0);
  // The client may leave only when panth has been asked; sooner, and it would still be pchat's
  // turn. It must also leave within the second that panth is given, as after that the bridge would
  // move on to pgem.
  EXPECT_TRUE(hm_test::eventually([&] { return second.asked == 1; }));
  ::close(client);

  EXPECT_TRUE(recorded(*listener, "the client left while panth (panth) was asked; no later profile was"));
  EXPECT_TRUE(hm_test::eventually([&] { return first.closed && second.closed; }));
  // Looks at the bridge's own side as well: besides both providers seeing their connection close,
  // the HTTP client must have no transfer left running for a client that is gone.
  EXPECT_TRUE(hm_test::eventually([&] { return running_->state()->http_client->counters().transfers_active == 0; }));
  EXPECT_TRUE(third.seen("/v1beta/models/gm:generateContent").empty());
}

// A provider's quota or overload error under a 2xx status, in the first piece
// of its answer as each format sends it, and what only looks like one.
TEST(FallOverInAnswer, EachFormatsQuotaAndOverloadErrorsAndNothingElse) {
  using server::web_server::api_bridge::fall_over_in_answer;
  const std::string overloaded = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  const std::string quota = R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota",)"
                            R"("code":"insufficient_quota"}})";
  const std::string exhausted =
      R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})";
  // One answer's first piece and the verdict on it. An empty `reason` means the piece is to be
  // taken as an answer; an empty `pause_seconds` means the error calls for another profile but
  // names no time to leave this one out.
  struct Case {
    const char* what;
    std::string start;
    std::optional<std::string> reason;
    std::optional<int> pause_seconds;
  };
  // The errors come first, whole and as each format streams them, then their lookalikes. What
  // counts is the error's type, code or status in the first event: the same name inside a message
  // or a content text does not. One array around an error is read, as Gemini streams that way,
  // while 30000 nested ones must be turned down without harm.
  const Case cases[] = {
      {"Anthropic, whole", overloaded, "overloaded", std::nullopt},
      {"Anthropic, its stream's error event", "event: error\ndata: " + overloaded + "\n\n", "overloaded", std::nullopt},
      {"a comment before the first event", ": keep-alive\n\nevent: error\ndata: " + overloaded + "\n\n", "overloaded",
       std::nullopt},
      {"OpenAI chat, whole", quota, "out of quota", 60},
      {"OpenAI chat, streamed", "data: " + quota + "\n\n", "out of quota", 60},
      {"OpenAI Responses, the stream's error event",
       "event: error\ndata: {\"type\":\"error\",\"code\":\"insufficient_quota\",\"message\":\"quota\"}\n\n",
       "out of quota", 60},
      {"OpenAI Responses, a failed response",
       "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"status\":\"failed\","
       "\"error\":{\"code\":\"insufficient_quota\",\"message\":\"quota\"}}}\n\n",
       "out of quota", 60},
      {"Gemini, whole", exhausted, "rate-limited", 60},
      {"Gemini, server-sent events with CRLF", "data: " + exhausted + "\r\n\r\n", "rate-limited", 60},
      {"Gemini, a stream as one array", "[" + exhausted + "]", "rate-limited", 60},
      {"an event cut at the end of what was read", "data: " + overloaded, "overloaded", std::nullopt},
      {"an answer that quotes a name",
       R"({"type":"message","content":[{"type":"text","text":"overloaded_error means busy"}]})", std::nullopt,
       std::nullopt},
      {"an error after the stream's first event",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\nevent: error\ndata: " + overloaded +
           "\n\n",
       std::nullopt, std::nullopt},
      {"the request's own fault",
       R"({"type":"error","error":{"type":"invalid_request_error","message":"not overloaded_error"}})", std::nullopt,
       std::nullopt},
      {"a name in the message alone", R"({"error":{"type":"server_error","message":"said insufficient_quota"}})",
       std::nullopt, std::nullopt},
      {"a body that does not read", R"({"error":{"type":"overloaded_error")", std::nullopt, std::nullopt},
      {"nothing", "", std::nullopt, std::nullopt},
      {"arrays nested far", std::string(30000, '[') + overloaded + std::string(30000, ']'), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = fall_over_in_answer(c.start);
    EXPECT_EQ(found ? std::optional(found->text) : std::nullopt, c.reason) << c.what;
    // The pause is compared only where a verdict was both found and expected. A wrong verdict has
    // already failed above, and without one there is nothing to dereference.
    if (found && c.reason) {
      EXPECT_EQ(found->pause ? std::optional(static_cast<int>(found->pause->count())) : std::nullopt, c.pause_seconds)
          << c.what;
    }
  }
}

// A first profile of each format that answers 200 with its provider's error
// is left for the next one, passed through or translated, whole or streamed;
// one whose 200 only quotes such a name is the answer, every byte of it.
TEST_F(BridgeFallback, AnErrorUnderA200IsFallenOverAndAnAnswerUnderOneIsHandedOnWhole) {
  // The text "here" occurs in no first profile's body below, so finding it in the reply shows that
  // pnext answered.
  const std::string answered = R"({"type":"message","role":"assistant","content":[{"type":"text","text":"here"}],)"
                               R"("stop_reason":"end_turn","usage":{"input_tokens":4,"output_tokens":2}})";
  const std::string sse = "text/event-stream";
  struct Case {
    // Used three times: as the API type of the stored profile, to choose its provider, and as the
    // upstream part of the route. The client's side stays Anthropic's format, so an "anthropic"
    // case is passed through and the others are translated.
    const char* kind;
    const char* path;
    std::string content_type;
    std::string body;
    bool stream;
    std::optional<std::string> note;  // none: the first profile answers
  };
  const Case cases[] = {
      {"anthropic", "/v1/messages", sse,
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}"
       "\n\n",
       true, "overloaded at pfirst (pfirst), answered by pnext (pnext)"},
      {"openai-chat", "/v1/chat/completions", "application/json",
       R"({"error":{"message":"quota","type":"insufficient_quota","code":"insufficient_quota"}})", false,
       "out of quota at pfirst (pfirst), answered by pnext (pnext)"},
      {"openai-responses", "/v1/responses", sse,
       "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"status\":\"failed\","
       "\"error\":{\"code\":\"insufficient_quota\",\"message\":\"quota\"}}}\n\n",
       true, "out of quota at pfirst (pfirst), answered by pnext (pnext)"},
      {"gemini", "/v1beta/models/gm:generateContent", "application/json",
       R"({"error":{"code":429,"message":"exhausted","status":"RESOURCE_EXHAUSTED"}})", false,
       "rate-limited at pfirst (pfirst), answered by pnext (pnext)"},
      {"anthropic", "/v1/messages", sse,
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"type\":\"message\","
       "\"role\":\"assistant\",\"model\":\"claude-x\",\"content\":[],\"usage\":{\"input_tokens\":3,"
       "\"output_tokens\":0}}}\n\nevent: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
       "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\nevent: content_block_delta\ndata: {\"type\":"
       "\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"overloaded_error is "
       "fine\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       true, std::nullopt},
      // More than is read to judge it before its first event: handed on whole.
      {"anthropic", "/v1/messages", sse,
       ": " + std::string(100 * 1024, 'x') +
           "\n\nevent: error\ndata: {\"type\":\"error\",\"error\":{\"type\":"
           "\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.note ? "" : ", answered"));
    // Every case reuses the name "pfirst". The 60-second pause a quota error leaves behind would
    // otherwise have the next case skip the profile it wants to test.
    FallOverPauses::shared().clear();
    FakeUpstream first;
    first.answer(c.path, 200, c.body, {{"content-type", c.content_type}});
    // Gemini's model is in its path: the profile's own, or the client's where it maps none.
    if (std::string(c.kind) == "gemini")
      first.answer("/v1beta/models/claude-x:generateContent", 200, c.body, {{"content-type", c.content_type}});
    FakeUpstream next;
    next.answer("/v1/messages", 200, answered);
    store("pnext", "custom", "anthropic", next.url());
    store("pfirst", hm_test::provider_for(c.kind), c.kind, first.url(), [&](schema::ProfileDef& p) {
      if (std::string(c.kind) == "gemini") p.api_configs["gemini"].model = "gm";
      p.fallback_profiles = {"pnext"};
    });
    hm_test::LogCapture log("server::web_server::api_bridge");
    auto body = Json::parse(kToolCall);
    body["stream"] = c.stream;
    const std::string target = std::string("/hm/local-api/pfirst/claude-anthropic/") + c.kind + "/v1/messages";
    std::string got;
    if (c.stream) {
      const auto reply = post_stream(target, body.dump(), {key_header()});
      EXPECT_EQ(reply.exit_code, 0) << reply.body;
      got = reply.body;
    } else {
      const auto reply = post(target, body.dump(), {key_header()});
      EXPECT_EQ(reply.status, 200) << reply.body;
      got = reply.body;
    }
    // Holds for both outcomes: a profile judged by its first piece is asked once, and an answer
    // that was read for judging is not fetched a second time.
    EXPECT_EQ(first.seen().size(), 1u);
    if (!c.note) {
      // An exact comparison is possible because both cases without a note go from Anthropic's
      // format to the same format. It would show any byte lost or sent twice when the piece read
      // for judging is put back in front of the rest.
      EXPECT_EQ(got, c.body);
      EXPECT_TRUE(next.seen().empty());
      continue;
    }
    EXPECT_NE(got.find("here"), std::string::npos) << got;
    EXPECT_EQ(next.seen("/v1/messages").size(), 1u);
    EXPECT_TRUE(hm_test::eventually([&] { return log.contains("API bridge call fell over: " + *c.note); }))
        << log.text();
  }
}

// A variable of a running process's environment.
std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
  // On Linux this file holds the environment the process was started with, as NAME=value entries
  // separated by zero bytes.
  const auto text = hm_test::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < text.size()) {
    // find gives npos when no zero byte follows, and min turns that into the end of the text, so a
    // last entry without its terminator is still read. `at` then moves past the end and the loop
    // stops.
    const auto end = std::min(text.find('\0', at), text.size());
    const std::string_view pair(text.data() + at, end - at);
    // The "=" is part of the match so that a longer name beginning with the same letters is not
    // taken for this one. The view points into `text`, hence the copy on return.
    if (pair.starts_with(name + "=")) return std::string(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

// The fixture for a call made during a chat's turn. Its start_options puts scripted agents in
// place of real ones, and the prompt's text tells the agent what to do, so a test can hold a turn
// open for as long as it needs.
class FallOverChat : public BridgeRoutes {
 protected:
  void SetUp() override {
    if (auto missing = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *missing;
    FallOverPauses::shared().clear();
    BridgeRoutes::SetUp();
    // A skip inside the base's SetUp returns from that function alone, so it has to be asked about
    // here before going on.
    if (IsSkipped()) return;
    hm_test::write_file(data() / "settings.json", R"({"api_bridge":{"retry_429":{"enabled":false}}})");
    common::config::reload();
  }
  void TearDown() override {
    FallOverPauses::shared().clear();
    BridgeRoutes::TearDown();
  }
  server::StartOptions start_options() override {
    std::filesystem::create_directories(agents_dir());
    // With --steps-from-prompt the message a test sends is itself the script, such as "wait-file:"
    // with a path. The directory is made first, as the agents are given it to work in.
    agents.emplace(supervisor_, agents_dir(), std::vector<std::string>{"--steps-from-prompt", "--prompt=chunk:Hi"});
    server::StartOptions options;
    options.thread_agent_starter = agents->starter();
    return options;
  }
  std::filesystem::path agents_dir() const { return home() / "agents"; }
  bool prompted() const {
    // No agent may have started yet, and record(0) is about the first one, so the count is checked
    // before it.
    if (agents->starts() == 0) return false;
    for (const auto& line : agents->record(0))
      if (line.contains("received") && line["received"].value("method", "") == "session/prompt") return true;
    return false;
  }

  // Empty until start_options fills it. prompted() and the test dereference it without a check, so
  // they may run only after SetUp has come through.
  std::optional<hm_test::ScriptedAgents> agents;
};

TEST_F(FallOverChat, TheChatOfTheTurnSaysWhichProfileAnsweredAndWhy) {
  FakeUpstream fake;
  fake.answer("/v1/messages", 429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
  fake.answer("/v1/chat/completions", 200,
              R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
              R"("message":{"role":"assistant","content":"here"},"finish_reason":"stop"}],)"
              R"("usage":{"prompt_tokens":4,"completion_tokens":2}})");
  store("pnext", "custom", "openai-chat", fake.url());
  // The label makes the notice read "Work (pwork)", while pnext has none and is shown by its id
  // twice. The model is the one the call below sends.
  store("pwork", "custom", "anthropic", fake.url(), [](schema::ProfileDef& p) {
    p.label = "Work";
    p.credentials["api_key"] = "sk-test";
    p.api_configs["anthropic"].model = "claude-x";
    p.fallback_profiles = {"pnext"};
  });

  // Claude Code's turn on the profile, held open until the test lets it end.
  hm_test::WsPeer chat(port_, with_token("/hm/ws/chat?chat_id=fell-over"));
  ASSERT_EQ(hm_test::chat_frame(chat).value("kind", ""), "config");
  // The agent's turn waits for this file to exist. Writing it at the end is what lets the turn
  // finish.
  const auto release = agents_dir() / "release";
  chat.send(
      Json{{"type", "message"}, {"text", "wait-file:" + release.string()}, {"agent", "claude"}, {"profileId", "pwork"}}
          .dump());
  // The call below has to fall inside a running turn, so the test waits until the agent's record
  // shows a session/prompt.
  ASSERT_TRUE(hm_test::eventually([&] { return prompted(); }, std::chrono::seconds(30)));

  // The agent's calls name its thread's workspace, as a thread's launch gives it.
  const auto pid = agents->pid(0);
  ASSERT_TRUE(pid);
  const auto workspace = environment_value(*pid, "HOLLOWMERE_WORKSPACE_ID");
  ASSERT_TRUE(workspace);
  const std::string call = R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";
  // The part after "~" names the workspace. Together with the agent and the profile it is how the
  // bridge finds the turn, and so the chat, that this call belongs to.
  const auto reply =
      post("/hm/local-api/pwork/claude-anthropic~" + *workspace + "/anthropic/v1/messages", call, {key_header()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string said = "Provider Work (pwork) is rate-limited; this turn was answered by pnext (pnext).";
  const auto frames =
      hm_test::chat_frames_until(chat, [&](const Json& f) { return f.dump().find(said) != std::string::npos; });
  EXPECT_NE(frames.back().dump().find(said), std::string::npos) << frames.back().dump();

  // Another agent's call on the profile is no turn of this chat's, nor is a
  // call of the same agent in another workspace.
  for (const char* scope : {"codex-anthropic", "claude-anthropic~ws_ffffffffffffffffffffffffffffffff"}) {
    // The first call left pwork paused. Clearing that has the provider asked and rate-limited
    // again, so both of these calls fall over just as the first did and only their scope differs.
    FallOverPauses::shared().clear();
    EXPECT_EQ(post(std::string("/hm/local-api/pwork/") + scope + "/anthropic/v1/messages", call, {key_header()}).status,
              200);
  }
  hm_test::write_file(release, "");
  // Reads on from behind the notice already found up to the end of the turn. A notice wrongly sent
  // for either foreign call would be among these frames.
  const auto rest = hm_test::chat_frames_until(
      chat, [](const Json& f) { return f.value("kind", "") == "turn_status" && !f["active"].get<bool>(); });
  for (const auto& frame : rest) EXPECT_EQ(frame.dump().find("this turn was answered by"), std::string::npos);
}

}  // namespace

}  // namespace bridge_test
