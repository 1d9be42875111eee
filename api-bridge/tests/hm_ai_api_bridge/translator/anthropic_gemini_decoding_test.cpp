#include "hm_ai_api_bridge/error.hpp"
#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"

#include "describe.hpp"

#include "common/record.hpp"

#include <gtest/gtest.h>

namespace {

namespace hs = hm_ai_api_bridge::stream;
namespace am = hm_ai_api_bridge::translator::anthropic_messages;
namespace gm = hm_ai_api_bridge::translator::gemini_generate_content;
using hm_ai_api_bridge::error::ApiBridgeError;
using hm_test_bridge::describe;
using Strings = std::vector<std::string>;

// Each chunk's events as one line.
template <class Decode>
Strings decode_all(Decode decode, std::initializer_list<const char*> chunks, hs::EncodeState& state) {
  Strings out;
  for (const char* chunk : chunks) {
    std::string line;
    for (const auto& e : describe(decode(chunk, state))) line += (line.empty() ? "" : " ") + e;
    out.push_back(line);
  }
  return out;
}

Strings anthropic_stream(std::initializer_list<const char*> chunks, hs::EncodeState& state) {
  return decode_all(am::stream::decode::decode_chunk, chunks, state);
}
Strings gemini_stream(std::initializer_list<const char*> chunks, hs::EncodeState& state) {
  return decode_all(gm::stream::decode_stream_chunk, chunks, state);
}

template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const ApiBridgeError& e) {
    return e.what();
  }
  return "no failure";
}

TEST(AnthropicStreamDecoding, StartsOnceToolIdentitiesByIndexAndTheUsageOfTheStart) {
  hs::EncodeState s;
  EXPECT_EQ(
      anthropic_stream(
          {R"({"type":"ping"})",
           R"({"type":"message_start","message":{"id":"msg_1","model":"m","usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":1}}})",
           R"({"type":"message_start","message":{"id":"msg_1"}})",
           R"({"type":"message_start","message":{"id":"msg_2"}})",
           R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"read","input":{}}})",
           R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
           R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"","name":"write"}})",
           R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
           R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta"}})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
           R"({"type":"content_block_stop"})",
           R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":12}})",
           R"({"type":"message_stop"})", R"({"type":"message_stop"})"},
          s),
      (Strings{"", "ResponseStart(msg_1,m) MessageStart(assistant,msg_1)", "", "MessageStart(assistant,msg_2)",
               R"(ContentStart(1,{"type":"tool_call","id":"toolu_1","name":"read","arguments":{}}))",
               "ToolCallDelta(read,toolu_1,{\"a\":)",
               // The empty id stores nothing: the first block's id stays.
               "", "ToolCallDelta(write,toolu_1,1})", "ToolCallDelta(-,tool_call_3,)",
               R"(Raw({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}}))",
               "ContentStop(0)",
               // The input tokens come from "message_start": 10 plus 5 cached.
               "MessageStop(tool_call,15/12/27)", "ResponseStop(15/12/27)", ""}));
}

TEST(AnthropicStreamDecoding, ErrorsOfTheProviderAndOfTheChunk) {
  hs::EncodeState s;
  EXPECT_EQ(anthropic_stream({R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
                              R"({"type":"error"})", R"({"type":"future_event","x":1})"},
                             s),
            (Strings{R"(Error(busy,{"type":"overloaded_error","message":"busy"}))", "Error(Anthropic stream error,-)",
                     R"(Raw({"type":"future_event","x":1}))"}));
  hs::EncodeState t;
  EXPECT_EQ(failure([&] { am::stream::decode::decode_chunk("[1]", t); }).rfind("invalid response: ", 0), 0u);
  EXPECT_EQ(failure([&] {
              am::stream::decode::decode_chunk(R"({"type":"x","index":"1"})", t);
            }).rfind("invalid response: ", 0),
            0u);
  EXPECT_TRUE(t.empty());
}

