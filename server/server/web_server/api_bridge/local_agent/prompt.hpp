#pragma once

// A model-API request turned into the content blocks of one agent prompt:
// the seed replays the whole request to an agent that has no memory of it,
// the tail is only what arrived after the agent's latest output, for a
// session that already holds the rest. Pure: no state, no input or output.

#include "common/json.hpp"
#include "common/result.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace server::web_server::api_bridge::local_agent {

namespace um = hm_ai_api_bridge::universal::model;

inline constexpr std::string_view kNoPromptContent = "request does not contain any prompt content";

// The prompt's blocks (a JSON array); a request with nothing to prompt fails
// with a 422 refusal (kNoPromptContent).
using PromptResult = common::Result<common::Json>;

PromptResult seed_request_to_acp_prompt(const um::UniversalRequest& request);
// The items after the latest one that came from the agent (an assistant
// message, a tool call or reasoning); all of them when there is none.
std::span<const um::UniversalItem> tail_input_segment(std::span<const um::UniversalItem> items);
PromptResult tail_segment_to_acp_prompt(std::span<const um::UniversalItem> segment);

// Lower-case ASCII letters and digits, one "-" for any run of anything else,
// no "-" at either end; "local" when nothing is left.
std::string file_slug(std::string_view name);

struct MediaPayload {
  std::string data;
  std::optional<std::string> media_type;
};
// A Base64 data URI's payload, or raw Base64 text; none for other URIs.
std::optional<MediaPayload> media_payload(const std::optional<std::string>& source);

}  // namespace server::web_server::api_bridge::local_agent
