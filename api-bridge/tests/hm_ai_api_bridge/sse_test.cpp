#include "hm_ai_api_bridge/sse.hpp"

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/schema/openai.hpp"
#include "hm_ai_api_bridge/translator/openai_chat.hpp"

#include "hm_ai_api_bridge/error.hpp"

#include "common/error.hpp"
#include "common/record.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace hs = hm_ai_api_bridge::stream;
namespace json = hm_ai_api_bridge::json;
namespace sse = hm_ai_api_bridge::sse;
namespace oa = hm_ai_api_bridge::schema::openai;
namespace chat = hm_ai_api_bridge::translator::openai_chat;
using hm_ai_api_bridge::error::ApiBridgeError;
using Strings = std::vector<std::string>;

// The data of every event, the stream fed in pieces of `piece` bytes.
Strings cut(std::string_view stream, size_t piece) {
  Strings out;
  sse::Cutter cutter;
  auto on_data = [&](std::string_view data) { out.emplace_back(data); };
  for (size_t at = 0; at < stream.size(); at += piece) cutter.feed(stream.substr(at, piece), on_data);
  cutter.finish(on_data);
  return out;
}

TEST(SseCutter, EndsLinesAtLfCrlfOrCrWhereverTheStreamIsSplit) {
  struct Case {
    std::string stream;
    Strings data;
  };
  for (const auto& c : std::vector<Case>{
           {"data: a\n\ndata: b\n\n", {"a", "b"}},
           {"data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
           {"data: a\r\rdata: b\r\r", {"a", "b"}},
           // CR-ended lines before an LF-ended one, and one line in two parts.
           {"data: a\rdata: b\r\rdata: c\n\n", {"a\nb", "c"}},
           {"event: x\r\ndata: 1\ndata: 2\r\r: comment\ndata:3\n\n", {"1\n2", "3"}},
           // A CR that ends a piece, its LF in the next one: one line end.
           {"data: a\r\n\r\n", {"a"}},
           {"data: not closed", {"not closed"}},
           {"\n\r\n\r", {}},
       }) {
    for (size_t piece = 1; piece <= c.stream.size(); ++piece)
      EXPECT_EQ(cut(c.stream, piece), c.data) << testing::PrintToString(c.stream) << " in pieces of " << piece;
  }
}

TEST(SseCutter, AnEventTheCallbackRefusedStaysWholeAfterItsBytesAreGone) {
  // An event is handed on from the fed bytes themselves; one whose callback
  // threw stays unfinished, joined with the next one's data as before, and
  // must not point into bytes that are gone by then.
  sse::Cutter cutter;
  Strings out;
  {
    std::string bytes = "data: refused\n\n";
    EXPECT_THROW(cutter.feed(bytes, [](std::string_view) { throw std::runtime_error("no"); }), std::runtime_error);
    bytes.assign(bytes.size(), '#');
  }
  auto on_data = [&](std::string_view data) { out.emplace_back(data); };
  {
    std::string bytes = "data: next\n\ndata: a";
    cutter.feed(bytes, on_data);
    bytes.assign(bytes.size(), '#');
  }
  cutter.feed("\ndata: b\n\n", on_data);
  cutter.finish(on_data);
  EXPECT_EQ(out, (Strings{"refused\nnext", "a\nb"}));
}

TEST(JsonWriter, EscapesEveryQuoteBackslashAndControlByteWhereverItStands) {
  // Around each special byte, texts of every length up to two words long,
  // so that it stands at every place of a word and in the tail.
  for (char special : {'"', '\\', '\x01', '\x1f', '\n', '\t'}) {
    for (size_t length = 1; length <= 17; ++length) {
      for (size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = special;
        std::string quoted;
        json::append_quoted(quoted, text);
        json::Value back = json::Value::parse(quoted);
        ASSERT_TRUE(back.as_string()) << quoted;
        EXPECT_EQ(*back.as_string(), text) << quoted;
        EXPECT_GT(quoted.size(), length + 2) << quoted;
      }
    }
  }
  // Bytes that need no escape, UTF-8 and DEL among them, are kept as they are.
  std::string plain = "caf\xc3\xa9 \x7f \xe2\x80\xa8 spaces and ~ marks!";
  std::string quoted;
  json::append_quoted(quoted, plain);
  EXPECT_EQ(quoted, "\"" + plain + "\"");
}

std::string written(json::Raw data, std::optional<std::string> name = std::nullopt) {
  std::string out;
  sse::write_event(hs::WireEvent{std::move(name), std::move(data)}, out);
  return out;
}

TEST(SseWriteEvent, NamesAnEventByItsTypeWhereverTheMemberStands) {
  struct Case {
    const char* data;
    const char* name;  // "" for no event line
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"message_start","x":1})", "message_start"},
           {R"({"a":{"type":"inner"},"type":"outer"})", "outer"},
           {R"({"id":"chatcmpl-1","choices":[{"type":"no"}]})", ""},
           // Our encoders write "type" first, and the first member names them.
           {R"({"type":"first","type":"last"})", "first"},
           // Elsewhere, a key given twice means its last value.
           {R"({"a":1,"type":"first","type":"last"})", "last"},
           {R"({"a":1,"type":"first","type":5})", ""},
           {R"({"type":7})", ""},
           {R"({"typ\u0065":"escaped_key"})", "escaped_key"},
           {R"({"a":1,"type":"line\nbreak"})", ""},
           {R"([{"type":"x"}])", ""},
       }) {
    std::string expected = *c.name ? std::string("event: ") + c.name + "\n" : std::string();
    expected += std::string("data: ") + c.data + "\n\n";
    EXPECT_EQ(written(json::Raw::trusted(c.data)), expected) << c.data;
  }
  EXPECT_EQ(written(json::Raw::trusted(R"({"type":"x"})"), "given"), "event: given\ndata: {\"type\":\"x\"}\n\n");
}