TEST(AnthropicResponseDecoding, BlocksInOrderAndTheUsageTwice) {
  EXPECT_EQ(
      describe(am::response::decode(
          R"({"id":"msg_1","role":"critic","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"f","input":{"x":1}}],"stop_reason":"refusal","usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":3,"output_tokens":7}})")),
      (Strings{"ResponseStart(msg_1,-)", "MessageStart(assistant,msg_1)",
               R"(ContentStart(0,{"type":"text","text":"a"}))", "TextDelta(0,a)",
               R"(ContentStop(0,{"type":"text","text":"a"}))",
               R"(ContentStart(1,{"type":"tool_call","id":"t","name":"f","arguments":{"x":1}}))",
               R"(ToolCallDelta(f,t,{"x":1}))",
               R"(ContentStop(1,{"type":"tool_call","id":"t","name":"f","arguments":{"x":1}}))",
               "MessageStop(unknown,18/7/25)", "ResponseStop(18/7/25)"}));
  EXPECT_EQ(describe(am::response::decode(R"({"role":"user","usage":{"output_tokens":3}})")),
            (Strings{"ResponseStart(-,-)", "MessageStart(user,anthropic_message)", "MessageStop(-,-/3/-)",
                     "ResponseStop(-/3/-)"}));
  // An error object in place of a message reaches the client as an error.
  EXPECT_EQ(describe(am::response::decode(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})")),
            (Strings{"ResponseStart(-,-)", R"(Error(busy,{"type":"overloaded_error","message":"busy"}))",
                     "ResponseStop(-)"}));
  EXPECT_EQ(failure([] { am::response::decode(R"("text")"); }).rfind("invalid response: ", 0), 0u);
}

TEST(GeminiStreamDecoding, BlocksNumberedAcrossTheStreamAndClosedOnSwitch) {
  hs::EncodeState s;
  EXPECT_EQ(
      gemini_stream(
          {R"({"responseId":"r","modelVersion":"m","candidates":[{"content":{"parts":[{"text":"Hi"},{"text":""}]}}]})",
           R"({"candidates":[{"content":{"parts":[{"text":" there"}]}}]})",
           R"({"candidates":[{"content":{"parts":[{"thought":true,"text":"hmm","thoughtSignature":"s"}]}}]})",
           R"({"candidates":[{"content":{"parts":[{"text":"ok"},{"functionCall":{"name":"read","args":{"p":1}}},{"function_call":{"name":"read"}},{"functionCall":{"id":"c9","name":"read"}}]}}]})",
           R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"read"}}]},"finishReason":"MALFORMED_FUNCTION_CALL"}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":6,"totalTokenCount":10}})",
           R"({"candidates":[{},{"finishReason":"STOP"}]})", R"({"candidates":[]})"},
          s),
      (Strings{
          R"(ResponseStart(r,m) MessageStart(assistant,gemini-message-0) ContentStart(0,{"type":"text","text":""}) TextDelta(0,Hi))",
          "TextDelta(0, there)",
          R"(ContentStop(0) ContentStart(1,{"type":"reasoning","encrypted":"s"}) ReasoningDelta(1,hmm))",
          // Calls without "id" are named by function and place.
          R"(ContentStop(1) ContentStart(2,{"type":"text","text":""}) TextDelta(2,ok) ContentStop(2) )"
          R"(ContentStart(3,{"type":"tool_call","id":"read_0","name":"read","arguments":{"p":1}}) ToolCallDelta(read,read_0,{"p":1}) )"
          R"(ContentStop(3,{"type":"tool_call","id":"read_0","name":"read","arguments":{"p":1}}) )"
          R"(ContentStart(4,{"type":"tool_call","id":"read_1","name":"read","arguments":{}}) ToolCallDelta(read,read_1,{}) )"
          R"(ContentStop(4,{"type":"tool_call","id":"read_1","name":"read","arguments":{}}) )"
          R"(ContentStart(5,{"type":"tool_call","id":"c9","name":"read","arguments":{}}) ToolCallDelta(read,c9,{}) )"
          R"(ContentStop(5,{"type":"tool_call","id":"c9","name":"read","arguments":{}}))",
          R"(ContentStart(6,{"type":"tool_call","id":"read_2","name":"read","arguments":{}}) ToolCallDelta(read,read_2,{}) )"
          R"(ContentStop(6,{"type":"tool_call","id":"read_2","name":"read","arguments":{}}) MessageStop(unknown,4/6/10) ResponseStop(4/6/10))",
          "MessageStop(-,-) ResponseStop(-)", ""}));
}

TEST(GeminiStreamDecoding, AnErrorObjectIsTheProvidersErrorAndAnythingElseFails) {
  hs::EncodeState s;
  EXPECT_EQ(gemini_stream({R"({"error":{"code":503,"message":"busy","status":"UNAVAILABLE"}})"}, s),
            (Strings{R"(ResponseStart(-,-) Error(busy,{"code":503,"message":"busy","status":"UNAVAILABLE"}))"}));
  EXPECT_EQ(failure([&] { gm::stream::decode_stream_chunk(R"({"candidates":{}})", s); }),
            "invalid response: Gemini response missing candidates");
}

