// What the bridge counts on the running service: calls of two agents over
// three profiles, in every pair of a client's and a provider's format,
// whole and streamed, summed by GET /hm/api/usage. The providers are
// loopback stand-ins (their clouds cannot run here), each reporting its own
// counts in its own usage fields.

#include "tests/server/api_bridge/bridge_fixture.hpp"

#include "server/usage/log.hpp"

#include <gtest/gtest.h>

namespace bridge_test {
namespace {

struct Counts {
  int input;
  int output;
};
// The six numbers all differ, so swapping input with output, or one provider with another, changes
// a sum. One call to each provider comes to 41 in (11 + 13 + 17) and 15 out (3 + 5 + 7).
constexpr Counts kChat{11, 3};
constexpr Counts kAnthropic{13, 5};
constexpr Counts kGemini{17, 7};

// The blank line ends the event. Without it a reader would join this data to the next event's.
std::string sse(const Json& data) { return "data: " + data.dump() + "\n\n"; }

// The event's name is taken from the data's own type field, so the two cannot disagree. Data
// without a string there throws.
std::string event(const Json& data) { return "event: " + data["type"].get<std::string>() + "\n" + sse(data); }

// A request that leaves the field out counts as whole, which is how the whole calls below are
// sent.
bool asks_stream(const hm_test::SeenRequest& seen) {
  return Json::parse(seen.body, nullptr, false).value("stream", false);
}

// The cached and reasoning tokens are parts of the input and output already given, not additions:
// the totals below still expect 11 in and 3 out for each such answer.
FakeAnswer chat_answer(bool stream) {
  // 4 of its input read from its cache, 2 of its output spent on reasoning.
  const Json usage = {{"prompt_tokens", kChat.input},
                      {"completion_tokens", kChat.output},
                      {"prompt_tokens_details", {{"cached_tokens", 4}}},
                      {"completion_tokens_details", {{"reasoning_tokens", 2}}}};
  if (!stream)
    return FakeAnswer{200,
                      {},
                      Json({{"id", "c1"},
                            {"object", "chat.completion"},
                            {"created", 1},
                            {"model", "m"},
                            {"choices", Json::array({{{"index", 0},
                                                      {"message", {{"role", "assistant"}, {"content", "ok"}}},
                                                      {"finish_reason", "stop"}}})},
                            {"usage", usage}})
                          .dump()};
  // The fields shared by the three chunks. Each chunk is a copy that adds its own choices, so all
  // carry the same id and model.
  const Json head = {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"}};
  Json text = head;
  text["choices"] = Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "ok"}}}}});
  Json stop = head;
  stop["choices"] = Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}});
  // The usage comes in a chunk of its own, with no choices, after the one that carries the finish
  // reason. A reader that stopped at the finish reason would count nothing for the stream.
  Json counted = head;
  counted["choices"] = Json::array();
  counted["usage"] = usage;
  return FakeAnswer{
      200, {{"content-type", "text/event-stream"}}, sse(text) + sse(stop) + sse(counted) + "data: [DONE]\n\n"};
}

// Takes the request itself because whole and streamed calls share one path in this format, and the
// body alone tells them apart.
FakeAnswer anthropic_answer(const hm_test::SeenRequest& seen) {
  const bool stream = Json::parse(seen.body, nullptr, false).value("stream", false);
  Json message = {{"id", "msg_1"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "m"},
                  {"content", Json::array({{{"type", "text"}, {"text", "ok"}}})},
                  {"stop_reason", "end_turn"},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", kAnthropic.input}, {"output_tokens", kAnthropic.output}}}};
  if (!stream) return FakeAnswer{200, {}, message.dump()};
  // The opening event carries the message as it stands before any text: empty content, no stop
  // reason yet. The content block events that follow fill it in.
  Json start = message;
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  // Input is reported only here, while the output of 1 is provisional and message_delta later
  // gives 5. The expected count is 5: adding the two would give 6, and keeping the first would
  // give 1. A reader therefore needs both events to reach 13 in and 5 out.
  start["usage"] = {{"input_tokens", kAnthropic.input}, {"output_tokens", 1}};
  const std::string body =
      event({{"type", "message_start"}, {"message", start}}) +
      event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
      event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "ok"}}}}) +
      event({{"type", "content_block_stop"}, {"index", 0}}) +
      event({{"type", "message_delta"},
             {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
             {"usage", {{"output_tokens", kAnthropic.output}}}}) +
      event({{"type", "message_stop"}});
  return FakeAnswer{200, {{"content-type", "text/event-stream"}}, body};
}

