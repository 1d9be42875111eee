#pragma once

// What a chat turn sends to the agent and what it says when the turn fails:
// a message's text and attachments as agent-protocol content blocks, the text
// of a failed turn, and the failures after which the route's thread is closed.

#include "common/json.hpp"
#include "common/process/json_rpc.hpp"
#include "common/routing.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::channels::prompt {

// The text (when not empty) first, then one resource link per usable
// attachment, in order.
Json envelope_content_blocks(std::string_view text, const std::vector<routing::Attachment>& attachments);

// A prompt's answer that says only why the turn stopped ("end_turn",
// "cancelled").
Json stop_reason(std::string_view reason);

// The text of the first text block; empty when there is none.
std::string first_text(const Json& blocks);

// An external URI is kept; a plain upload-cache key points into the data
// directory's cache; any other key is dropped with a warning (it could name
// a file outside the cache).
std::optional<Json> attachment_content_block(const routing::Attachment& attachment);

// "❌ " and the error's message (its code when the message is empty), then
// ": " and its data as compact JSON when it has data.
std::string failure_text(const process::json_rpc::RpcError& error);

// The reason to close the route's thread with, so that the next message
// starts afresh; nothing for a failure a retry may get past.
std::optional<std::string> auto_close_reason_for_prompt_error(const process::json_rpc::RpcError& error);

}  // namespace common::channels::prompt
