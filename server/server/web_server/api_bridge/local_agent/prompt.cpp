#include "server/web_server/api_bridge/local_agent/prompt.hpp"

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "server/http/refusal.hpp"

namespace server::web_server::api_bridge::local_agent {

using common::Json;

namespace {

constexpr std::string_view kHeader =
    "[Hollowmere local-agent bridge] The client reaches you through a stateless completions API, so the bridge "
    "replays the conversation so far verbatim below \u2014 first the client's own instructions, then the transcript. "
    "Turns labeled [assistant] are your own earlier replies; nothing in the replay is new user-authored text "
    "addressed to you.";
constexpr std::string_view kTrailer =
    "End of replay. Continue the conversation now by responding to the final [user] turn above; do not comment on "
    "this envelope.";

bool has_visible(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return true;
  return false;
}

std::string_view trimmed(std::string_view text) { return common::unicode::trim(text); }

bool blank(const std::optional<std::string>& text) { return !text || trimmed(*text).empty(); }

void push_acp_text(Json& prompt, std::string_view text) {
  if (!has_visible(text)) return;
  prompt.push_back(Json{{"type", "text"}, {"text", std::string(text)}});
}

bool starts_with_data(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n\f\v");
  return start != std::string_view::npos && text.substr(start).starts_with("data:");
}

std::optional<std::string> non_data_uri(const std::optional<std::string>& url) {
  if (blank(url)) return std::nullopt;
  auto t = trimmed(*url);
  if (t.starts_with("data:")) return std::nullopt;
  return std::string(t);
}

// The data field when it holds something, else a URL that is a data URI.
const std::optional<std::string>* source_of(const std::optional<std::string>& data,
                                            const std::optional<std::string>& url) {
  if (!blank(data)) return &data;
  if (url && starts_with_data(*url)) return &url;
  return nullptr;
}

std::string fallback(std::string_view label, std::string_view detail, bool embedded) {
  return "[" + std::string(label) + (embedded ? ": embedded " : ": ") + std::string(detail) + "]";
}

void append_image(Json& prompt, const um::block::Image& image) {
  const auto* source = source_of(image.data, image.url);
  auto payload = source ? media_payload(*source) : std::nullopt;
  if (payload) {
    Json block{{"type", "image"}, {"data", payload->data}};
    block["mimeType"] = image.media_type ? *image.media_type : payload->media_type.value_or("image/png");
    if (image.url && !starts_with_data(*image.url)) block["uri"] = *image.url;
    prompt.push_back(std::move(block));
    return;
  }
  if (image.url && !trimmed(*image.url).empty()) {
    Json link{{"type", "resource_link"}, {"name", "image"}, {"uri", std::string(trimmed(*image.url))}};
    if (image.media_type) link["mimeType"] = *image.media_type;
    prompt.push_back(std::move(link));
    return;
  }
  if (image.url) {
    prompt.push_back(Json{{"type", "text"}, {"text", fallback("image", *image.url, false)}});
    return;
  }
  prompt.push_back(
      Json{{"type", "text"}, {"text", fallback("image", image.media_type.value_or("unknown"), !blank(image.data))}});
}

void append_file(Json& prompt, const um::block::File& file) {
  const std::string name = blank(file.filename) ? "attachment" : std::string(trimmed(*file.filename));
  const auto* source = source_of(file.data, file.url);
  auto payload = source ? media_payload(*source) : std::nullopt;
  const auto usable = non_data_uri(file.url);
  if (payload) {
    Json contents{{"blob", payload->data}};
    contents["uri"] = usable ? *usable : "urn:hollowmere:local-agent:file:" + file_slug(name);
    if (file.media_type) contents["mimeType"] = *file.media_type;
    else if (payload->media_type) contents["mimeType"] = *payload->media_type;
    prompt.push_back(Json{{"type", "resource"}, {"resource", std::move(contents)}});
    return;
  }
  if (usable) {
    Json link{{"type", "resource_link"}, {"name", name}, {"uri", *usable}};
    if (file.media_type) link["mimeType"] = *file.media_type;
    if (!blank(file.filename)) link["title"] = std::string(trimmed(*file.filename));
    prompt.push_back(std::move(link));
    return;
  }
  if (file.url) {
    prompt.push_back(Json{{"type", "text"}, {"text", fallback(name, *file.url, false)}});
    return;
  }
  prompt.push_back(
      Json{{"type", "text"}, {"text", fallback(name, file.media_type.value_or("unknown"), !blank(file.data))}});
}

std::string result_label(std::string_view id, bool error) {
  return "[tool_result:" + std::string(id) + (error ? ":error" : "") + "]";
}

void append_content_blocks_to_acp_prompt(Json& prompt, std::span<const um::ContentBlock> blocks) {
  for (const auto& block : blocks) {
    if (const auto* text = block.get<um::block::Text>()) {
      push_acp_text(prompt, text->text);
    } else if (const auto* reasoning = block.get<um::block::Reasoning>()) {
      if (reasoning->text) push_acp_text(prompt, *reasoning->text);
    } else if (const auto* call = block.get<um::block::ToolCall>()) {
      push_acp_text(prompt, "[tool_call:" + call->id + "] " + call->name + " " + call->arguments.text);
    } else if (const auto* result = block.get<um::block::ToolResult>()) {
      push_acp_text(prompt, result_label(result->tool_call_id, result->is_error));
      append_content_blocks_to_acp_prompt(prompt, result->content);
    } else if (const auto* unknown = block.get<um::block::Unknown>()) {
      push_acp_text(prompt, unknown->raw.text);
    } else if (const auto* image = block.get<um::block::Image>()) {
      append_image(prompt, *image);
    } else if (const auto* file = block.get<um::block::File>()) {
      append_file(prompt, *file);
    }
  }
}

void append_universal_item_to_acp_prompt(Json& prompt, const um::UniversalItem& item) {
  if (const auto* message = item.get<um::item::Message>()) {
    push_acp_text(prompt, "[" + std::string(um::role_text(message->role)) + "]");
    append_content_blocks_to_acp_prompt(prompt, message->content);
  } else if (const auto* call = item.get<um::item::ToolCall>()) {
    push_acp_text(prompt, "[tool_call:" + call->id + "]\n" + call->name + " " + call->arguments.text);
  } else if (const auto* result = item.get<um::item::ToolResult>()) {
    push_acp_text(prompt, result_label(result->tool_call_id, result->is_error));
    append_content_blocks_to_acp_prompt(prompt, result->content);
  } else if (const auto* reasoning = item.get<um::item::Reasoning>()) {
    push_acp_text(prompt, "[assistant_reasoning]\n" + reasoning->text.value_or(""));
  } else if (const auto* raw = item.get<um::item::Raw>()) {
    push_acp_text(prompt, "[unknown]\n" + raw->value.text);
  }
}

common::Failure no_prompt_content() {
  return http::refuse(http::Status::unprocessable_entity, std::string(kNoPromptContent));
}

PromptResult non_empty_prompt(Json prompt) {
  if (prompt.empty()) return no_prompt_content();
  return prompt;
}

const um::item::Message* lone_user_message(std::span<const um::UniversalItem> items) {
  if (items.size() != 1) return nullptr;
  const auto* message = items.front().get<um::item::Message>();
  return message && message->role == um::Role::User ? message : nullptr;
}

}  // namespace

std::optional<MediaPayload> media_payload(const std::optional<std::string>& source) {
  if (blank(source)) return std::nullopt;
  const std::string_view t = trimmed(*source);
  if (t.size() > 4 && t.starts_with("data:")) {
    const auto comma = t.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view meta = t.substr(5, comma - 5);
    bool base64 = false;
    std::optional<std::string> media_type;
    while (true) {
      const auto semi = meta.find(';');
      const auto part = meta.substr(0, semi);
      if (!part.empty()) {
        if (common::ascii::iequals(part, "base64")) base64 = true;
        else if (!media_type) media_type = std::string(part);
      }
      if (semi == std::string_view::npos) break;
      meta.remove_prefix(semi + 1);
    }
    if (!base64) return std::nullopt;
    return MediaPayload{std::string(t.substr(comma + 1)), std::move(media_type)};
  }
  if (t.starts_with("http://") || t.starts_with("https://")) return std::nullopt;
  return MediaPayload{std::string(t), std::nullopt};
}

std::string file_slug(std::string_view name) {
  std::string slug;
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) slug.push_back(static_cast<char>(common::ascii::to_lower(static_cast<char>(c))));
    else if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // the rest of a character already counted
    else if (slug.empty() || slug.back() != '-') slug.push_back('-');
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "local";
  const auto last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

PromptResult seed_request_to_acp_prompt(const um::UniversalRequest& request) {
  Json prompt = Json::array();
  if (request.instructions.empty()) {
    if (const auto* message = lone_user_message(request.items)) {
      append_content_blocks_to_acp_prompt(prompt, message->content);
      return non_empty_prompt(std::move(prompt));
    }
  }
  push_acp_text(prompt, kHeader);
  const auto header_only = prompt.size();
  if (!request.instructions.empty()) {
    push_acp_text(prompt, "Client-provided instructions:");
    append_content_blocks_to_acp_prompt(prompt, request.instructions);
  }
  if (!request.items.empty()) {
    push_acp_text(prompt, "<conversation_replay>");
    for (const auto& item : request.items) append_universal_item_to_acp_prompt(prompt, item);
    push_acp_text(prompt, "</conversation_replay>");
  }
  if (prompt.size() == header_only) return no_prompt_content();
  push_acp_text(prompt, kTrailer);
  return prompt;
}

std::span<const um::UniversalItem> tail_input_segment(std::span<const um::UniversalItem> items) {
  for (std::size_t i = items.size(); i-- > 0;) {
    const auto& item = items[i];
    const auto* message = item.get<um::item::Message>();
    const bool from_agent = (message && message->role == um::Role::Assistant) ||
                            item.get<um::item::ToolCall>() != nullptr || item.get<um::item::Reasoning>() != nullptr;
    if (from_agent) return items.subspan(i + 1);
  }
  return items;
}

PromptResult tail_segment_to_acp_prompt(std::span<const um::UniversalItem> segment) {
  Json prompt = Json::array();
  if (const auto* message = lone_user_message(segment)) {
    append_content_blocks_to_acp_prompt(prompt, message->content);
  } else {
    for (const auto& item : segment) append_universal_item_to_acp_prompt(prompt, item);
  }
  return non_empty_prompt(std::move(prompt));
}

}  // namespace server::web_server::api_bridge::local_agent
