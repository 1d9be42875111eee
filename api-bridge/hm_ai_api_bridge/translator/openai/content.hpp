#pragma once

// OpenAI message content and the universal content blocks, both ways, for
// the chat-completions and the responses dialect. Shapes that fit nothing
// known are carried as `unknown` blocks and written back unchanged.

#include "hm_ai_api_bridge/schema/openai.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hm_ai_api_bridge::translator::openai {

namespace content {
namespace decode {
std::vector<universal::model::ContentBlock> openai_content_to_blocks(
    const std::optional<schema::openai::OpenAiContent>& content);
universal::model::ContentBlock openai_part_to_block(const schema::openai::OpenAiContentPart& part);
}  // namespace decode

namespace encode {
schema::openai::OpenAiContentPart block_to_openai_part(const universal::model::ContentBlock& block,
                                                       std::string_view text_type, std::string_view image_type);
std::vector<schema::openai::OpenAiContentPart> blocks_to_openai_part_array(
    std::span<const universal::model::ContentBlock> blocks, std::string_view text_type, std::string_view image_type);
std::optional<std::string> blocks_to_plain_text(std::span<const universal::model::ContentBlock> blocks);
schema::openai::OpenAiContentPart block_to_openai_response_output_part(const universal::model::ContentBlock& block);
}  // namespace encode

namespace media {
// An image or file source as an OpenAI URL: URLs and data URLs unchanged,
// bare base64 data as a data URL when its media type is known.
std::string openai_media_url(const std::optional<std::string>& media_type, const std::string& data);
}  // namespace media
}  // namespace content

namespace reasoning {
std::optional<universal::model::ReasoningConfig> reasoning_from_openai(
    std::optional<schema::openai::OpenAiReasoning> reasoning);
}

using content::decode::openai_content_to_blocks;
using content::encode::block_to_openai_part;
using content::encode::block_to_openai_response_output_part;
using content::encode::blocks_to_openai_part_array;
using content::encode::blocks_to_plain_text;
using content::media::openai_media_url;
using reasoning::reasoning_from_openai;

}  // namespace hm_ai_api_bridge::translator::openai