// The caller passes the flag, since in this format the path says whether to stream. The stream is
// a single event holding the same object as the whole answer, so both forms report the same usage.
FakeAnswer gemini_answer(bool stream) {
  const Json answer = {
      {"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({{{"text", "ok"}}})}}},
                                   {"finishReason", "STOP"}}})},
      {"usageMetadata",
       {{"promptTokenCount", kGemini.input}, {"candidatesTokenCount", kGemini.output}, {"thoughtsTokenCount", 1}}}};
  if (!stream) return FakeAnswer{200, {}, answer.dump()};
  return FakeAnswer{200, {{"content-type", "text/event-stream"}}, sse(answer)};
}

// One row of the client table: where a format sends its calls, and the least body it accepts.
struct Client {
  std::string kind;  // the client's own format, as a route scope names it
  std::string whole_tail;
  std::string stream_tail;
  Json body;
  // True where streaming is asked for by a field in the body. False for Gemini, where the stream
  // tail asks for it and the body stays the same.
  bool stream_in_body;
};

using BridgeUsage = BridgeRoutes;

// Four client formats over three profiles, each whole and streamed, make 24 calls. Each profile
// gets 8 of them and each agent 12.
TEST_F(BridgeUsage, TheRoutesTotalsAreTheSumOfWhatTheProvidersCounted) {
  FakeUpstream fake;
  fake.on("/v1/chat/completions",
          [](const hm_test::SeenRequest& seen, std::size_t) { return chat_answer(asks_stream(seen)); });
  fake.on("/v1/messages", [](const hm_test::SeenRequest& seen, std::size_t) { return anthropic_answer(seen); });
  fake.on("/v1beta/models/m:generateContent",
          [](const hm_test::SeenRequest&, std::size_t) { return gemini_answer(false); });
  fake.on("/v1beta/models/m:streamGenerateContent",
          [](const hm_test::SeenRequest&, std::size_t) { return gemini_answer(true); });
  // Each profile is stored with the one format its provider speaks. The profiles table below
  // repeats these pairs, because a call's path names both the profile and that format, so the two
  // lists must agree.
  store("pc", "custom", "openai-chat", fake.url());
  store("pa", "custom", "anthropic", fake.url());
  store("pg", "gemini", "gemini", fake.url());

  const Json chat_messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
  const std::vector<Client> clients = {
      {"openai-chat",
       "v1/chat/completions",
       "v1/chat/completions",
       {{"model", "m"}, {"messages", chat_messages}},
       true},
      {"openai-responses", "v1/responses", "v1/responses", {{"model", "m"}, {"input", "hi"}}, true},
      {"anthropic",
       "v1/messages",
       "v1/messages",
       {{"model", "m"}, {"max_tokens", 16}, {"messages", chat_messages}},
       true},
      {"gemini",
       "v1beta/models/m:generateContent",
       "v1beta/models/m:streamGenerateContent?alt=sse",
       {{"contents", Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", "hi"}}})}}})}},
       false},
  };
  const std::vector<std::pair<std::string, std::string>> profiles = {
      {"pc", "openai-chat"}, {"pa", "anthropic"}, {"pg", "gemini"}};
  // Calls are counted as they are made, so the expected numbers follow the tables when a client or
  // a profile is added.
  int calls = 0;
  std::map<std::string, int> agent_calls;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    const auto& client = clients[c];
    // Two agents: the first two formats are one agent's, the others another's.
    const std::string agent = c < 2 ? "claude" : "gemini";
    for (const auto& [profile, kind] : profiles) {
      for (bool stream : {false, true}) {
        Json body = client.body;
        // The field is set only for a stream. A whole call sends the body as the table gives it.
        if (stream && client.stream_in_body) body["stream"] = true;
        // The path reads profile, agent and client format, provider format, then the client's own
        // tail. For example, the second client on the Anthropic profile posts to
        // /hm/local-api/pa/claude-openai-responses/anthropic/v1/responses.
        const std::string target = "/hm/local-api/" + profile + "/" + agent + "-" + client.kind + "/" + kind + "/" +
                                   (stream ? client.stream_tail : client.whole_tail);
        // Names the pair in a failure message, since 24 calls share these few checks.
        const std::string where = client.kind + " on " + kind + (stream ? " streamed" : " whole");
        if (stream) {
          const auto reply = post_stream(target, body.dump(), {key_header()});
          EXPECT_EQ(reply.exit_code, 0) << where;
          // A streamed reply is checked by its head text, and by the exit code, which covers the
          // transfer as a whole.
          EXPECT_NE(reply.head.find(" 200"), std::string::npos) << where << ": " << reply.head << reply.body;
        } else {
          const auto reply = post(target, body.dump(), {key_header()});
          EXPECT_EQ(reply.status, 200) << where << ": " << reply.body;
        }
        ++calls;
        ++agent_calls[agent];
      }
    }
  }
  // Declared outside the lambda so that the last totals read can be printed if the count is never
  // reached, and so that the checks below can use them.
  Json totals;
  // Polled, so the test does not rely on a call being counted by the time its reply has ended. The
  // comparison is exact: a call counted twice would fail here too.
  EXPECT_TRUE(hm_test::eventually([&] {
    const auto reply = curl("GET", "/hm/api/usage");
    if (reply.status != 200) return false;
    totals = Json::parse(reply.body);
    return totals["total"]["calls"] == calls;
  })) << totals.dump();
  // The calls each profile received: 4 formats, whole and streamed, make 8. The totals are then 8
  // * 41 = 328 in and 8 * 15 = 120 out.
  const int per_profile = static_cast<int>(clients.size()) * 2;
  EXPECT_EQ(totals["total"]["input_tokens"], per_profile * (kChat.input + kAnthropic.input + kGemini.input));
  EXPECT_EQ(totals["total"]["output_tokens"], per_profile * (kChat.output + kAnthropic.output + kGemini.output));
  // Only the chat answers report cached tokens, so 8 * 4 = 32.
  EXPECT_EQ(totals["total"]["cached_tokens"], per_profile * 4);
  // Chat answers give 2 and Gemini answers 1, while the Anthropic ones report none: 8 * 3 = 24.
  EXPECT_EQ(totals["total"]["reasoning_tokens"], per_profile * (2 + 1));
  EXPECT_EQ(totals["total"]["fell_over"], 0);
  // Rows are looked up by name, so their order in the reply does not matter. A missing row reads
  // as null and fails its comparison instead of ending the test.
  std::map<std::string, Json> by_profile;
  for (const auto& row : totals["profiles"]) by_profile[row["profile"]] = row;
  // Rows are checked one by one because a right total could hide calls booked to the wrong
  // profile. The three values are 88, 40 and 136.
  EXPECT_EQ(by_profile["pc"]["input_tokens"], per_profile * kChat.input);
  EXPECT_EQ(by_profile["pa"]["output_tokens"], per_profile * kAnthropic.output);
  EXPECT_EQ(by_profile["pg"]["input_tokens"], per_profile * kGemini.input);
  std::map<std::string, Json> by_agent;
  for (const auto& row : totals["agents"]) by_agent[row["agent"]] = row;
  EXPECT_EQ(by_agent["claude"]["calls"], agent_calls["claude"]);
  EXPECT_EQ(by_agent["gemini"]["calls"], agent_calls["gemini"]);
  // Stops the test here if there is no row, since the next line reads the first one.
  ASSERT_EQ(totals["days"].size(), 1u);
  EXPECT_EQ(totals["days"][0]["calls"], calls);

  // A range the route cannot take is refused with what is wrong.
  const auto refused = curl("GET", "/hm/api/usage?from=2020-01-01&to=2026-01-01");
  // The two dates lie 2192 days apart, well over the limit named in the message.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "a usage range covers at most 366 days");
}

// Answers the bridge repairs on their way, or reads whole where a stream was
// asked for, are counted as the provider counted them too.
TEST_F(BridgeUsage, RepairedAnswersAndWholeAnswersToAStreamAreCounted) {
  // Kimi's Anthropic endpoint, whose answers the bridge repairs though the
  // client speaks its format: 5 in, 9 out, streamed or whole.
  const Json kimi = {{"id", "msg_k"},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", "kimi-for-coding"},
                     {"content", Json::array({{{"type", "text"}, {"text", "ok"}}})},
                     {"stop_reason", "end_turn"},
                     {"stop_sequence", nullptr},
                     {"usage", {{"input_tokens", 5}, {"output_tokens", 9}}}};
  FakeUpstream kimi_fake;
  kimi_fake.on("/v1/messages", [&](const hm_test::SeenRequest& seen, std::size_t) {
    if (!asks_stream(seen)) return FakeAnswer{200, {}, kimi.dump()};
    Json start = kimi;
    start["content"] = Json::array();
    // A provisional count again: the closing message_delta reports 9, and 9 is what must be
    // counted.
    start["usage"]["output_tokens"] = 1;
    return FakeAnswer{200,
                      {{"content-type", "text/event-stream"}},
                      event({{"type", "message_start"}, {"message", start}}) +
                          event({{"type", "message_delta"},
                                 {"delta", {{"stop_reason", "end_turn"}}},
                                 {"usage", {{"output_tokens", 9}}}}) +
                          event({{"type", "message_stop"}})};
  });
  // Built and stored in two steps, because the endpoint id has to be set on the profile before it
  // is stored.
  auto profile = hm_test::bridge_profile("pk", "moonshot", "anthropic", kimi_fake.url());
  profile.api_configs["anthropic"].endpoint_id = "kimi-coding";
  hm_test::store_profile(profile);
  // A chat server that answers a stream with one whole body.
  FakeUpstream whole_fake;
  // The request is not looked at, so a call that asks for a stream still gets one JSON body.
  whole_fake.on("/v1/chat/completions", [](const hm_test::SeenRequest&, std::size_t) {
    auto answer = chat_answer(false);
    // Marks the body as plain JSON; chat_answer leaves the headers empty for a whole answer.
    answer.headers = {{"content-type", "application/json"}};
    return answer;
  });
  store("pw", "custom", "openai-chat", whole_fake.url());

  const std::string anthropic_body = R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
  // A call to make, and the counts its provider reports for it.
  struct Case {
    std::string target;
    std::string body;
    bool stream;
    Counts counted;
  };
  // The first two cases cover the repaired answers, streamed and whole. The last two ask for a
  // stream and get a whole body, once with client and provider sharing a format and once with the
  // answer translated.
  const Case cases[] = {
      {"/hm/local-api/pk/claude-anthropic/anthropic/v1/messages", anthropic_body, true, {5, 9}},
      {"/hm/local-api/pk/claude-anthropic/anthropic/v1/messages", anthropic_body, false, {5, 9}},
      {"/hm/local-api/pw/codex-openai-chat/openai-chat/v1/chat/completions",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", true, kChat},
      {"/hm/local-api/pw/claude-anthropic/openai-chat/v1/messages", anthropic_body, true, kChat},
  };
  // Summed from the cases as they run: 5 + 5 + 11 + 11 = 32 in and 9 + 9 + 3 + 3 = 24 out.
  int input = 0;
  int output = 0;
  for (const auto& c : cases) {
    // Parsed afresh for each case, as several share one body text and only some add the stream
    // field.
    auto body = Json::parse(c.body);
    if (c.stream) {
      body["stream"] = true;
      // The client must still see a finished stream with status 200, even where the provider sent
      // one whole body.
      const auto reply = post_stream(c.target, body.dump(), {key_header()});
      EXPECT_EQ(reply.exit_code, 0) << c.target;
      EXPECT_NE(reply.head.find(" 200"), std::string::npos) << c.target << ": " << reply.head << reply.body;
    } else {
      EXPECT_EQ(post(c.target, body.dump(), {key_header()}).status, 200) << c.target;
    }
    input += c.counted.input;
    output += c.counted.output;
  }
  Json totals;
  EXPECT_TRUE(hm_test::eventually([&] {
    const auto reply = curl("GET", "/hm/api/usage");
    if (reply.status != 200) return false;
    totals = Json::parse(reply.body);
    return totals["total"]["calls"] == static_cast<int>(std::size(cases));
  })) << totals.dump();
  EXPECT_EQ(totals["total"]["input_tokens"], input) << totals.dump();
  EXPECT_EQ(totals["total"]["output_tokens"], output) << totals.dump();
}

// A thread's agent names its workspace in its route's scope; the entry keeps
// it, and the scope is read without it. A mark with no id after it is no
// scope the bridge takes.
TEST_F(BridgeUsage, ACallNamingItsWorkspaceIsCountedUnderIt) {
  FakeUpstream fake;
  fake.on("/v1/chat/completions",
          [](const hm_test::SeenRequest& seen, std::size_t) { return chat_answer(asks_stream(seen)); });
  store("pw", "custom", "openai-chat", fake.url());
  const std::string body = R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
  // The id follows a tilde after the client's format, giving a scope of claude-anthropic~ws_ and
  // so on.
  const std::string workspace = "ws_0123456789abcdef0123456789abcdef";
  EXPECT_EQ(
      post("/hm/local-api/pw/claude-anthropic~" + workspace + "/openai-chat/v1/messages", body, {key_header()}).status,
      200);
  // The same call without a workspace, so the two entries can be compared.
  EXPECT_EQ(post("/hm/local-api/pw/claude-anthropic/openai-chat/v1/messages", body, {key_header()}).status, 200);
  EXPECT_EQ(post("/hm/local-api/pw/claude-anthropic~/openai-chat/v1/messages", body, {key_header()}).status, 400);
  // Listing models through a scope with a workspace must work as well. The body is thrown away and
  // only the status code printed. The request adds no usage entry, as the count below shows.
  const auto models = hm_test::run({curl_, "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", key_header(),
                                    url("/hm/local-api/pw/claude-anthropic~" + workspace + "/openai-chat/v1/models")});
  EXPECT_EQ(models.out, "200");

  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The window runs from a day before now to a day after, so entries written just after the clock
  // was read still fall inside it.
  const auto until = static_cast<std::uint64_t>(now_ms) + 24 * 3600 * 1000;
  std::vector<server::usage::UsageEntry> entries;
  EXPECT_TRUE(hm_test::eventually([&] {
    // Reads the stored entries themselves rather than the route's sums, to see the workspace kept
    // with each call.
    entries = server::usage::read_entries(data() / "usage", until - 2 * 24 * 3600 * 1000, until).entries;
    // Two, for the two accepted posts: neither the refused scope nor the model list leaves an
    // entry.
    return entries.size() == 2;
  }));
  // Checked again because the polling check above does not stop the test, and the lines below
  // index both entries.
  ASSERT_EQ(entries.size(), 2u);
  // Entries come back in the order of the calls, so the one with the workspace is first.
  EXPECT_EQ(entries[0].workspace, workspace);
  // The agent is the same in both entries: the workspace does not leak into its name.
  EXPECT_EQ(entries[0].agent, "claude");
  // A call that names no workspace has none at all, not an empty string.
  EXPECT_EQ(entries[1].workspace, std::nullopt);
  EXPECT_EQ(entries[1].agent, "claude");
}

}  // namespace

}  // namespace bridge_test
