#include "hm_ai_api_bridge/translator/openai/content.hpp"
#include "hm_ai_api_bridge/translator/openai/tools.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = hm_ai_api_bridge::json;
namespace oa = hm_ai_api_bridge::schema::openai;
namespace um = hm_ai_api_bridge::universal::model;
namespace openai = hm_ai_api_bridge::translator::openai;
namespace tools = openai::tools;

// The blocks of one message's "content" member, as tagged JSON.
std::string decoded(const std::string& content) {
  auto message = oa::read<oa::ChatMessage>(R"({"role":"user","content":)" + content + "}");
  return um::to_text(std::span<const um::ContentBlock>(openai::openai_content_to_blocks(message.content)));
}

TEST(OpenAiContent, PartsDecodeToBlocksAndUnknownShapesAreKeptWhole) {
  struct Case {
    const char* content;
    const char* blocks;
  };
  const Case cases[] = {
      {R"("")", R"([{"type":"text","text":""}])"},
      {"null", "[]"},
      {"42", R"([{"type":"unknown","raw":42}])"},
      {R"([{"type":"text","text":"a"},{"text":"no type"}])",
       R"([{"type":"unknown","raw":[{"type":"text","text":"a"},{"text":"no type"}]}])"},
      {R"([{"type":"text"}])", R"([{"type":"text","text":""}])"},
      {R"([{"type":"input_text","input_text":"a","text":"b"}])", R"([{"type":"text","text":"a"}])"},
      {R"([{"type":"image_url","image_url":{"url":"https://x","detail":"high"}}])",
       R"([{"type":"image","url":"https://x"}])"},
      {R"([{"type":"input_image","image_url":"https://x","detail":"low","file_id":"f1"}])",
       R"([{"type":"image","url":"https://x","extensions":{"detail":"low","file_id":"f1"}}])"},
      {R"([{"type":"image_url","image_url":"data:image/png;base64,AA=="}])",
       R"([{"type":"image","url":"data:image/png;base64,AA=="}])"},
      {R"([{"type":"input_image"}])", R"([{"type":"image"}])"},
      {R"([{"type":"image_url"}])", R"([{"type":"unknown","raw":{"type":"image_url"}}])"},
      {R"([{"type":"input_file","file_data":"https://x/f.pdf"}])", R"([{"type":"file","url":"https://x/f.pdf"}])"},
      {R"([{"type":"input_file","url":7,"file_url":"https://x"}])", R"([{"type":"file"}])"},
      {R"([{"type":"file","file":"text"}])", R"([{"type":"unknown","raw":"text"}])"},
      {R"([{"type":"refusal","refusal":"no"}])", R"([{"type":"unknown","raw":{"type":"refusal","refusal":"no"}}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.content), c.blocks) << c.content;
}

TEST(OpenAiContent, BlocksEncodeForEachDialect) {
  struct Case {
    um::ContentBlock block;
    const char* chat;
    const char* responses;
  };
  json::Map image_ext;
  image_ext.insert_or_assign("detail", json::Raw::string("low"));
  const Case cases[] = {
      {um::block::Image{"image/png", std::nullopt, "AA==", {}},
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}})",
       R"({"type":"input_image","image_url":"data:image/png;base64,AA=="})"},
      {um::block::Image{std::nullopt, std::nullopt, "AA==", {}}, R"({"type":"image_url","image_url":{"url":"AA=="}})",
       R"({"type":"input_image","image_url":"AA=="})"},
      {um::block::Image{std::nullopt, std::nullopt, std::nullopt, {}}, R"({"type":"image_url","image_url":{"url":""}})",
       R"({"type":"input_image"})"},
      {um::block::Image{std::nullopt, "https://x", std::nullopt, image_ext},
       R"({"type":"image_url","image_url":{"url":"https://x"}})",
       R"({"type":"input_image","detail":"low","image_url":"https://x"})"},
      {um::block::File{std::nullopt, std::nullopt, "https://x", std::nullopt, {}},
       R"({"type":"file","file":{"file_data":"https://x"}})", R"({"type":"input_file","file_url":"https://x"})"},
      {um::block::Unknown{json::Raw::parse(R"({"type":"refusal","refusal":"no"})")},
       R"({"type":"refusal","refusal":"no"})", R"({"type":"refusal","refusal":"no"})"},
      {um::block::ToolCall{"c", "f", json::Raw::null(), {}},
       R"({"type":"unknown","raw":{"type":"tool_call","id":"c","name":"f","arguments":null}})",
       R"({"type":"unknown","raw":{"type":"tool_call","id":"c","name":"f","arguments":null}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oa::to_text(openai::block_to_openai_part(c.block, "text", "image_url")), c.chat);
    EXPECT_EQ(oa::to_text(openai::block_to_openai_part(c.block, "input_text", "input_image")), c.responses);
  }
}

TEST(OpenAiContent, PlainTextJoinsTheTextsThatAreNotBlank) {
  std::vector<um::ContentBlock> blocks{um::block::Text{"a"}, um::block::Text{"  "},
                                       um::block::Unknown{json::Raw::string("b")}};
  EXPECT_EQ(openai::blocks_to_plain_text(blocks), "a\n\nb");
  std::vector<um::ContentBlock> image{um::block::Image{}};
  EXPECT_EQ(openai::blocks_to_plain_text(image), std::nullopt);
  EXPECT_EQ(openai::openai_media_url("image/png", "HTTP://x"), "data:image/png;base64,HTTP://x");
  EXPECT_EQ(openai::openai_media_url(std::nullopt, "AA"), "AA");
}

TEST(OpenAiTools, DeclarationsAndChoicesBothWays) {
  um::UniversalTool tool{"f", std::nullopt, json::Raw::parse("{}"), {}, false};
  EXPECT_EQ(
      tools::tool_to_openai_chat(tool).text(),
      R"({"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}},"strict":false}})");
  tool.parameters = json::Raw::parse("[1]");
  tool.strict.reset();
  tool.description = "d";
  EXPECT_EQ(
      tools::tool_to_openai_responses(tool).text(),
      R"({"type":"function","name":"f","description":"d","parameters":{"type":"object","properties":{}},"strict":false})");

  auto read = [](const char* entry) { return tools::openai_tool_from_value(json::Raw::parse(entry)); };
  EXPECT_EQ(read(R"({"type":"function","function":{"name":" \u00a0get \t"}})")->name, "get");
  EXPECT_FALSE(read(R"({"type":"function","function":{"name":"  "}})"));
  EXPECT_FALSE(read(R"({"type":"web_search_preview","name":"x"})"));
  EXPECT_EQ(read(R"({"function":"x","name":"top","input_schema":{"a":1}})")->parameters->text, R"({"a":1})");

  auto server = tools::openai_server_tool_from_value(json::Raw::parse(R"({"type":"file_search","name":"n"})"));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->config.text, "null");
  server = tools::openai_server_tool_from_value(json::Raw::parse(R"({"type":"code_interpreter","container":"auto"})"));
  EXPECT_EQ(server->config.text, R"({"container":"auto"})");

  auto choice = [](const char* v) { return tools::tool_choice_from_openai_value(json::Raw::parse(v)); };
  EXPECT_FALSE(choice(R"("Auto")"));
  EXPECT_FALSE(choice(R"("any")"));
  EXPECT_FALSE(choice("null"));
  EXPECT_TRUE(std::holds_alternative<um::tool_choice::Required>(*choice(R"("required")")));
  EXPECT_EQ(std::get<um::tool_choice::Function>(*choice(R"({"type":"function","function":{"name":"f"}})")).name, "f");
  EXPECT_EQ(std::get<um::tool_choice::Function>(*choice(R"({"type":"function","name":"g"})")).name, "g");
  um::ToolChoice server_choice = um::tool_choice::ServerTool{um::ServerToolKind::WebSearch};
  EXPECT_EQ(tools::tool_choice_to_openai(server_choice).text(), R"("auto")");
  EXPECT_EQ(tools::tool_choice_to_openai_responses(um::tool_choice::Function{"f"}).text(),
            R"({"type":"function","name":"f"})");
}

}  // namespace
