#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

namespace um = hm_ai_api_bridge::universal::model;
namespace content = hm_ai_api_bridge::translator::gemini_generate_content::shared::content;
using hm_ai_api_bridge::json::Raw;
using hm_ai_api_bridge::json::Value;

// A part, the block it reads as, and that block written back as a part.
struct Case {
  const char* part;
  const char* block;
  const char* written;
};

const Case kCases[] = {
    {R"({"text":"hi","thoughtSignature":"s"})", R"({"type":"text","text":"hi"})", R"({"text":"hi"})"},
    {R"({"thought":true,"text":"plan","thoughtSignature":"s","functionCall":{"name":"x"}})",
     R"({"type":"reasoning","text":"plan","encrypted":"s"})",
     R"({"thought":true,"text":"plan","thoughtSignature":"s"})"},
    {R"({"thought":true,"text":""})", R"({"type":"reasoning"})", R"({"thought":true})"},
    {R"({"thought":"yes","text":"x"})", R"({"type":"text","text":"x"})", R"({"text":"x"})"},
    {R"({"inlineData":{"mimeType":"image/png","data":"AAAA"}})",
     R"({"type":"image","mediaType":"image/png","data":"AAAA"})",
     R"({"inlineData":{"mimeType":"image/png","data":"AAAA"}})"},
    {R"({"inline_data":{"mime_type":"application/pdf","data":"QUJD"}})",
     R"({"type":"file","mediaType":"application/pdf","data":"QUJD"})",
     R"({"inlineData":{"mimeType":"application/pdf","data":"QUJD"}})"},
    {R"({"inlineData":{"data":"QUJD"}})", R"({"type":"file","data":"QUJD"})",
     R"({"inlineData":{"mimeType":"application/octet-stream","data":"QUJD"}})"},
    {R"({"fileData":{"mimeType":"image/jpeg","fileUri":"gs://b/o"}})",
     R"({"type":"image","mediaType":"image/jpeg","url":"gs://b/o"})",
     R"({"fileData":{"mimeType":"image/jpeg","fileUri":"gs://b/o"}})"},
    {R"({"functionCall":{"name":"ls"}})", R"({"type":"tool_call","id":"ls","name":"ls","arguments":{}})",
     R"({"functionCall":{"id":"ls","name":"ls","args":{}},"thoughtSignature":"skip_thought_signature_validator"})"},
    {R"({"functionCall":{"id":"c1","name":"ls","args":[1]},"thought_signature":"abc"})",
     R"({"type":"tool_call","id":"c1","name":"ls","arguments":[1],"extensions":{"thoughtSignature":"abc"}})",
     R"({"functionCall":{"id":"c1","name":"ls","args":[1]},"thoughtSignature":"abc"})"},
    {R"({"functionResponse":{"name":"ls","response":{}}})",
     R"({"type":"unknown","raw":{"functionResponse":{"name":"ls","response":{}}}})",
     R"({"functionResponse":{"name":"ls","response":{}}})"},
    {R"("loose")", R"({"type":"unknown","raw":"loose"})", R"("loose")"},
};

TEST(GeminiParts, EachPartIsOneBlockAndWritesBack) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.part);
    auto blocks = content::gemini_part_to_blocks(Value::parse(c.part));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(um::to_text(blocks[0]), c.block);
    EXPECT_EQ(content::blocks_to_gemini_parts(blocks).as_array()->front().text(), c.written);
  }
}

// Made ids must pass every format's id pattern (`^[a-zA-Z0-9_-]+$`), and
// the bridge must still know them for its own when they come back.
TEST(GeminiParts, MadeUpIdsKeepToThePlainIdPattern) {
  struct Case {
    const char* name;
    uint64_t place;
    const char* id;
  };
  const Case cases[] = {
      {"read", 0, "read_0"}, {"read_file", 12, "read_file_12"}, {"mcp.fs:read-all", 1, "mcp_fs_read-all_1"},
      {"", 3, "call_3"},     {"名前", 0, "_______0"},
  };
  const std::regex pattern("^[a-zA-Z0-9_-]+$");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = content::made_up_call_id(c.name, c.place);
    EXPECT_EQ(id, c.id);
    EXPECT_TRUE(std::regex_match(id, pattern));
    EXPECT_TRUE(content::is_made_up_call_id(id, c.name));
  }
  // A client's own ids are never taken for made ones.
  EXPECT_FALSE(content::is_made_up_call_id("call_1", "read"));
  EXPECT_FALSE(content::is_made_up_call_id("read_x", "read"));
  EXPECT_FALSE(content::is_made_up_call_id("read_", "read"));
  EXPECT_FALSE(content::is_made_up_call_id("toolu_01A", "toolu"));
}

TEST(GeminiParts, SignaturesResultsAndMadeUpIds) {
  um::block::ToolCall call{"read_1", "read", Raw::parse("{}"), {}};
  call.extensions.insert_or_assign("thoughtSignature", Raw::parse("7"));
  call.extensions.insert_or_assign("thought_signature", Raw::string("abc"));
  std::vector<um::ContentBlock> blocks{call};
  // A signature of the wrong kind hides the other spelling; a made-up id
  // stays with the bridge.
  EXPECT_EQ(content::blocks_to_gemini_parts(blocks).text(),
            R"([{"functionCall":{"name":"read","args":{}},"thoughtSignature":"skip_thought_signature_validator"}])");

  std::vector<um::ContentBlock> result{um::block::Text{"a"}, um::block::Image{}, um::block::Text{"b"}};
  EXPECT_EQ(content::function_response_part(std::string("c1"), std::nullopt, result, true).text(),
            R"({"functionResponse":{"id":"c1","response":{"content":"a\nb","is_error":true}}})");
  // The response to a made-up id names its function and carries no id.
  EXPECT_EQ(content::function_response_part(std::string("read_0"), std::nullopt, {}, false).text(),
            R"({"functionResponse":{"name":"read","response":{"content":"","is_error":false}}})");
  EXPECT_EQ(content::function_response_part(std::string("x#"), std::nullopt, {}, false).text(),
            R"({"functionResponse":{"id":"x#","response":{"content":"","is_error":false}}})");
}

}  // namespace