TEST(GeminiStreamDecoding, AMemberGivenTwiceCountsByItsLastValueAndOddPartsStayWhole) {
  struct Case {
    const char* chunk;
    const char* events;
  };
  for (
      const auto& c : std::vector<Case>{
          {R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"content":{"parts":[{"text":"b","text":"c"}]}}],"responseId":"r","responseId":5,"modelVersion":"m"})",
           R"(ResponseStart(-,m) MessageStart(assistant,gemini-message-0) ContentStart(0,{"type":"text","text":""}) TextDelta(0,c))"},
          {R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"candidates":[]})", "ResponseStart(-,-)"},
          {R"({"candidates":[{"content":{"parts":[{"text":"x"}],"parts":{}}}]})",
           "ResponseStart(-,-) MessageStart(assistant,gemini-message-0)"},
          // A text part with more members is read whole: here a thought.
          {R"({"candidates":[{"content":{"parts":[{"text":"hmm","thought":true},{"text":"a","text":7},"s",{}]}}]})",
           R"(ResponseStart(-,-) MessageStart(assistant,gemini-message-0) ContentStart(0,{"type":"reasoning"}) ReasoningDelta(0,hmm) )"
           R"(ContentStop(0) ContentStart(1,{"type":"unknown","raw":{"text":7}}) ContentStop(1,{"type":"unknown","raw":{"text":7}}) )"
           R"(ContentStart(2,{"type":"unknown","raw":"s"}) ContentStop(2,{"type":"unknown","raw":"s"}) )"
           R"(ContentStart(3,{"type":"unknown","raw":{}}) ContentStop(3,{"type":"unknown","raw":{}}))"},
          // Only the first candidate's content and reason count; any
          // candidate's reason finishes.
          {R"({"candidates":[{"finishReason":"STOP","finishReason":7},{"content":{"parts":[{"text":"no"}]},"finishReason":"STOP"}],"usageMetadata":{"candidatesTokenCount":3,"candidatesTokenCount":4,"promptTokenCount":-1}})",
           "ResponseStart(-,-) MessageStart(assistant,gemini-message-0) MessageStop(-,-/4/-) ResponseStop(-/4/-)"},
          {R"({"candidates":[7,{"finishReason":null}],"usageMetadata":[1]})",
           "ResponseStart(-,-) MessageStart(assistant,gemini-message-0) MessageStop(-,-/-/-) ResponseStop(-/-/-)"},
          {R"({"error":{"message":"gone"},"error":{"message":"busy"}})",
           R"(ResponseStart(-,-) Error(busy,{"message":"busy"}))"},
      }) {
    hs::EncodeState s;
    EXPECT_EQ(gemini_stream({c.chunk}, s), (Strings{c.events})) << c.chunk;
  }
  hs::EncodeState s;
  for (const char* chunk : {"[]", "5", R"({"candidates":[],"candidates":{}})"})
    EXPECT_EQ(failure([&] { gm::stream::decode_stream_chunk(chunk, s); }),
              "invalid response: Gemini response missing candidates")
        << chunk;
}

// The parser's reason for refusing a text, or "no error".
std::string parse_error(const std::string& text) {
  try {
    hm_ai_api_bridge::json::Value::parse(text);
  } catch (const common::record::ReadError& e) {
    return e.reason();
  }
  return "no error";
}