// The reader's reason for refusing a chunk, or "no error".
std::string read_error(const std::string& chunk) {
  try {
    oa::read<oa::ChatCompletionChunk>(chunk);
  } catch (const common::record::ReadError& e) {
    return e.reason();
  }
  return "no error";
}

// What the decoder says of the chunk, or "no error".
std::string decode_error(const std::string& chunk) {
  hs::EncodeState state;
  try {
    chat::stream::decode::decode_chunk(chunk, state);
  } catch (const ApiBridgeError& e) {
    EXPECT_EQ(e.kind(), ApiBridgeError::Kind::InvalidResponse);
    return e.detail();
  }
  return "no error";
}

TEST(ChatStreamDecoding, ChecksTheMembersItDropsAsTheRecordReaderDoes) {
  // Unknown members are not kept for the decoder, but a broken one still
  // fails the chunk with the record reader's own words.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  for (const std::string& bad :
       {std::string("tru"), std::string("[1,]"), std::string(R"({"a" 1})"), std::string(R"("\x")"), std::string("1e"),
        std::string("nul"), std::string(R"({"a":[1 2]})"), deep}) {
    for (const std::string& chunk :
         {R"({"object":)" + bad + R"(,"choices":[]})", R"({"choices":[{"index":0,"logprobs":)" + bad + R"(}]})",
          R"({"choices":[{"delta":{"content":"x","extra":)" + bad + R"(}}]})"}) {
      std::string expected = read_error(chunk);
      ASSERT_NE(expected, "no error") << chunk;
      EXPECT_EQ(decode_error(chunk), expected) << chunk;
    }
  }
}

// What the chat stream decoder reads of a chunk record, as one line.
std::string summary(const oa::ChatCompletionChunk& c) {
  auto opt = [](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<uint64_t>>)
      return v ? std::to_string(*v) : std::string("-");
    else return v ? json::Raw::string(*v).text : std::string("-");
  };
  std::string out = opt(c.id) + " " + opt(c.model) + " usage:" + (c.usage ? "yes" : "-");
  if (const json::Raw* e = c.extra.find("error")) out += " error:" + e->text;
  for (const auto& choice : c.choices) {
    out += " [" + opt(choice.index) + " " + opt(choice.finish_reason) + (choice.message ? " message" : "");
    if (const auto& d = choice.delta) {
      out += " delta " + opt(d->role) + " " + opt(d->refusal) + " calls:" + std::to_string(d->tool_calls.size());
      if (!d->content) out += " content:-";
      else if (const std::string* t = d->content->text()) out += " content:" + json::Raw::string(*t).text;
      else out += " content:other";
      if (const json::Raw* r = d->extra.find("reasoning_content")) out += " reasoning:" + r->text;
    }
    out += "]";
  }
  return out;
}

