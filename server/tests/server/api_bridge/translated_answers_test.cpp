// Answers of a provider of another format than the client's, turned into the
// client's own: whole answers, event streams, Google's Code Assist answers,
// and the model lists the bridge answers itself. The providers are loopback
// stand-ins (their clouds cannot run here); the clients are curl and the
// official SDKs.

#include "server/web_server/api_bridge/sse_frames.hpp"

#include "common/config/store.hpp"
#include "support/temp_home.hpp"
#include "tests/server/api_bridge/bridge_fixture.hpp"
#include "tests/server/api_bridge/real_providers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace bridge_test {
namespace {

using server::web_server::api_bridge::sse_data;
using server::web_server::api_bridge::SseEventSplitter;

// The data of every event the pieces make, "<none>" for an event without.
std::vector<std::string> events_of(const std::vector<std::string>& pieces, std::size_t* left = nullptr) {
  // One splitter takes all the pieces, so an event begun in one piece can end in a later one. It
  // is drained after each piece, as a reader of a live stream would do.
  SseEventSplitter splitter;
  std::vector<std::string> out;
  for (const auto& piece : pieces) {
    splitter.append(piece);
    while (auto event = splitter.next()) out.push_back(sse_data(*event).value_or("<none>"));
  }
  // What is left after the last event, in bytes: "data: b\n" without its blank line leaves 8.
  if (left) *left = splitter.pending();
  return out;
}

// Runs each stream whole, cut in two at each inner position, and byte by byte; all three must give
// the same events, since a network read can end anywhere, even inside a CRLF or a multi-byte
// character.
TEST(SseEvents, FramingWholeAndSplitAtEveryByte) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> data;
    std::size_t left = 0;
  };
  // The expected data shows the rules: all blanks after the colon go, several data lines are
  // joined by a line feed, field names are case-sensitive ("Data:" is no data), and a blank line
  // may be LF or CRLF, even mixed. A lone carriage return ends nothing and stays in the data.
  const Case cases[] = {
      {"no blank after the colon", "data:{\"a\":1}\n\n", {"{\"a\":1}"}},
      {"one blank", "data: {\"a\":1}\n\n", {"{\"a\":1}"}},
      {"several blanks", "data:   {\"a\":1}\n\n", {"{\"a\":1}"}},
      {"two data lines joined", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}"}},
      {"other fields and comments", "Data: x\nevent: e\nid: 3\nretry: 5\n: keep-alive\n\n", {"<none>"}},
      {"event names play no part", "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n", {"1", "2"}},
      {"CRLF framing", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"CRLF blank line then LF blank line", "data: a\r\n\r\ndata: b\n\n", {"a", "b"}},
      {"a blank line of one of each", "data: a\r\n\ndata: b\n\r\ndata: c\n\n", {"a", "b", "c"}},
      {"bare carriage returns end nothing", "data: a\r\rdata: b\n\n", {"a\r\rdata: b"}},
      {"multi-byte text",
       "data: {\"t\":\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"}\n\n",
       {"{\"t\":\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"}"}},
      {"the last event without its blank line waits", "data: a\n\ndata: b\n", {"a"}, 8},
  };
  for (const auto& c : cases) {
    std::size_t left = 0;
    EXPECT_EQ(events_of({c.stream}, &left), c.data) << c.name;
    // Checked for the whole stream only; the runs with cuts compare events alone.
    EXPECT_EQ(left, c.left) << c.name;
    // From 1 to one less than the size, so neither piece is empty.
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut)
      EXPECT_EQ(events_of({c.stream.substr(0, cut), c.stream.substr(cut)}), c.data) << c.name << " cut at " << cut;
    std::vector<std::string> bytes;
    for (char b : c.stream) bytes.emplace_back(1, b);
    EXPECT_EQ(events_of(bytes), c.data) << c.name << " a byte at a time";
  }
}

// A piece's bytes are the caller's again once the splitter has given its
// events: whatever they become after, the events still cut are whole, and
// the splitter holds what waits of them alone.
TEST(SseEvents, AnEventCutByItsPiecesOutlivesThePiecesBytes) {
  const std::string streams[] = {
      "data: one\n\ndata: two\n\n",
      "data: {\"a\":1}\r\n\r\ndata: b\n\n: comment\n\ndata: c\n\n",
      "data: first line\ndata: second line\n\ndata: last\n\n",
  };
  for (const auto& stream : streams) {
    // The uncut result is the reference, so this test checks only that cuts and reused bytes
    // change nothing; the framing itself is checked above.
    const auto whole = events_of({stream});
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
      // The second cut starts at the first, which makes the middle piece empty once per round, and
      // then moves on by seven bytes, so it samples the positions instead of trying each.
      for (std::size_t second = cut; second < stream.size(); second += 7) {
        SseEventSplitter splitter;
        std::vector<std::string> out;
        std::string scratch;
        std::size_t waiting = 0;
        for (const auto& piece : {stream.substr(0, cut), stream.substr(cut, second - cut), stream.substr(second)}) {
          // The splitter is given this buffer and not the piece, so that the bytes it saw can be
          // overwritten afterwards.
          scratch = piece;
          splitter.append(scratch);
          while (auto event = splitter.next()) out.push_back(sse_data(*event).value_or("<none>"));
          // Read while the piece's bytes are still intact; the value of the last round is the one
          // compared.
          waiting = splitter.pending();
          // Same length, so the text is overwritten in place. A splitter that kept a reference to
          // the piece instead of its own copy would bring "#" into the event finished by the next
          // piece.
          scratch.assign(scratch.size(), '#');
          // Then the buffer is replaced as well, so a kept pointer does not even find the old
          // string there.
          scratch = std::string();
        }
        EXPECT_EQ(out, whole) << stream << " cut at " << cut << " and " << second;
        EXPECT_EQ(waiting, 0u);
      }
    }
  }
}

// Events without data, such as keep-alive comments, are skipped, and an unfinished event at the
// end is dropped. Json::parse throws on "[DONE]", so a reply read through here must hold JSON in
// all its data.
std::vector<Json> events_in(const std::string& sse) {
  std::vector<Json> out;
  SseEventSplitter splitter;
  splitter.append(sse);
  while (auto event = splitter.next())
    if (auto data = sse_data(*event)) out.push_back(Json::parse(*data));
  return out;
}

// delta and finish are pasted in as raw JSON, so a finish reason brings its own quotes
// ("\"stop\"") and the default is the bare null. Pasting also lets a test send bytes that a JSON
// writer would refuse.
std::string chat_chunk(const std::string& delta, const std::string& finish = "null",
                       const std::string& model = "up-model") {
  return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"" + model +
         "\",\"choices\":[{\"index\":0,\"delta\":" + delta + ",\"finish_reason\":" + finish + "}]}\n\n";
}

// The recorded phases of one call, in order.
std::vector<Json> phases(hm_test::WsPeer& listener, std::size_t count) {
  std::vector<Json> out;
  // Takes exactly count messages from the listener; one phase more than that would go unnoticed,
  // so the count has to match the call's full recording.
  for (std::size_t i = 0; i < count; ++i) out.push_back(Json::parse(listener.next_message()));
  return out;
}