TEST(GeminiStreamDecoding, ABrokenMemberFailsTheChunkAsTheParserWould) {
  // The chunk is read without building what the decoder does not look at,
  // but every member is still read as the parser reads it.
  std::string deep = std::string(130, '[') + std::string(130, ']');
  std::string nested = std::string(124, '[') + std::string(124, ']');
  for (const std::string& bad : {std::string("tru"), std::string("[1,]"), std::string(R"({"a" 1})"),
                                 std::string(R"("\x")"), std::string("1e"), std::string("nul"), deep, nested}) {
    for (const std::string& chunk :
         {R"({"other":)" + bad + R"(,"candidates":[]})", R"({"candidates":[{"index":)" + bad + R"(}]})",
          R"({"candidates":[{},{"content":)" + bad + R"(}]})",
          R"({"candidates":[{"content":{"role":)" + bad + R"(,"parts":[]}}]})",
          R"({"candidates":[{"content":{"parts":[{"text":"a","x":)" + bad + R"(}]}}]})",
          R"({"candidates":[{"content":{"parts":[)" + bad + R"(]}}]})",
          R"({"candidates":[],"usageMetadata":{"totalTokenCount":)" + bad + R"(}})",
          R"({"responseId":)" + bad + R"(,"candidates":[]})"}) {
      std::string expected = parse_error(chunk);
      hs::EncodeState s;
      std::string got = "no error";
      try {
        gm::stream::decode_stream_chunk(chunk, s);
      } catch (const ApiBridgeError& e) {
        got = e.kind() == ApiBridgeError::Kind::InvalidResponse ? e.detail() : e.what();
      }
      if (expected == "no error") EXPECT_EQ(got, "no error") << chunk;
      else EXPECT_EQ(got, expected) << chunk;
    }
  }
}

TEST(GeminiResponseDecoding, OnePartOneIndexAndTheFirstCandidateOnly) {
  EXPECT_EQ(
      describe(gm::response::decode_response(
          R"({"candidates":[{"content":{"parts":[{"thought":true},{"functionCall":{"name":"ls","args":null}},{"functionResponse":{}},{"text":"Hi"},{"functionCall":{"name":"ls"}}]},"finishReason":"RECITATION"},{"content":{"parts":[{"text":"no"}]}}],"usageMetadata":{"totalTokenCount":10,"promptTokenCount":1.0}})")),
      (Strings{"ResponseStart(-,-)", "MessageStart(assistant,gemini-message-0)",
               R"(ContentStart(0,{"type":"reasoning"}))", R"(ContentStop(0,{"type":"reasoning"}))",
               R"(ContentStart(1,{"type":"tool_call","id":"ls_0","name":"ls","arguments":null}))",
               "ToolCallDelta(ls,ls_0,null)",
               R"(ContentStop(1,{"type":"tool_call","id":"ls_0","name":"ls","arguments":null}))",
               R"(ContentStart(2,{"type":"unknown","raw":{"functionResponse":{}}}))",
               R"(ContentStop(2,{"type":"unknown","raw":{"functionResponse":{}}}))",
               R"(ContentStart(3,{"type":"text","text":"Hi"}))", "TextDelta(3,Hi)",
               R"(ContentStop(3,{"type":"text","text":"Hi"}))",
               R"(ContentStart(4,{"type":"tool_call","id":"ls_1","name":"ls","arguments":{}}))",
               "ToolCallDelta(ls,ls_1,{})",
               R"(ContentStop(4,{"type":"tool_call","id":"ls_1","name":"ls","arguments":{}}))",
               "MessageStop(content_filter,-/-/10)", "ResponseStop(-/-/10)"}));
  EXPECT_EQ(describe(gm::response::decode_response(R"({"candidates":[],"usageMetadata":5})")),
            (Strings{"ResponseStart(-,-)", "ResponseStop(-/-/-)"}));
  EXPECT_EQ(failure([] { gm::response::decode_response(R"({"candidate":[]})"); }),
            "invalid response: Gemini response missing candidates");
}

TEST(GeminiResponseEncoding, OneCandidateFromTheFoldedAnswer) {
  EXPECT_EQ(gm::response::encode_response({}).text(),
            R"({"candidates":[{"content":{"role":"model","parts":[{"text":""}]}}]})");
  std::vector<hs::UniversalEvent> events = gm::response::decode_response(
      R"({"responseId":"r","modelVersion":"m","candidates":[{"content":{"parts":[{"thought":true,"text":"plan"},{"text":"a"},{"functionCall":{"name":"ls","args":{}}}]},"finishReason":"MALFORMED_FUNCTION_CALL"}],"usageMetadata":{"totalTokenCount":10}})");
  EXPECT_EQ(
      gm::response::encode_response(events).text(),
      R"({"responseId":"r","candidates":[{"content":{"role":"model","parts":[{"thought":true,"text":"plan"},{"text":"a"},{"functionCall":{"name":"ls","args":{}},"thoughtSignature":"skip_thought_signature_validator"}]},"finishReason":"FINISH_REASON_UNSPECIFIED"}],"usageMetadata":{"totalTokenCount":10},"modelVersion":"m"})");
}

}  // namespace