TEST(ChatStreamDecoding, ReadsAChunkAsTheRecordReaderDoesWhateverItsShape) {
  // The usual chunk is read by hand, anything else by the record reader;
  // both give the same record.
  for (
      const std::string& chunk : std::vector<std::string>{
          R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1718000000,"model":"m","system_fingerprint":"fp","choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})",
          " {\"id\" : \"a\" ,\n\t\"choices\" : [ { \"index\" : 1 , \"delta\" : { \"content\" : \"x\" } } ] }\r\n",
          R"({"choices":[{"delta":{"content":"q\"\\\/\b\f\n\r\t\u00e9\u4e2d\u0001 é"}}]})",
          R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})",
          R"({"choices":[{"delta":{"content":null,"reasoning_content":"think\n","refusal":"no"}}]})",
          R"({"choices":[{"delta":{"reasoning_content":null,"role":null}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})",
          R"({"choices":[{"delta":{},"finish_reason":"stop","index":null,"n":-5,"ok":true,"no":false}],"usage":null})",
          R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
          R"({"choices":[{"delta":null,"message":null}],"created":1.5,"id":null})",
          R"({"choices":[{"delta":{"content":[{"type":"text","text":"t"}]}}]})",
          R"({"choices":[{"delta":{"content":5}}]})",
          R"({"error":{"message":"busy"},"choices":[]})",
          R"({"choices":[{"index":18446744073709551615}]})",
          R"({"x":{"y":[1]},"choices":[{"logprobs":{"content":[]},"delta":{"extra":[1],"content":"k"}}]})",
          R"({})",
      }) {
    oa::ChatCompletionChunk general = oa::read<oa::ChatCompletionChunk>(chunk);
    json::Map all = std::move(general.extra);
    general.extra = {};
    if (const json::Raw* e = all.find("error")) general.extra.insert_or_assign("error", *e);
    EXPECT_EQ(summary(oa::read_stream_chunk(chunk)), summary(general)) << chunk;
  }
  // And where the record reader refuses a chunk, the decoder says its words.
  for (const std::string& chunk : std::vector<std::string>{
           R"({"id":"a","id":"b","choices":[]})",
           R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
           R"({"choices":[{"index":1.0}]})",
           R"({"choices":[{"index":-1}]})",
           R"({"choices":[{"index":01}]})",
           R"({"choices":[{"delta":{"content":"\ud800"}}]})",
           R"({"choices":[{"delta":{"content":"\x"}}]})",
           R"({"choices":[{"delta":{"content":"\u12"}}]})",
           R"({"choices":null})",
           R"({"choices":[{"delta":{"content":"a"}}]} x)",
           R"({"choices":[{"delta":{"content":"a"}},]})",
           R"({"choices":[{"delta":{"content":"a"}}])",
           R"({"model":nulll,"choices":[]})",
           R"({"model":truefalse,"choices":[]})",
           R"({"choices":[{"finish_reason":"a)",
           "{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}",
           "[]",
       }) {
    std::string expected = read_error(chunk);
    ASSERT_NE(expected, "no error") << chunk;
    EXPECT_EQ(decode_error(chunk), expected) << chunk;
  }
}

TEST(ChatStreamDecoding, FindsWhereEveryTextEndsWhereverItsQuoteOrEscapeStands) {
  // Texts, keys and dropped members of every length up to two words and a
  // half, with an escape or a multi-byte letter at every place of a word.
  for (std::string_view special : {"\\\"", "\\\\", "\\n", "\\u00e9", "\xc3\xa9", ""}) {
    for (size_t length = 0; length <= 20; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, special);
        std::string chunk = R"({"id":")" + text + R"(","x":")" + text + R"(",")" + text +
                            R"(":1,"choices":[{"delta":{"content":")" + text + R"("}}]})";
        oa::ChatCompletionChunk general = oa::read<oa::ChatCompletionChunk>(chunk);
        general.extra = {};
        EXPECT_EQ(summary(oa::read_stream_chunk(chunk)), summary(general)) << chunk;
      }
    }
  }
}