std::vector<std::string> names(const std::vector<Json>& recorded) {
  std::vector<std::string> out;
  for (const auto& p : recorded) out.push_back(p["phase"]);
  return out;
}

using BridgeStreams = BridgeRoutes;

// Follows one streamed call from the provider's chunks to the client's events and on to the
// recording.
TEST_F(BridgeStreams, AChatStreamReachesAnAnthropicClientAsItsOwnEvents) {
  FakeUpstream fake;
  // The usage comes after the finish, as chat providers send it; what
  // follows "[DONE]" is never read.
  const std::string sse = chat_chunk(R"({"role":"assistant","content":"hi "})") + ": keep-alive\n\n" +
                          chat_chunk(R"({"content":"there"})", "\"stop\"") +
                          "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"up-"
                          "model\",\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":7,\"total_"
                          "tokens\":10}}\n\n"
                          "data:  [DONE] \n\n" +
                          chat_chunk(R"({"content":" after the end"})");
  fake.answer("/v1/chat/completions", 200, sse, {{"content-type", "text/event-stream"}});
  // The mapping gives the client's "m1" to the provider's "up-model". The chunks name up-model, so
  // the m1 expected in the reply shows that the name is turned back.
  store("pc", "custom", "openai-chat", fake.url(), mapped("claude", "anthropic", "up-model", "m1"));
  // Opened before the request, so that the recording is caught from its "start" phase on.
  auto listener = listen();
  const std::string body =
      R"({"model":"m1","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  // The path names the profile, the scope whose mapping applies, the provider's format, and then
  // the client's own endpoint.
  const auto reply = post_stream("/hm/local-api/pc/claude-anthropic/openai-chat/v1/messages", body, {key_header()});
  // curl ends with 0 only if the body was complete, so this also tells a proper end from a cut
  // one.
  EXPECT_EQ(reply.exit_code, 0);
  EXPECT_NE(reply.head.find("HTTP/1.1 200"), std::string::npos) << reply.head;
  // Header names are case-blind, so the head is lowered before the search.
  std::string head = reply.head;
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos) << reply.head;
  EXPECT_NE(head.find("cache-control: no-cache\r\n"), std::string::npos) << reply.head;
  EXPECT_TRUE(reply.body.starts_with("event: message_start\ndata: {\"type\":\"message_start\"")) << reply.body;
  // The end marker belongs to the provider's format and must not leak into the client's.
  EXPECT_EQ(reply.body.find("[DONE]"), std::string::npos);
  EXPECT_EQ(reply.body.find("after the end"), std::string::npos);

  const auto events = events_in(reply.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["message"]["model"], "m1");  // the name the client asked for
  std::string text;
  std::optional<Json> usage;
  // Joins the text of all deltas, so the test does not depend on how the bridge cuts it: "hi " and
  // "there" make "hi there".
  for (const auto& e : events) {
    if (e["type"] == "content_block_delta") text += e["delta"].value("text", "");
    if (e["type"] == "message_delta") usage = e["usage"];
  }
  EXPECT_EQ(text, "hi there");
  ASSERT_TRUE(usage);
  // The 7 arrives in a chunk after the one with the finish reason, so the bridge cannot close the
  // message at the finish; it has to wait for the usage.
  EXPECT_EQ((*usage)["output_tokens"], 7);
  EXPECT_EQ(events.back()["type"], "message_stop");
  // Each event its own "event:" line, named as its data's type.
  for (const auto& line : {"event: content_block_delta\ndata: ", "event: message_stop\ndata: "})
    EXPECT_NE(reply.body.find(line), std::string::npos) << line;

  const auto recorded = phases(*listener, 4);
  EXPECT_EQ(names(recorded), (std::vector<std::string>{"start", "bridgeRequest", "serverResponse", "bridgeResponse"}));
  // Says that the answer was translated and not handed through.
  EXPECT_EQ(recorded[1]["metadata"]["passthrough"], false);
  // The provider's side is recorded in full, with the chunk after "[DONE]" that the client never
  // got.
  EXPECT_EQ(recorded[2]["serverResponse"]["text"], sse);
  EXPECT_EQ(recorded[3]["status"], 200);
  // The client's side is recorded byte for byte as it was received.
  EXPECT_EQ(recorded[3]["bridgeResponse"]["text"], reply.body);
}

// A broken event in the middle of a stream: what came before it is delivered, what comes after it
// is not, and the client can tell that the answer is incomplete.
TEST_F(BridgeStreams, InvalidJsonCutsTheStreamAfterTheEventsBeforeIt) {
  FakeUpstream fake;
  // The unreadable event stands between two good ones, so both sides of the cut can be checked.
  const std::string sse = chat_chunk(R"({"role":"assistant","content":"hi "})") + "data: {nope\n\n" +
                          chat_chunk(R"({"content":"there"})", "\"stop\"");
  fake.answer("/v1/chat/completions", 200, sse, {{"content-type", "text/event-stream"}});
  store("pc", "custom", "openai-chat", fake.url());
  auto listener = listen();
  const auto reply =
      post_stream("/hm/bridge/pc/openai-chat/v1/messages",
                  R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})", {key_header()});
  EXPECT_NE(reply.exit_code, 0) << "the body must end cut, not whole";
  // The status had gone out before the fault was met, so it stays 200 and only the cut body
  // reports the failure.
  EXPECT_NE(reply.head.find("HTTP/1.1 200"), std::string::npos) << reply.head;
  EXPECT_NE(reply.body.find("\"text\":\"hi \""), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("there"), std::string::npos) << reply.body;
  // A message_stop would let the client take half an answer for a finished one.
  EXPECT_EQ(reply.body.find("message_stop"), std::string::npos) << reply.body;

  // One phase more than a good call: the error is recorded when it is met, before the two texts
  // that are recorded at the end.
  const auto recorded = phases(*listener, 5);
  EXPECT_EQ(names(recorded),
            (std::vector<std::string>{"start", "bridgeRequest", "error", "serverResponse", "bridgeResponse"}));
  // Only the beginning is compared, since the rest of the message comes from the parser.
  EXPECT_TRUE(recorded[2]["error"].get<std::string>().starts_with("upstream sent invalid SSE JSON: "))
      << recorded[2].dump();
  EXPECT_EQ(recorded[4]["bridgeResponse"]["text"], reply.body);
}

