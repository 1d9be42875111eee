#pragma once

// Folding a list of universal events into one complete response
// (`UniversalResponse::from_events`), and the steps it is made of.

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm_ai_api_bridge::universal::events {

using model::ContentBlock;
using model::Role;
using model::UniversalItem;

struct PartialMessage {
  std::string id;
  std::map<uint64_t, ContentBlock> blocks;
  json::Map extensions;
  Role role = Role::Assistant;
};

struct PartialToolCall {
  std::string id;
  std::string arguments;            // the arguments' JSON text so far
  std::optional<std::string> name;  // never the empty text
  json::Map extensions;
  bool arguments_streamed = false;
  // Where the call already stands in the items, when text that came after it
  // was placed after it; closing the call then updates that item.
  std::optional<size_t> item_index;
};

// Closes the open message into a Message item (blocks in index order).
void flush_partial_message(std::vector<UniversalItem>& items, std::optional<PartialMessage>& open);
// Closes every pending call into a ToolCall item; the list is empty after.
void flush_pending_tool_calls(std::vector<UniversalItem>& items, std::vector<PartialToolCall>& pending);
// Finds or adds the pending call of `id`; an empty name names nothing.
PartialToolCall& remember_tool_call_metadata(std::vector<PartialToolCall>& pending, std::string_view id,
                                             const std::optional<std::string>& name, const json::Map& extensions);

}  // namespace hm_ai_api_bridge::universal::events
