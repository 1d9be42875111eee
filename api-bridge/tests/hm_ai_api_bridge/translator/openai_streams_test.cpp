#include "hm_ai_api_bridge/error.hpp"
#include "hm_ai_api_bridge/translator/openai_chat.hpp"
#include "hm_ai_api_bridge/translator/openai_responses.hpp"

#include "describe.hpp"

#include <gtest/gtest.h>

namespace {

namespace hs = hm_ai_api_bridge::stream;
namespace chat = hm_ai_api_bridge::translator::openai_chat;
namespace responses = hm_ai_api_bridge::translator::openai_responses;
using hm_ai_api_bridge::error::ApiBridgeError;
using hm_test_bridge::describe;
using Strings = std::vector<std::string>;

// Decodes the chunks of one stream; each chunk's events as one line.
template <class Decode>
Strings decode_all_openai(Decode decode, std::initializer_list<const char*> chunks, hs::EncodeState& state) {
  Strings out;
  for (const char* chunk : chunks) {
    std::string line;
    for (const auto& e : describe(decode(chunk, state))) line += (line.empty() ? "" : " ") + e;
    out.push_back(line);
  }
  return out;
}

Strings chat_stream(std::initializer_list<const char*> chunks, hs::EncodeState& state) {
  return decode_all_openai(chat::stream::decode::decode_chunk, chunks, state);
}
Strings responses_stream(std::initializer_list<const char*> chunks, hs::EncodeState& state) {
  return decode_all_openai(responses::stream::decode::decode_chunk, chunks, state);
}

TEST(ChatStreamDecoding, ContentIndicesIdsAndTheEndOfTheResponse) {
  hs::EncodeState s;
  EXPECT_EQ(chat_stream({"{}", "{}"}, s), (Strings{"ResponseStart(-,-)", ""}));

  hs::EncodeState text;
  EXPECT_EQ(chat_stream({R"({"id":"c","choices":[{"delta":{"role":"assistant","content":""}}]})",
                         R"({"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[{"delta":{"content":"b"}}]})",
                         R"({"choices":[{"delta":{"reasoning_content":"r"}}]})",
                         R"({"choices":[{"finish_reason":" tool_calls "}]})",
                         R"({"choices":[],"usage":{"prompt_tokens":5,"input_tokens":7,"completion_tokens":3}})",
                         R"({"choices":[],"usage":{"prompt_tokens":1}})"},
                        text),
            (Strings{"ResponseStart(c,-) MessageStart(assistant,c:0)",
                     R"(MessageStart(assistant,chatcmpl:0) ContentStart(0,{"type":"text","text":""}) TextDelta(0,a))",
                     "TextDelta(0,b)", R"(ContentStart(1,{"type":"reasoning"}) ReasoningDelta(1,r))",
                     "MessageStop(tool_call,-)", "ResponseStop(7/3/-)", ""}));
  EXPECT_TRUE(chat::stream::decode::decode_end(text).empty());

  hs::EncodeState calls;
  EXPECT_EQ(
      chat_stream({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"f"}}]}}]})",
                   R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}},{"index":2}]}}]})",
                   R"({"choices":[{"delta":{"refusal":"no"},"finish_reason":"STOP"}],"usage":{"total_tokens":9}})"},
                  calls),
      (Strings{"ResponseStart(-,-) MessageStart(assistant,chatcmpl:0) ToolCallDelta(f,x,)",
               "ToolCallDelta(-,x,{}) ToolCallDelta(-,tool_call_0_2,)", "MessageStop(unknown,-/-/9)"}));
  // The usage came with the finish: the stream's end gives the response's.
  EXPECT_EQ(describe(chat::stream::decode::decode_end(calls)), (Strings{"ResponseStop(-/-/9)"}));
}

TEST(ChatStreamDecoding, AnUpstreamErrorIsAnEventAndABadChunkIsRefused) {
  hs::EncodeState s;
  EXPECT_EQ(chat_stream({R"({"error":{"message":"overloaded"}})"}, s),
            (Strings{R"(ResponseStart(-,-) Error(overloaded,{"message":"overloaded"}))"}));
  EXPECT_TRUE(chat::stream::decode::decode_end(s).empty());
  hs::EncodeState t;
  try {
    chat::stream::decode::decode_chunk(R"({"choices":[{"index":"0"}]})", t);
    FAIL();
  } catch (const ApiBridgeError& e) {
    EXPECT_EQ(e.kind(), ApiBridgeError::Kind::InvalidResponse);
  }
  EXPECT_TRUE(t.empty());
}

TEST(ResponsesStreamDecoding, ContentIndicesTextsAndOnceGuardedEvents) {
  hs::EncodeState s;
  EXPECT_EQ(
      responses_stream(
          {R"({"type":"response.created","response":{"id":"r","model":"m"}})", R"({"type":"response.created"})",
           R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":5})",
           R"({"type":"response.output_text.delta","output_index":0,"content_index":0})",
           R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":"x"})",
           R"({"type":"response.output_text.done","output_index":1,"text":"ignored"})",
           R"({"type":"response.output_text.done","output_index":2,"text":"hello"})",
           R"({"type":"response.content_part.done","output_index":1})",
           R"({"type":"response.content_part.done","output_index":1})",
           R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","role":"assistant"}})",
           R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","role":"assistant"}})",
           R"({"type":"response.reasoning_summary_text.delta","delta":"s"})",
           R"({"type":"response.completed","response":{"usage":{"input_tokens":1}}})",
           R"({"type":"response.completed","response":{"usage":{"input_tokens":2}}})"},
          s),
      (Strings{"ResponseStart(r,m)", "", R"(ContentStart(0,{"type":"text","text":""}) TextDelta(0,5))",
               R"(ContentStart(1,{"type":"text","text":""}) TextDelta(1,))", "TextDelta(0,x)", "",
               R"(ContentStart(2,{"type":"text","text":""}) TextDelta(2,hello))", "ContentStop(0)", "",
               "MessageStop(-,-)", "", R"(Raw({"type":"response.reasoning_summary_text.delta","delta":"s"}))",
               "ResponseStop(1/-/-)", ""}));
}