TEST_F(BridgeStreams, FaultyTextBytesReachTheClientReplacedAndValidOnesAsTheyCame) {
  struct Case {
    std::string sent;
    std::string seen;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string replaced = "\xEF\xBF\xBD";
  // Each longest valid beginning of a sequence is replaced once: E2 82 without its third byte
  // gives one mark. A byte that fits no sequence gives a mark of its own, so ED A0 80 gives three
  // and C0 AF two. The string "a\xFF" is closed before the "b" because a hex escape would take the
  // b as another digit.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\xFF") + "b", "a" + replaced + "b"},
      {"\x80x", replaced + "x"},
      {"cut \xE2\x82 short", "cut " + replaced + " short"},
      {"\xED\xA0\x80", replaced + replaced + replaced},  // an encoded surrogate
      {"\xC0\xAF", replaced + replaced},                 // an overlong slash
  };
  FakeUpstream fake;
  // Brings the role with no text, so that each chunk after it holds just one case.
  std::string sse = chat_chunk(R"({"role":"assistant","content":""})");
  // The bytes go into the JSON text as they are. One chunk per case, so that one case's fault
  // cannot run into the next one.
  for (const auto& c : cases) sse += chat_chunk(R"({"content":")" + c.sent + R"("})");
  sse += chat_chunk("{}", "\"stop\"") + "data: [DONE]\n\n";
  fake.answer("/v1/chat/completions", 200, sse, {{"content-type", "text/event-stream"}});
  store("pc", "custom", "openai-chat", fake.url());
  const auto reply =
      post_stream("/hm/bridge/pc/openai-chat/v1/messages",
                  R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})", {key_header()});
  EXPECT_EQ(reply.exit_code, 0);
  std::vector<std::string> texts;
  for (const auto& e : events_in(reply.body))
    if (e["type"] == "content_block_delta" && !e["delta"].value("text", "").empty())
      texts.push_back(e["delta"]["text"]);
  // Empty deltas were left out above, so the texts pair with the cases by index; the assertion
  // stops the test before that index could run past the end.
  ASSERT_EQ(texts.size(), cases.size()) << reply.body;
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(texts[i], cases[i].seen) << "case " << i;
}

// The client goes away after its first text; the connection to the provider must close soon after,
// and the recording must still be completed.
TEST_F(BridgeStreams, AClientLeavingMidStreamEndsTheUpstreamAndTheRecording) {
  const std::string first = chat_chunk(R"({"role":"assistant","content":"hi "})");
  // Only one chunk is given and no finish, so the answer is still open when the client leaves.
  auto left = leave_mid_stream("openai-chat", "/v1/chat/completions", first,
                               "/hm/bridge/pleave/openai-chat/v1/messages", "text_delta");
  EXPECT_NE(left.got.find("event: message_start"), std::string::npos) << left.got;
  EXPECT_TRUE(left.closed);
  // The bound keeps a slow timeout from passing for a close caused by the client's leaving.
  EXPECT_LT(left.closed_after_leaving_ms, 1000);
  // Both sides as far as they went: the provider's chunk, and its events.
  const auto recorded = phases(*left.listener, 4);
  EXPECT_EQ(names(recorded), (std::vector<std::string>{"start", "bridgeRequest", "serverResponse", "bridgeResponse"}));
  EXPECT_EQ(recorded[2]["serverResponse"]["text"], first);
  // A missing text reads as empty here, so the checks below fail with a message instead of
  // throwing.
  const std::string sent = recorded[3]["bridgeResponse"].value("text", "");
  EXPECT_TRUE(sent.starts_with("event: message_start\n")) << sent;
  EXPECT_NE(sent.find("\"text\":\"hi \""), std::string::npos) << sent;
}

// A Kimi profile: its Anthropic endpoint, where Claude Code goes.
void store_kimi(const std::string& base) {
  auto profile = hm_test::bridge_profile("pk", "moonshot", "anthropic", base);
  // Has to be set before the profile is stored, since the stored profile is what the bridge works
  // from.
  profile.api_configs["anthropic"].endpoint_id = "kimi-coding";
  hm_test::store_profile(profile);
}

