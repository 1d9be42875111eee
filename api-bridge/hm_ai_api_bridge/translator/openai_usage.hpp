#pragma once

// Small readings shared by the OpenAI decoders.

#include "hm_ai_api_bridge/schema/openai.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <optional>
#include <string_view>

namespace hm_ai_api_bridge::translator::openai {

// input_tokens before prompt_tokens, output_tokens before completion_tokens;
// the total is never computed.
std::optional<universal::model::Usage> usage_from_openai(const std::optional<schema::openai::OpenAiUsage>& usage);
// A chat "finish_reason", compared exactly.
universal::model::FinishReason finish_from_openai(std::string_view text);
// The Error event of an "error" member that is not null, when there is one:
// its message is the error's "message" text, else `fallback`.
std::optional<stream::event::Error> upstream_error(const json::Map& extra,
                                                   std::string_view fallback = "upstream error");
// A usage object of three counts under the given names, each null when
// absent; null without a usage.
void write_usage(json::Writer& w, const std::optional<universal::model::Usage>& usage, std::string_view input,
                 std::string_view output, std::string_view total);
std::optional<stream::event::Error> error_event(const json::Raw& error, std::string_view fallback);

}  // namespace hm_ai_api_bridge::translator::openai
