#pragma once

// DashScope takes no file parts: text-like attachments are inlined as text
// parts, so that the model still sees them.

#include "hm_ai_api_bridge/json.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace hm_ai_api_bridge::providers::dashscope::content {

// Replaces text-like file parts of the messages by text parts, in place.
void convert_text_file_parts_to_text(json::Value& body);
// By the media type when one is given, else by the file name's extension.
bool is_text_like(const std::optional<std::string>& media_type, const std::optional<std::string>& filename);
// The first of `keys` present on the part, else on its nested file object,
// decides: a string gives itself, anything else none.
std::optional<std::string> string_field(const json::Value& part, const json::Value* file,
                                        std::initializer_list<std::string_view> keys);

}  // namespace hm_ai_api_bridge::providers::dashscope::content