// The event's name is taken from the data, so the two cannot disagree; the data must have a "type"
// string.
std::string anthropic_event(const Json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// Kimi's Anthropic endpoint also writes its calls as tagged text: an
// Anthropic client gets them as calls there too, streamed and whole, under
// the names it declared, though its body goes to Kimi as it sent it.
TEST_F(BridgeStreams, KimiTaggedCallsReachAnAnthropicClientOfItsOwnFormatAsCalls) {
  // One call in the tagged form: the function's name with a prefix and a running number around
  // "Read", then its arguments as JSON.
  const std::string tagged =
      "<|tool_calls_section_begin|><|tool_call_begin|>functions.Read:0<|tool_call_argument_begin|>"
      "{\"file_path\":\"/a.txt\"}<|tool_call_end|><|tool_calls_section_end|>";
  // The text is cut at byte 30. In the tagged text that is two bytes into the second marker, as
  // the first takes 28, so no delta holds that marker whole. The other text is exactly 30 bytes
  // long, so its second delta is empty; a shorter text would make substr throw.
  const auto text_block = [](int index, const std::string& text) {
    return anthropic_event({{"type", "content_block_start"},
                            {"index", index},
                            {"content_block", {{"type", "text"}, {"text", ""}}}}) +
           anthropic_event({{"type", "content_block_delta"},
                            {"index", index},
                            {"delta", {{"type", "text_delta"}, {"text", text.substr(0, 30)}}}}) +
           anthropic_event({{"type", "content_block_delta"},
                            {"index", index},
                            {"delta", {{"type", "text_delta"}, {"text", text.substr(30)}}}}) +
           anthropic_event({{"type", "content_block_stop"}, {"index", index}});
  };
  const Json start = {{"type", "message_start"},
                      {"message",
                       {{"id", "msg_k"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", "kimi-for-coding"},
                        {"content", Json::array()},
                        {"stop_reason", nullptr},
                        {"stop_sequence", nullptr},
                        {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}}};
  // The provider ends with "end_turn", since to it the call is only text. The client must get
  // "tool_use" instead, or it would not run the tool.
  const std::string sse = anthropic_event(start) + text_block(0, "I'll read it, then answer you.") +
                          text_block(1, tagged) +
                          anthropic_event({{"type", "message_delta"},
                                           {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                           {"usage", {{"output_tokens", 9}}}}) +
                          anthropic_event({{"type", "message_stop"}});
  // The same answer unstreamed: one block of prose and one of tags.
  const Json whole = {{"id", "msg_k"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", "kimi-for-coding"},
                      {"content", Json::array({{{"type", "text"}, {"text", "I'll read it, then answer you."}},
                                               {{"type", "text"}, {"text", tagged}}})},
                      {"stop_reason", "end_turn"},
                      {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", 5}, {"output_tokens", 9}}}};
  FakeUpstream fake;
  // One handler serves both forms and picks by the request's own "stream" field. It holds
  // references to sse and whole, which therefore have to live as long as the fake is used.
  fake.on("/v1/messages", [&](const hm_test::SeenRequest& seen, std::size_t) {
    if (Json::parse(seen.body).value("stream", false))
      return FakeAnswer{200, {{"content-type", "text/event-stream"}}, sse};
    return FakeAnswer{200, {}, whole.dump()};
  });
  store_kimi(fake.url());
  // Client and provider both speak the Anthropic format on this route, so the calls have to be
  // found without a translation between formats.
  const std::string route = "/hm/local-api/pk/claude-anthropic/anthropic/v1/messages";
  // The declared "Read" is the name the call must come back under. The "cache_control" is there to
  // be looked for in what the provider received.
  const std::string body = R"({"model":"kimi-for-coding","max_tokens":64,"cache_control":{"type":"ephemeral"},)"
                           R"("tools":[{"name":"Read","input_schema":{"type":"object"}}],)"
                           R"("messages":[{"role":"user","content":"read a.txt"}]})";

  // Inserts the field right after the opening brace at index 0, so the streamed request differs
  // from the whole one in this field alone.
  const auto streamed = post_stream(route, Json::parse(body).dump().insert(1, "\"stream\":true,"), {key_header()});
  EXPECT_EQ(streamed.exit_code, 0);
  std::string text;
  std::string input;
  std::optional<Json> call;
  std::string stop;
  for (const auto& e : events_in(streamed.body)) {
    // The name comes with the block's start and the arguments in later deltas, so they are
    // collected apart and the input is parsed only when the stream is over.
    if (e["type"] == "content_block_start" && e["content_block"]["type"] == "tool_use") call = e["content_block"];
    if (e["type"] == "content_block_delta") {
      text += e["delta"].value("text", "");
      input += e["delta"].value("partial_json", "");
    }
    if (e["type"] == "message_delta") stop = e["delta"]["stop_reason"];
  }
  // Equality, not a search: a piece of a marker let through as text would fail here.
  EXPECT_EQ(text, "I'll read it, then answer you.") << streamed.body;
  ASSERT_TRUE(call) << streamed.body;
  EXPECT_EQ((*call)["name"], "Read");
  EXPECT_EQ(Json::parse(input), Json({{"file_path", "/a.txt"}}));
  EXPECT_EQ(stop, "tool_use");
  // Looks in the raw body too, so the tags cannot hide in a field the loop does not read.
  EXPECT_EQ(streamed.body.find("tool_calls_section"), std::string::npos) << streamed.body;

  const auto answer = post(route, body, {key_header()});
  EXPECT_EQ(answer.status, 200) << answer.body;
  const Json message = Json::parse(answer.body);
  EXPECT_EQ(message["stop_reason"], "tool_use") << answer.body;
  // Still two blocks: the call takes the place of the tagged text and is not added beside it.
  ASSERT_EQ(message["content"].size(), 2u) << answer.body;
  EXPECT_EQ(message["content"][0]["text"], "I'll read it, then answer you.");
  EXPECT_EQ(message["content"][1]["name"], "Read");
  EXPECT_EQ(message["content"][1]["input"], Json({{"file_path", "/a.txt"}}));

  // The body Kimi got is the client's own, with what the translation would
  // not carry.
  const auto seen = fake.seen("/v1/messages");
  ASSERT_EQ(seen.size(), 2u);
  // Index 1 is the whole request, sent after the streamed one.
  EXPECT_EQ(Json::parse(seen[1].body)["cache_control"], Json({{"type", "ephemeral"}})) << seen[1].body;
}

// Text Kimi's adapter holds back (it may grow into a tagged call) reaches the
// client when the provider's connection breaks, before the cut.
TEST_F(BridgeStreams, KimiTextHeldWhenTheConnectionBreaksReachesTheClient) {
  // A plain HTTP server, because the test writes the raw response itself and ends it too early.
  hm_test::HttpServer fake;
  // Promises 100000 bytes, far more than the events below add up to, so the end of the connection
  // is a broken body and not a normal end.
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: 100000\r\n\r\n";
  const std::string first =
      "event: message_start\ndata: "
      R"({"type":"message_start","message":{"id":"msg_t","type":"message","role":"assistant","model":"k",)"
      R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}}})"
      "\n\n"
      "event: content_block_start\ndata: "
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n"
      "event: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello there"}})"
      "\n\n";
  fake.handle("/v1/messages", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send(head);
    c.send(first);
  });
  store_kimi(fake.url());
  // A chat client on the Anthropic provider, so the held text must also pass through the
  // translation.
  const auto reply = post_stream("/hm/bridge/pk/anthropic/v1/chat/completions",
                                 R"({"model":"k","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                                 {"Authorization: Bearer " + service_token()});
  EXPECT_NE(reply.exit_code, 0) << "the body must end cut, not whole";
  EXPECT_NE(reply.body.find("Hello there"), std::string::npos) << reply.body;
  // The chat format's end marker would declare the broken answer complete.
  EXPECT_EQ(reply.body.find("[DONE]"), std::string::npos) << reply.body;
}

// Several OpenAI-compatible servers ignore "stream": their whole answer
// reaches a streaming client as its own stream's events, translated or
// passed through, and one that cannot be read as the stream's error event.
TEST_F(BridgeStreams, AWholeAnswerToAStreamedRequestIsGivenAsTheClientsStream) {
  const std::string whole =
      R"({"id":"c9","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":)"
      R"({"role":"assistant","content":"Reading.","tool_calls":[{"id":"call_9","type":"function","function":)"
      R"({"name":"read","arguments":"{\"path\":\"a\"}"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":4,"completion_tokens":6,"total_tokens":10}})";
  FakeUpstream fake;
  // A copy the handler reads by reference, so the last part of the test can change the answer
  // without registering the path again.
  std::string answer = whole;
  fake.on("/v1/chat/completions", [&](const hm_test::SeenRequest&, std::size_t) {
    // The content type says JSON although the request asked for a stream.
    return FakeAnswer{200, {{"content-type", "application/json; charset=utf-8"}}, answer};
  });
  store("pc", "custom", "openai-chat", fake.url());
  const std::string messages =
      R"({"model":"m","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

  // First the translated case: an Anthropic client on the chat provider.
  auto reply = post_stream("/hm/bridge/pc/openai-chat/v1/messages", messages, {key_header()});
  EXPECT_EQ(reply.exit_code, 0);
  EXPECT_NE(reply.head.find("text/event-stream"), std::string::npos) << reply.head;
  std::vector<std::string> types;
  std::string text;
  std::string input;
  // Collects the order of the events as well as their content, since a whole answer has to be
  // opened and closed like a real stream.
  for (const auto& e : events_in(reply.body)) {
    types.push_back(e["type"]);
    if (e["type"] == "content_block_delta") {
      text += e["delta"].value("text", "");
      input += e["delta"].value("partial_json", "");
    }
    if (e["type"] == "message_delta") {
      EXPECT_EQ(e["delta"]["stop_reason"], "tool_use");
    }
  }
  ASSERT_FALSE(types.empty()) << reply.body;
  EXPECT_EQ(types.front(), "message_start");
  EXPECT_EQ(types.back(), "message_stop");
  EXPECT_EQ(text, "Reading.");
  // The provider sends the arguments as escaped text; the joined fragments must parse to the same
  // object.
  EXPECT_EQ(Json::parse(input), Json({{"path", "a"}}));

  // A chat client on the chat provider: its own format, as chunks.
  reply = post_stream("/hm/bridge/pc/openai-chat/v1/chat/completions",
                      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})", {key_header()});
  EXPECT_EQ(reply.exit_code, 0);
  std::string content;
  std::string finish;
  for (const auto& e : events_in(reply.body)) {
    // A chunk that only carries the usage may have empty choices.
    if (!e.contains("choices") || e["choices"].empty()) continue;
    content += e["choices"][0]["delta"].value("content", "");
    // The reason is null until the last chunk, so only a string counts as the finish.
    if (e["choices"][0].contains("finish_reason") && e["choices"][0]["finish_reason"].is_string())
      finish = e["choices"][0]["finish_reason"];
  }
  EXPECT_EQ(content, "Reading.");
  EXPECT_EQ(finish, "tool_calls");

  // Cut off in the middle of the list, so it cannot be parsed. The handler sends it from the next
  // request on.
  answer = "{\"choices\": [";
  reply = post_stream("/hm/bridge/pc/openai-chat/v1/messages", messages, {key_header()});
  const auto events = events_in(reply.body);
  // Exactly one event: nothing of a message is opened before the error.
  ASSERT_EQ(events.size(), 1u) << reply.body;
  EXPECT_EQ(events[0]["type"], "error");
  EXPECT_TRUE(events[0]["error"]["message"].get<std::string>().starts_with("upstream returned invalid JSON"))
      << reply.body;
}

