/*
 * Turns a chat message into the JSON content blocks of a prompt, and an RPC error into a text for
 * the chat or a reason to close the thread. envelope_content_blocks puts the text first and asks
 * attachment_content_block about each attachment, leaving out those it refuses; first_text reads
 * the text back out of such an array. The functions share no state.
 */
#include "common/channels/prompt/content.hpp"

#include "common/config.hpp"
#include "common/logging.hpp"

#include <algorithm>
#include <cctype>

namespace common::channels::prompt {

namespace {

constexpr std::string_view kPromptContentTarget = "common::channels::prompt";
// The agent protocol's "authentication required".
constexpr std::int64_t kAuthRequired = -32000;

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view text) {
  // The cast matters: isspace is undefined for negative values, which bytes of non-ASCII UTF-8 are
  // where char is signed.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Json stop_reason(std::string_view reason) {
  Json response = Json::object();
  response["stopReason"] = reason;
  return response;
}

std::string first_text(const Json& blocks) {
  if (!blocks.is_array()) return {};
  for (const auto& block : blocks) {
    if (!block.is_object() || block.value("type", Json()) != "text") continue;
    const auto text = block.find("text");
    // The first text block decides: if its text is missing or not a string the answer is empty,
    // and later blocks are not tried.
    return text != block.end() && text->is_string() ? text->get<std::string>() : std::string();
  }
  return {};
}

std::optional<Json> attachment_content_block(const routing::Attachment& attachment) {
  std::string uri;
  if (routing::is_external_attachment_uri(attachment.file_key)) {
    uri = attachment.file_key;
  } else if (routing::is_safe_attachment_file_key(attachment.file_key)) {
    // The key is checked before this join, because an absolute path on the right of "/" would
    // replace the cache directory and ".." parts would climb out of it.
    uri = "file://" + (config::data_dir() / ".cache" / attachment.file_key).string();
  } else {
    logging::get(kPromptContentTarget)
        ->warn(logging::with_fields("dropping attachment with unsafe file key",
                                    {logging::debug("attachment", std::string_view(attachment.file_key))}));
    return std::nullopt;
  }
  Json block = Json::object();
  block["type"] = "resource_link";
  block["name"] = attachment.file_name;
  block["uri"] = std::move(uri);
  // Trimming serves the test only: a blank type is left out, any other is sent as it came.
  if (!trim(attachment.mime_type).empty()) block["mimeType"] = attachment.mime_type;
  // Presence is tested, not the number, so a size of 0 is still sent.
  if (attachment.size) block["size"] = *attachment.size;
  return block;
}

Json envelope_content_blocks(std::string_view text, const std::vector<routing::Attachment>& attachments) {
  Json blocks = Json::array();
  if (!text.empty()) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = std::string(text);
    blocks.push_back(std::move(block));
  }
  for (const auto& attachment : attachments) {
    // A refused attachment is skipped and the rest still go out; with no text and no usable
    // attachment the result is an empty array, not null.
    if (auto block = attachment_content_block(attachment)) blocks.push_back(std::move(*block));
  }
  return blocks;
}

std::string failure_text(const process::json_rpc::RpcError& error) {
  std::string text = "❌ ";
  // Code -32000 with an empty message and the data {"a":1} gives "❌ -32000: {"a":1}".
  text += error.rpc_message().empty() ? std::to_string(error.code()) : error.rpc_message();
  if (error.data()) text += ": " + json::compact(*error.data());
  return text;
}

std::optional<std::string> auto_close_reason_for_prompt_error(const process::json_rpc::RpcError& error) {
  // The code alone is enough, whatever the message says.
  if (error.code() == kAuthRequired) return "agent authentication required";
  std::string message(trim(error.rpc_message()));
  // Lowers ASCII letters only, so the comparisons below do not depend on the locale.
  std::transform(message.begin(), message.end(), message.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  // The closed-thread message must match as a whole, while the authentication phrase below may
  // stand anywhere, as in "Error: Authentication required (login)".
  if (message == "workspace thread is closed") return "workspace thread already closed";
  if (message.find("authentication required") != std::string::npos) return "agent authentication required";
  return std::nullopt;
}

}  // namespace common::channels::prompt
