#include "server/web_server/api_bridge/normalization.hpp"

#include <string>

namespace server::web_server::api_bridge::normalization {

using common::Json;

namespace {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The source's own "detail" wins over one handed down.
const Json* detail_of(const Json& source, const Json* given) {
  const Json* own = member(source, "detail");
  return own ? own : given;
}

std::optional<Json> input_image_part(const Json& part) {
  const Json* detail = member(part, "detail");
  if (const Json* image = member(part, "image_url")) return normalize_image_url_value(*image, detail);
  if (const Json* nested = member(part, "input_image")) {
    if (nested->is_string()) return image_url_object(nested->get_ref<const std::string&>(), detail);
    if (nested->is_object()) return normalize_image_source_object(*nested, detail);
    return std::nullopt;
  }
  return normalize_image_source_object(part, detail);
}

void normalize_chat_part(Json& part) {
  if (!part.is_object()) return;
  auto type = part.find("type");
  if (type == part.end() || !type->is_string()) return;
  const std::string kind = type->get<std::string>();
  if (kind == "image_url") {
    auto image = part.find("image_url");
    if (image == part.end()) return;
    if (auto normalized = normalize_image_url_value(*image, nullptr)) *image = std::move(*normalized);
  } else if (kind == "input_image") {
    if (auto image = input_image_part(part)) {
      Json replaced = Json::object();
      replaced["type"] = "image_url";
      replaced["image_url"] = std::move(*image);
      part = std::move(replaced);
    }
  } else if (kind == "input_text") {
    *type = "text";
    if (part.contains("text")) {
      common::json::swap_remove(part, "input_text");
      return;
    }
    Json text = "";
    if (auto given = part.find("input_text"); given != part.end()) text = std::move(*given);
    common::json::swap_remove(part, "input_text");
    part["text"] = std::move(text);
  }
}

}  // namespace

Json image_url_object(std::string_view url, const Json* detail) {
  Json out = Json::object();
  out["url"] = std::string(url);
  if (detail) out["detail"] = *detail;
  return out;
}

std::optional<Json> normalize_image_url_value(const Json& value, const Json* detail) {
  const Json* current = &value;
  // Each round goes one "image_url" deeper, so a finite value ends it.
  for (;;) {
    if (current->is_string()) return image_url_object(current->get_ref<const std::string&>(), detail);
    if (!current->is_object()) return std::nullopt;
    if (const Json* url = member(*current, "url"); url && url->is_string()) {
      Json copy = *current;
      if (!copy.contains("detail") && detail) copy["detail"] = *detail;
      return copy;
    }
    if (const Json* nested = member(*current, "image_url")) {
      detail = detail_of(*current, detail);
      current = nested;
      continue;
    }
    return normalize_image_source_object(*current, detail);
  }
}

std::optional<Json> normalize_image_source_object(const Json& source, const Json* detail) {
  detail = detail_of(source, detail);
  if (const Json* image = member(source, "image_url")) return normalize_image_url_value(*image, detail);
  if (const Json* url = member(source, "url"); url && url->is_string())
    return image_url_object(url->get_ref<const std::string&>(), detail);
  const Json* data = member(source, "data");
  if (!data || !data->is_string()) return std::nullopt;
  const auto& text = data->get_ref<const std::string&>();
  if (text.starts_with("data:")) return image_url_object(text, detail);
  std::string media_type = "image/png";
  for (const char* key : {"media_type", "mime_type", "mime"}) {
    if (const Json* given = member(source, key)) {
      if (given->is_string()) media_type = given->get<std::string>();
      break;
    }
  }
  return image_url_object("data:" + media_type + ";base64," + text, detail);
}

void normalize_target_request(Json& body, BridgeProtocol upstream) {
  switch (upstream) {
    case BridgeProtocol::OpenAiResponses:
      return;
    case BridgeProtocol::Anthropic:
      if (body.is_object() && !body.contains("max_tokens")) body["max_tokens"] = kDefaultAnthropicMaxTokens;
      return;
    case BridgeProtocol::Gemini:
      if (body.is_object()) {
        common::json::swap_remove(body, "__hm_model");
        common::json::swap_remove(body, "__hm_stream");
      }
      return;
    case BridgeProtocol::OpenAiChat:
      break;
  }
  if (!body.is_object()) return;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return;
  for (auto& message : *messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (auto& part : *content) normalize_chat_part(part);
  }
}

}  // namespace server::web_server::api_bridge::normalization