// A conversation with thinking and tools on an Anthropic provider, from a
// chat and from a responses client: the second request carries the first
// turn's signature, which only a responses client could hold itself.
TEST_F(BridgeStreams, TheFirstTurnsThinkingSignatureReachesAnAnthropicProviderOnTheNext) {
  // "remember the milk" occurs in neither the question nor the tool, so the first request gets the
  // call and a request with the tool's result gets the answer. The command stays empty because the
  // tool only takes a path.
  TurnPlan plan{"anthropic", {"read"}, "/a.txt", "", "remember the milk", "It says to remember the milk."};
  FakeUpstream fake;
  fake.on("/v1/messages",
          [&](const hm_test::SeenRequest& seen, std::size_t) { return real_provider_answer(plan, seen); });
  store("pa", "custom", "anthropic", fake.url());
  const Json tool = Json::parse(
      R"({"type":"function","function":{"name":"read","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}})");
  const Json user = {{"role", "user"}, {"content", "What does a.txt say?"}};

  // The chat client: its first turn streamed, its thinking read from the chunks.
  Json first = {{"model", "m"}, {"stream", true}, {"messages", Json::array({user})}, {"tools", Json::array({tool})}};
  // This first turn passes the thinking to the client as text; the chat format shown here gives
  // the client no signature along with it.
  auto reply = post_stream("/hm/bridge/pa/anthropic/v1/chat/completions", first.dump(), {key_header()});
  std::string thinking;
  std::string call_id;
  for (const auto& e : events_in(reply.body))
    if (e.contains("choices") && !e["choices"].empty()) {
      const Json delta = e["choices"][0].value("delta", Json::object());
      thinking += delta.value("reasoning_content", "");
      // Later fragments of the call have no id, so the id found so far is the default and is kept.
      if (delta.contains("tool_calls")) call_id = delta["tool_calls"][0].value("id", call_id);
    }
  ASSERT_FALSE(thinking.empty()) << reply.body;
  ASSERT_FALSE(call_id.empty()) << reply.body;
  // Builds the history a chat client sends back: question, assistant turn, tool result. Only the
  // reasoning varies, so the two requests below differ in nothing else.
  const auto second_turn = [&](const std::string& reasoning) {
    Json assistant = {
        {"role", "assistant"},
        {"content", "I'll read it."},
        {"reasoning_content", reasoning},
        {"tool_calls", Json::array({{{"id", call_id},
                                     {"type", "function"},
                                     {"function", {{"name", "read"}, {"arguments", R"({"path":"/a.txt"})"}}}}})}};
    Json result = {{"role", "tool"}, {"tool_call_id", call_id}, {"content", "remember the milk"}};
    return Json{{"model", "m"}, {"messages", Json::array({user, assistant, result})}, {"tools", Json::array({tool})}};
  };
  auto answer = post("/hm/bridge/pa/anthropic/v1/chat/completions", second_turn(thinking).dump(), {key_header()});
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto seen = fake.seen("/v1/messages");
  // Two requests: the streamed first turn and this one. The indexes into seen below rely on this
  // count.
  ASSERT_EQ(seen.size(), 2u);
  // Returns the content of the first assistant message as the provider received it, or null if
  // there is none, which the is_array checks then report.
  const auto assistant_content = [](const std::string& body) {
    const Json parsed = Json::parse(body);
    for (const auto& m : parsed["messages"])
      if (m["role"] == "assistant") return m["content"];
    return Json();
  };
  Json content = assistant_content(seen[1].body);
  ASSERT_TRUE(content.is_array()) << seen[1].body;
  // The thinking has to be the first block and complete with its signature. The client sent back
  // only the text, so the bridge must have kept the signature from the first turn and found it
  // again by that text.
  EXPECT_EQ(content[0],
            Json({{"type", "thinking"}, {"thinking", thinking}, {"signature", provider_detail::kSignature}}))
      << seen[1].body;
  // Thinking the bridge never passed on has no signature to give: it stays out.
  answer = post("/hm/bridge/pa/anthropic/v1/chat/completions", second_turn("something else").dump(), {key_header()});
  EXPECT_EQ(answer.status, 200) << answer.body;
  seen = fake.seen("/v1/messages");
  ASSERT_EQ(seen.size(), 3u);
  // Searches the whole third request, so neither a thinking block nor its field may be in it.
  EXPECT_EQ(seen[2].body.find("\"thinking\""), std::string::npos) << seen[2].body;

  // The responses client holds the signature itself, as the reasoning item's
  // "encrypted_content".
  Json ask = {{"model", "m"},
              {"stream", true},
              {"input", "What does a.txt say?"},
              {"tools", Json::array({{{"type", "function"},
                                      {"name", "read"},
                                      {"parameters", tool["function"]["parameters"]},
                                      {"strict", false}}})}};
  reply = post_stream("/hm/bridge/pa/anthropic/v1/responses", ask.dump(), {key_header()});
  Json reasoning;
  Json call;
  // Takes the items from their "done" events, where they are complete; the "added" ones are still
  // unfilled.
  for (const auto& e : events_in(reply.body))
    if (e.value("type", "") == "response.output_item.done") {
      if (e["item"]["type"] == "reasoning") reasoning = e["item"];
      if (e["item"]["type"] == "function_call") call = e["item"];
    }
  ASSERT_TRUE(reasoning.is_object()) << reply.body;
  EXPECT_EQ(reasoning.value("encrypted_content", ""), provider_detail::kSignature) << reasoning.dump();
  ASSERT_TRUE(call.is_object()) << reply.body;
  // The same request without "stream", so the answer comes whole, and with the history in place of
  // the question's plain string.
  Json next = ask;
  next.erase("stream");
  // The reasoning and the call go back exactly as they were received; that is how the signature
  // returns.
  next["input"] =
      Json::array({{{"role", "user"}, {"content", "What does a.txt say?"}},
                   reasoning,
                   call,
                   {{"type", "function_call_output"}, {"call_id", call["call_id"]}, {"output", "remember the milk"}}});
  answer = post("/hm/bridge/pa/anthropic/v1/responses", next.dump(), {key_header()});
  EXPECT_EQ(answer.status, 200) << answer.body;
  seen = fake.seen("/v1/messages");
  // Three requests from the chat client and two from this one, so the last is at index 4.
  ASSERT_EQ(seen.size(), 5u);
  content = assistant_content(seen[4].body);
  ASSERT_TRUE(content.is_array()) << seen[4].body;
  EXPECT_EQ(content[0].value("signature", ""), provider_detail::kSignature) << seen[4].body;
}

