#pragma once

// Tool declarations and the tool choice of both OpenAI request forms.
// Nothing here fails: an entry that does not fit gives nothing.

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <optional>
#include <string_view>

namespace hm_ai_api_bridge::translator::openai::tools {

json::Value empty_object_schema();
json::Value tool_to_openai_chat(const universal::model::UniversalTool& tool);
json::Value tool_to_openai_responses(const universal::model::UniversalTool& tool);
json::Value tool_choice_to_openai(const universal::model::ToolChoice& choice);
json::Value tool_choice_to_openai_responses(const universal::model::ToolChoice& choice);
std::optional<universal::model::ToolChoice> tool_choice_from_openai_value(const std::optional<json::Raw>& value);
std::optional<universal::model::ServerToolKind> openai_server_tool_kind(std::string_view type);
std::optional<universal::model::UniversalTool> openai_tool_from_value(const json::Raw& entry);
std::optional<universal::model::ServerToolDeclaration> openai_server_tool_from_value(const json::Raw& entry);

// A response schema as each form's structured-output setting: chat's
// "response_format", the responses "text.format". Nothing for a schema that
// is no JSON object.
std::optional<json::Value> response_format_to_openai_chat(const json::Raw& schema);
std::optional<json::Value> response_format_to_openai_responses(const json::Raw& schema);

}  // namespace hm_ai_api_bridge::translator::openai::tools
