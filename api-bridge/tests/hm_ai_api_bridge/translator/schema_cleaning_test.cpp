#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"

#include <gtest/gtest.h>

namespace {

namespace um = hm_ai_api_bridge::universal::model;
namespace anthropic = hm_ai_api_bridge::translator::anthropic::tools;
namespace gemini = hm_ai_api_bridge::translator::gemini_generate_content::shared::tools;
using hm_ai_api_bridge::json::Raw;
using hm_ai_api_bridge::json::Value;

// One tool's parameters as each family writes them: Anthropic's
// "input_schema" keeps every keyword and only repairs the places that must
// hold a schema; Gemini's "parameters" keeps the subset Gemini accepts.
struct CleaningCase {
  const char* name;
  const char* parameters;  // nullptr: the tool declares none
  const char* anthropic;
  const char* gemini;
};

const CleaningCase kCleaningCases[] = {
    {"no parameters", nullptr, R"({"type":"object","properties":{}})", R"({"type":"object","properties":{}})"},
    {"null", "null", R"({"type":"object","properties":{}})", R"({"type":"object","properties":{}})"},
    {"a text", R"("x")", R"({"type":"object","properties":{}})", R"({"type":"object","properties":{}})"},
    {"an array", "[1]", R"({"type":"object","properties":{}})", R"({"type":"object","properties":{}})"},
    {"a boolean", "true", R"({"type":"object","properties":{}})", R"({"type":"object","properties":{}})"},
    {"the empty object", "{}", R"({"type":"object","properties":{}})", R"({"type":"object"})"},
    {"property values that are no schema", R"({"type":"object","properties":{"a":null,"b":5,"c":[1],"d":{}}})",
     R"({"type":"object","properties":{"a":true,"b":true,"c":true,"d":{}}})",
     R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"},"c":{"type":"string"},"d":{"type":"string"}}})"},
    {"schema lists and maps of the wrong kind",
     R"({"anyOf":{"type":"string"},"properties":[1],"allOf":[5,{"type":"integer"}]})",
     R"({"allOf":[true,{"type":"integer"}]})", R"({"type":"object"})"},
    {"tuple items and closed objects",
     R"({"type":"array","items":[{"type":"string"}],"additionalProperties":false,"prefixItems":[{"type":"string"}]})",
     R"({"type":"array","items":true,"additionalProperties":false,"prefixItems":[{"type":"string"}]})",
     R"({"type":"array","items":{"type":"string"}})"},
    {"values that only look like schemas",
     R"({"type":"object","properties":{"k":{"type":"string","enum":["a","",3],"default":{"properties":[]},"const":"a","examples":[{"items":1}]}}})",
     R"({"type":"object","properties":{"k":{"type":"string","enum":["a","",3],"default":{"properties":[]},"const":"a","examples":[{"items":1}]}}})",
     R"({"type":"object","properties":{"k":{"type":"string","enum":["a"],"default":{"properties":[]}}}})"},
    {"type spellings",
     R"({"type":"OBJECT","properties":{"a":{"type":["string","null"],"enum":["x"]},"b":{"type":"text"}}})",
     R"({"type":"OBJECT","properties":{"a":{"type":["string","null"],"enum":["x"]},"b":{"type":"text"}}})",
     R"({"type":"object","properties":{"a":{"enum":["x"],"type":"string"},"b":{"type":"string"}}})"},
    {"an enum of numbers gives no type", R"({"properties":{"n":{"enum":[1,2],"description":"count"}}})",
     R"({"properties":{"n":{"enum":[1,2],"description":"count"}}})",
     R"({"properties":{"n":{"description":"count"}},"type":"object"})"},
    {"counts and bounds",
     R"({"type":"string","maxLength":10,"minLength":1.5,"minItems":"2","maxItems":true,"minimum":"0","maximum":-3,"maxProperties":-4})",
     R"({"type":"string","maxLength":10,"minLength":1.5,"minItems":"2","maxItems":true,"minimum":"0","maximum":-3,"maxProperties":-4})",
     R"({"type":"string","maxLength":"10","minItems":"2","maximum":-3,"maxProperties":"-4"})"},
    {"keywords Gemini refuses",
     R"({"$schema":"x","$defs":{"a":1},"type":"object","oneOf":[{}],"not":{},"nullable":true,"title":""})",
     R"({"$schema":"x","$defs":{"a":true},"type":"object","oneOf":[{}],"not":{},"nullable":true,"title":""})",
     R"({"type":"object","nullable":true})"},
    {"anyOf elements", R"({"anyOf":["x",null,{"type":"integer"}]})", R"({"anyOf":[true,true,{"type":"integer"}]})",
     R"({"anyOf":[{"type":"string"},{"type":"string"},{"type":"integer"}],"type":"object"})"},
    {"an empty anyOf and nested items", R"({"type":"array","anyOf":[],"items":{"items":{}}})",
     R"({"type":"array","anyOf":[],"items":{"items":{}}})",
     R"({"type":"array","items":{"items":{"type":"string"},"type":"array"}})"},
};

TEST(ToolSchemaCleaning, EachFamilyWritesItsOwnForm) {
  for (const auto& c : kCleaningCases) {
    SCOPED_TRACE(c.name);
    um::UniversalTool tool;
    tool.name = "t";
    if (c.parameters) tool.parameters = Raw::parse(c.parameters);
    EXPECT_EQ(anthropic::tool_to_anthropic(tool).find("input_schema")->text(), c.anthropic);
    std::vector<um::UniversalTool> tools{tool};
    Value declarations = gemini::tools_to_gemini(tools);
    EXPECT_EQ(
        declarations.as_array()->front().find("functionDeclarations")->as_array()->front().find("parameters")->text(),
        c.gemini);
  }
}

TEST(ToolSchemaCleaning, GeminiClientsParametersAreCleanedOnReading) {
  Value tools = Value::parse(
      R"([{"function_declarations":[{"name":"","parameters":{"type":"OBJECT","x-vendor":1}},{"description":"no name"}]},
    {"functionDeclarations":{"name":"not a list"}},{"googleSearch":{}}])");
  auto read = gemini::decode_tools(&tools);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].name, "");
  EXPECT_EQ(read[0].parameters->text, R"({"type":"object"})");
}

}  // namespace