using BridgeAnswers = BridgeRoutes;

// One fake plays three providers, told apart by their paths, and each answer is read by a client
// of another format.
TEST_F(BridgeAnswers, WholeAnswersInTheClientsFormat) {
  FakeUpstream fake;
  fake.answer("/v1/messages", 200,
              R"({"id":"msg_1","type":"message","role":"assistant","model":"up","content":[)"
              R"({"type":"text","text":"Let me look."},)"
              R"({"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a"}}],)"
              R"("stop_reason":"tool_use","usage":{"input_tokens":5,"output_tokens":9}})");
  // Neither call has an id, as some servers send them, and the content is null. The bridge has to
  // make ids that differ within the answer.
  const std::string two_calls =
      R"({"id":"c1","object":"chat.completion","created":1,"model":"up-model","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":null,"tool_calls":[)"
      R"({"type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},)"
      R"({"type":"function","function":{"name":"b","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})";
  fake.answer("/v1/chat/completions", 200, two_calls);
  // The failure comes with status 200, so only the body tells that the call went wrong.
  fake.answer("/v1beta/models/m:generateContent", 200,
              R"({"error":{"code":429,"message":"Resource exhausted","status":"RESOURCE_EXHAUSTED"}})");
  store("pa", "custom", "anthropic", fake.url());
  store("pc", "custom", "openai-chat", fake.url(), mapped("claude", "anthropic", "up-model", "m1"));
  store("pg", "gemini", "gemini", fake.url());
  const std::string bearer = "Authorization: Bearer " + bridge_key();

  // Text said beside a call stays beside it.
  auto reply = post("/hm/bridge/pa/anthropic/v1/chat/completions",
                    R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", {bearer});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = Json::parse(reply.body);
  EXPECT_EQ(answer["object"], "chat.completion");
  // Refers into answer, which is assigned anew further down, so it may be read only up to there.
  const auto& message = answer["choices"][0]["message"];
  EXPECT_EQ(message["content"], "Let me look.");
  ASSERT_EQ(message["tool_calls"].size(), 1u) << reply.body;
  EXPECT_EQ(message["tool_calls"][0]["id"], "toolu_1");
  // Anthropic's input is an object and becomes argument text here, hence the string in the
  // expected value.
  EXPECT_EQ(message["tool_calls"][0]["function"], Json({{"name", "read"}, {"arguments", R"({"path":"a"})"}}));
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "tool_calls");
  // The counts change names on the way: input_tokens 5 becomes prompt_tokens, output_tokens 9
  // becomes completion_tokens.
  EXPECT_EQ(answer["usage"]["prompt_tokens"], 5);
  EXPECT_EQ(answer["usage"]["completion_tokens"], 9);

  // Two calls without ids get two ids; the agent model is the one asked for,
  // the provider's own without a mapping.
  const std::string messages = R"({"model":"m1","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";
  // The same body over both routes: the scoped one applies the mapping of "m1", the plain one does
  // not, so the model named in the answer differs.
  for (bool local : {true, false}) {
    reply = post(
        local ? "/hm/local-api/pc/claude-anthropic/openai-chat/v1/messages" : "/hm/bridge/pc/openai-chat/v1/messages",
        messages, {key_header()});
    ASSERT_EQ(reply.status, 200) << reply.body;
    answer = Json::parse(reply.body);
    EXPECT_EQ(answer["model"], local ? "m1" : "up-model") << local;
    // Two blocks, both calls: the null content does not turn into an empty text block.
    ASSERT_EQ(answer["content"].size(), 2u) << reply.body;
    EXPECT_EQ(answer["content"][0],
              Json::parse(R"({"type":"tool_use","id":"call_bridge","name":"a","input":{"x":1}})"));
    // The second made-up id gets a suffix, so that each tool result can be matched to its own
    // call.
    EXPECT_EQ(answer["content"][1], Json::parse(R"({"type":"tool_use","id":"call_bridge_1","name":"b","input":{}})"));
    EXPECT_EQ(answer["stop_reason"], "tool_use");
  }
  reply = post("/hm/bridge/pc/openai-chat/v1/responses", R"({"model":"m1","input":"hi"})", {bearer});
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = Json::parse(reply.body);
  ASSERT_EQ(answer["output"].size(), 2u) << reply.body;  // no empty message beside the calls
  for (int i : {0, 1}) {
    const std::string id = i == 0 ? "call_bridge" : "call_bridge_1";
    EXPECT_EQ(answer["output"][i]["type"], "function_call");
    EXPECT_EQ(answer["output"][i]["call_id"], id);
    // A function call has two ids in this format: the item's own one is the call's id with "fc_"
    // in front.
    EXPECT_EQ(answer["output"][i]["id"], "fc_" + id);
  }

  // An answer that reports a failure is the client's error, with its message.
  auto listener = listen();
  reply = post("/hm/bridge/pg/gemini/v1/chat/completions",
               R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", {bearer});
  // Neither the provider's HTTP 200 nor the 429 inside its body is passed on.
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, error_body("Resource exhausted"));
  const auto recorded = phases(*listener, 4);
  // No "error" phase here, unlike a stream that breaks midway: the failure is the response itself.
  EXPECT_EQ(names(recorded), (std::vector<std::string>{"start", "bridgeRequest", "serverResponse", "bridgeResponse"}));
  EXPECT_EQ(recorded[3]["status"], 502);
}

