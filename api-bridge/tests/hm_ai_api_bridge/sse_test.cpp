#include "hm_ai_api_bridge/sse.hpp"

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/schema/openai.hpp"
#include "hm_ai_api_bridge/translator/openai_chat.hpp"

#include "hm_ai_api_bridge/error.hpp"

#include "common/error.hpp"
#include "common/record.hpp"

#include <gtest/gtest.h>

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

}  // namespace