TEST(ResponsesStreamDecoding, FunctionCallsAreNamedFromTheirItemAndNotRepeated) {
  hs::EncodeState s;
  EXPECT_EQ(
      responses_stream(
          {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":""}})",
           R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{}"})",
           R"({"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":"{}"})",
           R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":"{}"}})",
           R"({"type":"response.function_call_arguments.done","item_id":"fc_2","arguments":"[1]"})",
           R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","id":"fc_2","arguments":"[1]"}})",
           R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","call_id":"c3","name":"g","arguments":{"a":1}}})",
           R"({"type":"response.function_call_arguments.delta","delta":"z"})"},
          s),
      (Strings{"ResponseStart(-,-) ToolCallDelta(get_weather,call_1,)", "ToolCallDelta(get_weather,call_1,{})", "", "",
               "ToolCallDelta(-,fc_2,[1])", "", R"(ToolCallDelta(g,c3,{"a":1}))", "ToolCallDelta(-,function_call,z)"}));
}

TEST(ResponsesStreamDecoding, FailuresAreErrorsAndACutShortResponseEndsNormally) {
  hs::EncodeState s;
  EXPECT_EQ(
      responses_stream({R"({"type":"response.failed","response":{"error":{"message":"overloaded"}}})",
                        R"({"type":"response.failed"})", R"({"type":"error","code":"server_error","message":"boom"})"},
                       s),
      (Strings{R"(Error(overloaded,{"message":"overloaded"}))", "Error(response.failed,-)",
               R"(Error(boom,{"type":"error","code":"server_error","message":"boom"}))"}));
  hs::EncodeState cut;
  EXPECT_EQ(
      responses_stream(
          {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"},"usage":{"output_tokens":4}}})"},
          cut),
      (Strings{"ResponseStart(-,-) MessageStop(content_filter,-/4/-) ResponseStop(-/4/-)"}));
  hs::EncodeState bad;
  EXPECT_THROW(responses::stream::decode::decode_chunk(R"({"type":"x","output_index":"1"})", bad), ApiBridgeError);
  EXPECT_TRUE(bad.empty());
}

TEST(CompleteAnswers, ChatAndResponsesAnswersGiveTheEventsOfTheirStream) {
  EXPECT_EQ(
      describe(chat::response::decode(
          R"({"id":"c1","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hi","reasoning_content":"r"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})")),
      (Strings{"ResponseStart(c1,m)", "MessageStart(assistant,c1:0)", R"(ContentStart(0,{"type":"text","text":"Hi"}))",
               "TextDelta(0,Hi)", R"(ContentStop(0,{"type":"text","text":"Hi"}))",
               R"(ContentStart(1,{"type":"reasoning","text":"r"}))", "ReasoningDelta(1,r)",
               R"(ContentStop(1,{"type":"reasoning","text":"r"}))", "MessageStop(stop,3/2/5)", "ResponseStop(3/2/5)"}));
  EXPECT_EQ(
      describe(chat::response::decode(
          R"({"choices":[{"index":1,"message":{"role":"Assistant","content":""},"finish_reason":"function_call"},{"message":null}]})")),
      (Strings{"ResponseStart(-,-)", "MessageStart(assistant,chatcmpl:1)",
               R"(ContentStart(0,{"type":"text","text":""}))", R"(ContentStop(0,{"type":"text","text":""}))",
               "MessageStop(tool_call,-)", "ResponseStop(-)"}));
  EXPECT_THROW(chat::response::decode(R"({"choices":null})"), ApiBridgeError);

  EXPECT_EQ(
      describe(responses::response::decode(
          R"({"id":"resp_9","error":{"message":"quota"},"output":[{"type":"reasoning","content":[]},{"type":"reasoning","content":[{"type":"reasoning_text","text":"think"}]},{"type":"message","role":"moderator","content":[{"type":"output_text","text":"a"}]},{"type":"web_search_call","id":"ws"}],"usage":{"prompt_tokens":3,"input_tokens":5}})")),
      (Strings{"ResponseStart(resp_9,-)", R"(Error(quota,{"message":"quota"}))", "ReasoningDelta(1,think)",
               "MessageStart(assistant,resp_9:2)", R"(ContentStart(0,{"type":"text","text":"a"}))", "TextDelta(0,a)",
               R"(ContentStop(0,{"type":"text","text":"a"}))", "MessageStop(-,-)",
               R"(Raw({"id":"ws","type":"web_search_call"}))", "ResponseStop(5/-/-)"}));
}

TEST(ChatStreamEncoding, ToolCallIndicesFollowTheCallIds) {
  hs::EncodeState s;
  EXPECT_EQ(chat::stream::encode::tool_call_index(s, "a"), 0u);
  EXPECT_EQ(chat::stream::encode::tool_call_index(s, "b"), 1u);
  EXPECT_EQ(chat::stream::encode::tool_call_index(s, "a"), 0u);
  EXPECT_EQ(chat::stream::encode::finish_to_openai(hm_ai_api_bridge::universal::model::FinishReason::Unknown), "null");
}

}  // namespace