TEST_F(BridgeAnswers, AnUnreadableAnswerIsA502AfterItsRecording) {
  FakeUpstream fake;
  // The index counts the requests from 0: the first gets an empty body, those after it valid JSON
  // whose content has the wrong type.
  fake.on("/v1/messages", [](const hm_test::SeenRequest&, std::size_t index) {
    if (index == 0) return FakeAnswer{200, {}, ""};
    return FakeAnswer{200, {}, R"({"type":"message","content":"not a list"})"};
  });
  store("pa", "custom", "anthropic", fake.url());
  auto listener = listen();
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  auto reply = post("/hm/bridge/pa/anthropic/v1/chat/completions", chat, {key_header()});
  EXPECT_EQ(reply.status, 502);
  const auto message = Json::parse(reply.body)["error"]["message"].get<std::string>();
  // The prefix names the stage that failed, here the parsing; the second half of the test expects
  // the decoder's own prefix.
  EXPECT_TRUE(message.starts_with("upstream returned invalid JSON: ")) << message;
  const auto recorded = phases(*listener, 4);
  EXPECT_EQ(names(recorded), (std::vector<std::string>{"start", "bridgeRequest", "serverResponse", "bridgeResponse"}));
  // The recording keeps what the provider really sent, even when that is nothing, and the error
  // goes into the client's side.
  EXPECT_EQ(recorded[2]["serverResponse"]["text"], "");
  EXPECT_EQ(recorded[3]["status"], 502);
  EXPECT_EQ(recorded[3]["bridgeResponse"]["json"]["error"]["message"], message);

  // A JSON answer the decoder refuses is a 502 as well, never the provider's 200.
  reply = post("/hm/bridge/pa/anthropic/v1/chat/completions", chat, {key_header()});
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(Json::parse(reply.body)["error"]["message"].get<std::string>().starts_with("invalid response: "))
      << reply.body;
}

// Google's Code Assist service answers inside an envelope, whole and streamed.
TEST_F(BridgeAnswers, CodeAssistAnswersAreUnwrapped) {
  // Set for this test only, and before the first request that needs the token.
  hm_test::ScopedEnv token("GOOGLE_CLOUD_ACCESS_TOKEN", "tok-1");
  FakeUpstream fake;
  fake.answer("/v1internal:loadCodeAssist", 200, R"({"cloudaicompanionProject":"acct-project"})");
  const std::string inner = R"({"candidates":[{"content":{"role":"model","parts":[{"text":"hi there"}]},)"
                            R"("finishReason":"STOP","index":0}],"modelVersion":"up"})";
  // The answers depend on the order of the requests below: 0 and 1 get the envelope, 2 the bare
  // answer, 3 an envelope whose "response" is a number. A request added in between would shift
  // them.
  fake.on("/v1internal:generateContent", [&](const hm_test::SeenRequest&, std::size_t index) {
    if (index == 2) return FakeAnswer{200, {}, inner};  // already unwrapped
    if (index == 3) return FakeAnswer{200, {}, R"({"response":5,"traceId":"trace-1"})"};
    return FakeAnswer{200, {}, R"({"response":)" + inner + R"(,"traceId":"trace-1"})"};
  });
  // Two enveloped events framed with CRLF and no end marker after them, each with the same trace
  // id.
  fake.answer("/v1internal:streamGenerateContent", 200,
              "data: {\"response\":{\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"hi \"}]},"
              "\"index\":0}]},\"traceId\":\"trace-1\"}\r\n\r\n"
              "data: {\"response\":{\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"there\"}]},"
              "\"finishReason\":\"STOP\",\"index\":0}]},\"traceId\":\"trace-1\"}\r\n\r\n",
              {{"content-type", "text/event-stream"}});
  // The base URL ends in a slash while the paths answered above begin with one, so the two must be
  // joined without doubling it.
  auto profile = hm_test::bridge_profile("ca", "gemini", "gemini", fake.url() + "/");
  // Selects the Code Assist endpoint for the profile; it has to be set before storing.
  profile.api_configs["gemini"].endpoint_id = "google-accounts";
  hm_test::store_profile(profile);
  const std::string chat = R"({"model":"gemini-2.5-pro","messages":[{"role":"user","content":"hi"}]})";
  const std::string key = "Authorization: Bearer " + bridge_key();

  auto reply = post("/hm/bridge/ca/gemini/v1/chat/completions", chat, {key});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = Json::parse(reply.body);
  // The inner answer has no id of its own, so the envelope's trace id becomes the answer's id.
  EXPECT_EQ(answer["id"], "trace-1");
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "hi there");
  // A Gemini client gets the inner answer, the trace id as its responseId.
  reply = post("/hm/bridge/ca/gemini/v1beta/models/gemini-2.5-pro:generateContent",
               R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})", {"x-goog-api-key: " + bridge_key()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = Json::parse(reply.body);
  EXPECT_EQ(answer["responseId"], "trace-1");
  EXPECT_EQ(answer["candidates"][0]["content"]["parts"][0]["text"], "hi there");
  // The third request, whose answer has no envelope; it must be read all the same.
  reply = post("/hm/bridge/ca/gemini/v1/chat/completions", chat, {key});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Json::parse(reply.body)["choices"][0]["message"]["content"], "hi there");
  // The fourth request: "response" is there but is the number 5, which is refused with a message
  // of its own instead of being taken for a bare answer.
  reply = post("/hm/bridge/ca/gemini/v1/chat/completions", chat, {key});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, error_body("Google Code Assist response field must be a JSON object"));

  const auto streamed = post_stream("/hm/bridge/ca/gemini/v1/chat/completions",
                                    R"({"model":"gemini-2.5-pro","stream":true,"messages":[{"role":"user",)"
                                    R"("content":"hi"}]})",
                                    {key});
  EXPECT_EQ(streamed.exit_code, 0);
  std::string text;
  const auto chunks = events_in(streamed.body);
  ASSERT_FALSE(chunks.empty()) << streamed.body;
  for (const auto& chunk : chunks) {
    // All chunks have to share one id, since a chat client takes them as parts of one completion.
    EXPECT_EQ(chunk["id"], "trace-1") << chunk.dump();
    if (!chunk["choices"].empty()) text += chunk["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(text, "hi there");
  EXPECT_EQ(streamed.body.find("[DONE]"), std::string::npos);
}

class BridgeModels : public BridgeRoutes {
 protected:
  Reply get(const std::string& target, const std::string& header) {
    // curl writes the status on a line of its own after the body, so one run gives both.
    const auto run = hm_test::run({curl_, "-s", "-H", header, "-w", "\n%{http_code}", url(target)});
    // The last line break is the one curl added, so line breaks inside the body do no harm:
    // "{}\n200" gives the body {} and the status 200.
    const auto nl = run.out.rfind('\n');
    // Without a line break there is no status to read, so the default Reply is returned and the
    // caller's check of the status fails.
    if (nl == std::string::npos) return {};
    return Reply{std::atoi(run.out.c_str() + nl + 1), run.out.substr(0, nl)};
  }
};

TEST_F(BridgeModels, TheProfilesRoutesForEachClient) {
  // No fake provider is started in this test, since the lists come from the bridge itself.
  store("custom", "custom", "anthropic", "http://127.0.0.1:9");
  store("ds", "deepseek", "anthropic", "http://127.0.0.1:9");
  store("pr", "custom", "openai-responses", "http://127.0.0.1:9",
        mapped("codex", "openai-responses", "up-model", "m1"));
  const std::string bearer = "Authorization: Bearer " + bridge_key();

  auto reply = get("/hm/bridge/custom/anthropic/v1/models", bearer);
  EXPECT_EQ(reply.status, 200);
  // A profile without models of its own gives an empty list with null ids, and not an error.
  EXPECT_EQ(reply.body, R"({"object":"list","data":[],"has_more":false,"first_id":null,"last_id":null})");

  // A catalog model, text only; then with the service describing images.
  reply = get("/hm/bridge/ds/anthropic/v1/models", bearer);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto list = Json::parse(reply.body);
  ASSERT_EQ(list["data"].size(), 2u) << reply.body;
  EXPECT_EQ(list["first_id"], "deepseek-v4-pro");
  EXPECT_EQ(list["last_id"], "deepseek-v4-flash");
  const Json expected = Json::parse(R"({"id":"deepseek-v4-pro","model":"deepseek-v4-pro","type":"model",)"
                                    R"("object":"model","display_name":"deepseek-v4-pro",)"
                                    R"("displayName":"deepseek-v4-pro","owned_by":"deepseek","created":0,)"
                                    R"("created_at":null,"context_window":1000000,"contextWindow":1000000,)"
                                    R"("max_context_window":1000000,"maxContextWindow":1000000,)"
                                    R"("input_modalities":["text"],"inputModalities":["text"],)"
                                    R"("capabilities":{"image_input":false,"file_input":false,"web_search":true}})");
  // Compares the printed text, which is stricter than comparing values: 0 and 0.0 are equal as
  // JSON numbers but are printed differently.
  EXPECT_EQ(list["data"][0].dump(), expected.dump());
  // Ties the settings file to a scope: written and loaded on construction, removed on destruction,
  // even if an ASSERT leaves the test early. The object lives until the end of the test, so the
  // requests further down run with this setting too.
  struct Settings {
    std::filesystem::path file;
    explicit Settings(std::filesystem::path f, const std::string& text) : file(std::move(f)) {
      hm_test::write_file(file, text);
      // Writing the file is not enough; the configuration has to be read again before the next
      // request.
      common::config::reload();
    }
    ~Settings() {
      // The file goes first and the reload follows, or the setting would be read in again and stay
      // for later tests.
      std::filesystem::remove(file);
      common::config::reload();
    }
  } image_input(data() / "settings.json",
                R"({"service_side":{"image_input":{"enabled":true,"profile_id":"ds","api_type":"anthropic",)"
                R"("model":"deepseek-v4-pro"}}})");
  list = Json::parse(get("/hm/bridge/ds/anthropic/v1/models", bearer).body);
  // Same model and profile as before; only the setting has changed, and both spellings of the
  // field must follow it.
  EXPECT_EQ(list["data"][0]["input_modalities"], Json::array({"text", "image"}));
  EXPECT_EQ(list["data"][0]["inputModalities"], Json::array({"text", "image"}));
  EXPECT_EQ(list["data"][0]["capabilities"]["image_input"], true);

  // The scope names the client whose routes are listed; a model the catalog
  // does not know has no context window.
  reply = get("/hm/local-api/pr/codex-openai-responses/openai-responses/v1/models", "x-api-key: " + bridge_key());
  ASSERT_EQ(reply.status, 200) << reply.body;
  list = Json::parse(reply.body);
  ASSERT_EQ(list["data"].size(), 1u) << reply.body;
  // The client's name for the model is listed, not the provider's "up-model".
  EXPECT_EQ(list["first_id"], "m1");
  for (auto key : {"context_window", "contextWindow", "max_context_window", "maxContextWindow"})
    EXPECT_TRUE(list["data"][0][key].is_null()) << key;
  // An edit of the profile acts on the next call.
  store("pr", "custom", "openai-responses", "http://127.0.0.1:9",
        mapped("codex", "openai-responses", "up-model", "model-two"));
  list = Json::parse(
      get("/hm/local-api/pr/codex-openai-responses/openai-responses/v1/models", "x-api-key: " + bridge_key()).body);
  // The profile was stored again under the same id, so a list kept from the earlier call would
  // still say "m1".
  EXPECT_EQ(list["first_id"], "model-two");
  // No mapping exists for this client, which gives an empty list and not a refusal.
  reply = get("/hm/local-api/pr/nobody-openai-responses/openai-responses/v1/models", "x-api-key: " + bridge_key());
  EXPECT_EQ(reply.body, R"({"object":"list","data":[],"has_more":false,"first_id":null,"last_id":null})");

  // Refusals, in their order: the key, then the profile, then the scope.
  reply = get("/hm/local-api/pr/" + std::string(129, 's') + "/openai-responses/v1/models", "x-api-key: wrong");
  // The request has two faults, a wrong key and a scope of 129 characters where 128 are allowed.
  // The 401 shows that the key is judged first.
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, error_body(kInvalid));
  reply =
      get("/hm/local-api/pr/" + std::string(129, 's') + "/openai-responses/v1/models", "x-api-key: " + bridge_key());
  // The same scope with the right key now gets as far as the scope's own check.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, error_body("manual bridge scope must be 1-128 characters and contain only ASCII letters, "
                                   "digits, '.', '_' or '-'"));
  reply = get("/hm/bridge/nope/anthropic/v1/models", bearer);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, error_body("profile 'nope' not found"));
  reply = get("/hm/bridge/ds/openai/v1/models", bearer);
  EXPECT_EQ(reply.status, 400);
  // "openai" alone is no format: the name has to say chat or responses.
  EXPECT_EQ(reply.body, error_body("unsupported bridge target api kind 'openai'"));
}