// A responses event record as one line: every member it keeps.
std::string summary(const oa::ResponsesStreamEvent& e) {
  auto text = [](const std::optional<std::string>& v) { return v ? json::Raw::string(*v).text : std::string("-"); };
  auto number = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
  std::string out = text(e.type) + " " + number(e.sequence_number) + " " + text(e.item_id) + " " +
                    number(e.output_index) + " " + number(e.content_index) + " " + (e.delta ? e.delta->text : "-") +
                    (e.response ? " response" : "") + (e.item ? " item" : "") +
                    (e.error ? " error:" + e.error->text : "");
  for (const auto& [k, v] : e.extra) out += " " + k + "=" + v.text;
  return out;
}

TEST(ResponsesStreamDecoding, ReadsAnEventAsTheRecordReaderDoesWhateverItsShape) {
  // The same event with its first key escaped, which only the record reader
  // reads, gives the same record.
  auto escaped_first_key = [](std::string text) {
    size_t quote = text.find('"');
    char c = text[quote + 1];
    const char* hex = "0123456789abcdef";
    return text.substr(0, quote + 1) + "\\u00" + hex[c >> 4] + hex[c & 0xf] + text.substr(quote + 2);
  };
  for (
      const std::string& event : std::vector<std::string>{
          R"({"type":"response.output_text.delta","sequence_number":7,"item_id":"msg_1","output_index":0,"content_index":0,"delta":" the quick","logprobs":[]})",
          " { \"type\" : \"response.output_text.delta\" ,\n \"delta\" : \"a\\n\\\"b\\u00e9\" , \"obfuscation\" : \"x\" "
          "} ",
          R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":1,"delta":"{\"a\":1}"})",
          R"({"type":"x","delta":null,"item_id":null,"sequence_number":null,"a":true,"b":false,"c":null,"d":-3,"e":{},"f":[ ],"a":"again"})",
          R"({"type":"x","delta":5,"g":[1],"h":{"i":2},"j":1.5})",
          R"({"type":"response.created","response":{"id":"resp_1","object":"response","status":"in_progress","model":"m","output":[]}})",
          R"({"type":"response.output_item.added","item":{"id":"msg_1","type":"message","role":"assistant","content":[]}})",
          R"({"type":"error","error":{"message":"busy"},"item":null})",
          R"({"type":"response.output_text.delta","delta":"\ud83d\ude00"})",
          R"({"type":"response.output_text.done","text":"all","logprobs":[],"arguments":"{}"})",
      }) {
    oa::ResponsesStreamEvent general = oa::read<oa::ResponsesStreamEvent>(escaped_first_key(event));
    EXPECT_EQ(summary(oa::read<oa::ResponsesStreamEvent>(event)), summary(general)) << event;
    // The decoder's read keeps only the members it looks at.
    json::Map all = std::move(general.extra);
    general.extra = {};
    for (const char* k : {"text", "arguments"})
      if (const json::Raw* v = all.find(k)) general.extra.insert_or_assign(k, *v);
    EXPECT_EQ(summary(oa::read_decoded_stream_event(event)), summary(general)) << event;
  }
  for (const std::string& event : std::vector<std::string>{
           R"({"type":"a","type":"b"})", R"({"output_index":-1})", R"({"output_index":1.0})", R"({"delta":"\x"})",
           R"({"delta":"a")", R"({"delta":"a"} x)", R"({"delta":"a",})", R"({"delta":tru})", R"({"e":[}})",
           R"({"delta":"\ud800"})", "{\"delta\":\"\xc3\"}", "[]", R"({"sequence_number":01})"}) {
    EXPECT_THROW(oa::read<oa::ResponsesStreamEvent>(event), common::record::ReadError) << event;
    EXPECT_THROW(oa::read_decoded_stream_event(event), common::record::ReadError) << event;
  }
}

}  // namespace