TEST_F(BridgeSdkClients, EachSdkOnAProviderOfEveryOtherFormat) {
  FakeUpstream fake;
  serve_fixtures(fake, {"m1"});
  // Pairs each format with the agent that uses it as a client; the agent's name goes into the
  // scope of the route.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"openai-chat", "codex"}, {"openai-responses", "codex"}, {"anthropic", "claude"}, {"gemini", "gemini"}};
  // One profile per provider format, named after it, all pointing at the same fake.
  for (const auto& [kind, agent] : kinds) store("u-" + kind, hm_test::provider_for(kind), kind, fake.url());
  Json calls = Json::array();
  for (const auto& [client, agent] : kinds)
    for (const auto& [upstream, unused] : kinds) {
      // A client on its own format is left out, which leaves 4 times 3, or 12, pairs.
      if (client == upstream) continue;
      // The bases for OpenAI clients end in "/v1", the others stop before the version. A chat
      // client on Gemini gets "/hm/local-api/u-gemini/codex-openai-chat/gemini/v1".
      const std::string base = url("/hm/local-api/u-" + upstream + "/" + agent + "-" + client + "/" + upstream +
                                   (client.starts_with("openai") ? "/v1" : ""));
      // Each pair is called whole and streamed, which makes 24 calls.
      for (bool stream : {false, true})
        calls.push_back({{"kind", client}, {"base", base}, {"key", bridge_key()}, {"model", "m1"}, {"stream", stream}});
    }
  // All calls are gathered first and run together; the results come back in the same order, so
  // they can be compared by index.
  const auto results = sdk(calls);
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], (Json{{"ok", true}, {"text", "hi there"}})) << calls[i].dump();
  // Every call went to a provider of another format, each streamed once and whole once per client.
  EXPECT_EQ(fake.seen().size(), calls.size());
}

}  // namespace

}  // namespace bridge_test
