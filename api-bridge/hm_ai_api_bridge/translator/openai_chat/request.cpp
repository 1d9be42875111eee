/*
 * Reads a chat-completions request into the universal request and writes a universal request back
 * as a chat body. decode walks the messages in order, moves system and developer content to the
 * instructions, and splits an assistant message with tool calls into a message item and one item
 * per call. encode joins them again: Pending gathers calls until an item arrives that must come
 * after them, and flush_tool_calls then writes them as one assistant message. Both directions
 * carry "reasoning_content" along as an extension.
 */
#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/openai/content.hpp"
#include "hm_ai_api_bridge/translator/openai/tools.hpp"
#include "hm_ai_api_bridge/translator/openai_chat.hpp"

namespace hm_ai_api_bridge::translator::openai_chat::request {

namespace um = universal::model;
namespace oa = schema::openai;
using error::ApiBridgeError;
using json::Raw;
using json::Value;

namespace {

// Works on the raw JSON text: null and objects have no leading quote, and the empty string is just
// its two quotes, so all of these give nothing. The leading quote is also what makes it valid to
// dereference as_string().
std::optional<std::string> reasoning_text(const json::Map& extra) {
  const Raw* r = extra.find("reasoning_content");
  if (!r || r->text.size() <= 2 || r->text.front() != '"') return std::nullopt;
  return *Value::from(*r).as_string();
}

// The chat content of a list of blocks: none, a plain text, or parts.
std::optional<oa::OpenAiContent> blocks_to_openai_content(std::span<const um::ContentBlock> blocks) {
  // Blocks that chat cannot carry go first, because the form depends on what is left: a single
  // text becomes a plain string, while a single image or two texts become an array of parts.
  std::vector<um::ContentBlock> kept;
  kept.reserve(blocks.size());
  for (const auto& b : blocks)
    if (auto c = chat_compatible_content_block(b)) kept.push_back(std::move(*c));
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1)
    if (const auto* t = kept.front().get<um::block::Text>()) return oa::OpenAiContent{t->text};
  return oa::OpenAiContent{openai::blocks_to_openai_part_array(kept, "text", "image_url")};
}

std::string_view wire_role(um::Role role) { return role == um::Role::Developer ? "system" : um::role_text(role); }

// Reasoning is blank only if both its text and its encrypted form are missing or blank. Other
// kinds, such as an image, count as content.
bool block_is_blank(const um::ContentBlock& b) {
  if (const auto* t = b.get<um::block::Text>()) return common::is_blank(t->text);
  if (const auto* r = b.get<um::block::Reasoning>())
    return (!r->text || common::is_blank(*r->text)) && (!r->encrypted || common::is_blank(*r->encrypted));
  return false;
}

// What encode remembers between items. While tool_calls is not empty, content and reasoning belong
// to the assistant message still being built; messages holds the finished ones in output order.
struct Pending {
  std::vector<Value> messages;
  std::vector<Value> tool_calls;
  std::vector<um::ContentBlock> content;
  std::optional<std::string> reasoning;

  void flush_tool_calls() {
    // With no calls waiting this does nothing, so encode can call it before any item that ends a
    // group.
    if (tool_calls.empty()) return;
    // Each exchange empties the member it reads, so the next group of calls starts without
    // leftovers from this one.
    auto blocks = std::exchange(content, {});
    Value message =
        message_value("assistant", blocks_to_openai_content(blocks), std::nullopt, std::exchange(tool_calls, {}));
    if (auto r = std::exchange(reasoning, std::nullopt)) message.set("reasoning_content", std::move(*r));
    messages.push_back(std::move(message));
  }
};

}  // namespace

std::optional<um::ContentBlock> chat_compatible_content_block(const um::ContentBlock& block) {
  if (block.get<um::block::Text>() || block.get<um::block::Image>() || block.get<um::block::File>()) return block;
  if (const auto* u = block.get<um::block::Unknown>()) {
    // Only an unknown block that is a JSON string can be turned into text; an unknown object or
    // number is dropped.
    if (!u->raw.text.empty() && u->raw.text.front() == '"') {
      std::string text = *Value::from(u->raw).as_string();
      if (!common::is_blank(text)) return um::block::Text{std::move(text)};
    }
  }
  return std::nullopt;
}

Value message_value(std::string_view role, const std::optional<oa::OpenAiContent>& content,
                    const std::optional<std::string>& tool_call_id, std::vector<Value> tool_calls) {
  Value m = Value::object();
  m.set("role", role);
  if (content) {
    try {
      // to_text gives JSON text, which is parsed again to become a node of the message. An error
      // on the way is reported as a failed conversion.
      m.set("content", Value::parse(oa::to_text(*content)));
    } catch (const ::common::Error& e) {
      throw ApiBridgeError::conversion_failed(e.what());
    }
  } else {
    m.set("content", "");
  }
  if (tool_call_id) m.set("tool_call_id", *tool_call_id);
  if (!tool_calls.empty()) m.set("tool_calls", Value(std::move(tool_calls)));
  return m;
}

um::UniversalRequest decode(std::string_view body) {
  auto wire =
      common::guarded(ApiBridgeError::Kind::InvalidRequest, [&] { return oa::read<oa::ChatCompletionRequest>(body); });
  um::UniversalRequest out;
  out.source_format = um::WireFormat::OpenAiChat;
  out.raw_request = Raw::parse(body);
  out.model = std::move(wire.model);
  // Entries that are no function tool, server tools among them, are left out of the list;
  // raw_request still holds the whole body.
  for (const auto& entry : wire.tools)
    if (auto tool = openai::tools::openai_tool_from_value(entry)) out.tools.push_back(std::move(*tool));
  out.tool_choice = openai::tools::tool_choice_from_openai_value(wire.tool_choice);
  out.stream = wire.stream.value_or(false);
  out.generation.temperature = wire.temperature;
  out.generation.top_p = wire.top_p;
  // max_completion_tokens wins when both limits are given, and it is the only one encode writes.
  out.generation.max_tokens = wire.max_completion_tokens ? wire.max_completion_tokens : wire.max_tokens;

  for (auto& message : wire.messages) {
    auto role = common::role_from_wire(message.role);
    if (!role) {
      // A message whose role is not recognised is kept whole. encode writes such an item back only
      // if it passes the role check there.
      out.items.emplace_back(um::item::Raw{Raw::trusted(oa::to_text(message))});
      continue;
    }
    auto blocks = openai::openai_content_to_blocks(message.content);
    switch (*role) {
      case um::Role::Developer:
      case um::Role::System:
        // Instructions are collected from any position in the conversation; encode puts them in
        // one system message ahead of all others.
        for (auto& b : blocks) out.instructions.push_back(std::move(b));
        break;
      case um::Role::User:
      case um::Role::Assistant: {
        std::optional<std::string> reasoning = reasoning_text(message.extra);
        // An assistant message that has calls but no content yields only its call items. An empty
        // message without calls is still kept.
        if (!(blocks.empty() && !message.tool_calls.empty()))
          out.items.emplace_back(um::item::Message{std::move(blocks), std::nullopt, message.extra, *role});
        for (const auto& call : message.tool_calls) {
          um::item::ToolCall item;
          item.id = call.id.value_or("");
          item.name = call.function && call.function->name ? *call.function->name : "";
          std::optional<std::string_view> args;
          if (call.function && call.function->arguments) args = *call.function->arguments;
          item.arguments = common::parse_arguments(args);
          // Each call gets a copy of the reasoning, since the message item that would carry it may
          // have been left out above. encode then uses the first copy it meets.
          if (reasoning) item.extensions.insert_or_assign("reasoning_content", Raw::string(*reasoning));
          out.items.emplace_back(std::move(item));
        }
        break;
      }
      case um::Role::Tool:
        out.items.emplace_back(um::item::ToolResult{message.tool_call_id.value_or(""), std::move(blocks),
                                                    std::move(message.extra), false});
        break;
    }
  }
  return out;
}

Value encode(const um::UniversalRequest& request) {
  Value body = Value::object();
  if (request.model) body.set("model", *request.model);
  if (request.stream) body.set("stream", true);
  if (request.generation.temperature) body.set("temperature", *request.generation.temperature);
  if (request.generation.top_p) body.set("top_p", *request.generation.top_p);
  if (request.generation.max_tokens) body.set("max_completion_tokens", *request.generation.max_tokens);
  if (request.generation.response_schema)
    if (auto format = openai::tools::response_format_to_openai_chat(*request.generation.response_schema))
      body.set("response_format", std::move(*format));
  if (!request.tools.empty()) {
    Value::Array tools;
    for (const auto& t : request.tools) tools.push_back(openai::tools::tool_to_openai_chat(t));
    body.set("tools", Value(std::move(tools)));
  }
  if (request.tool_choice) body.set("tool_choice", openai::tools::tool_choice_to_openai(*request.tool_choice));

  Pending p;
  if (!request.instructions.empty())
    p.messages.push_back(message_value("system", blocks_to_openai_content(request.instructions), std::nullopt, {}));

  for (const auto& item : request.items) {
    if (const auto* m = item.get<um::item::Message>()) {
      bool assistant = m->role == um::Role::Assistant;
      // all_of is true for an empty list, so a message without blocks is dropped too. One with
      // extensions stays, as they may hold reasoning.
      if (assistant && m->extensions.empty() && std::all_of(m->content.begin(), m->content.end(), block_is_blank))
        continue;
      auto reasoning = reasoning_text(m->extensions);
      // Assistant content that follows calls joins their message: call, text, call, result becomes
      // one assistant message with two calls, then the tool message. A separate message here would
      // come between the calls and their results.
      if (assistant && !p.tool_calls.empty()) {
        p.content.insert(p.content.end(), m->content.begin(), m->content.end());
        if (!p.reasoning && reasoning) p.reasoning = std::move(reasoning);
        continue;
      }
      p.flush_tool_calls();
      Value message = message_value(wire_role(m->role), blocks_to_openai_content(m->content), std::nullopt, {});
      if (reasoning) message.set("reasoning_content", std::move(*reasoning));
      p.messages.push_back(std::move(message));
    } else if (const auto* c = item.get<um::item::ToolCall>()) {
      Value function = Value::object();
      function.set("name", c->name);
      // Chat carries the arguments as a string of JSON text, not as a nested object.
      function.set("arguments", common::stringify_arguments(c->arguments));
      Value call = Value::object();
      call.set("id", c->id);
      call.set("type", "function");
      call.set("function", std::move(function));
      p.tool_calls.push_back(std::move(call));
      if (!p.reasoning)
        if (auto r = reasoning_text(c->extensions)) p.reasoning = std::move(r);
    } else if (const auto* r = item.get<um::item::ToolResult>()) {
      // Calls must stand before their results. For a second result in a row nothing is pending,
      // and the flush has no effect.
      p.flush_tool_calls();
      p.messages.push_back(message_value("tool", blocks_to_openai_content(r->content), r->tool_call_id, {}));
    } else if (const auto* raw = item.get<um::item::Raw>()) {
      p.flush_tool_calls();
      Value v = Value::from(raw->value);
      const Value* role = v.find("role");
      static constexpr std::string_view kRoles[] = {"user", "tool", "system", "function", "developer", "assistant"};
      // Only an object with a known chat role and no "type" passes as a message; a raw item of
      // another shape is left out.
      if (v.is_object() && !v.find("type") && role && role->as_string() &&
          std::find(std::begin(kRoles), std::end(kRoles), *role->as_string()) != std::end(kRoles))
        p.messages.push_back(std::move(v));
    }
    // Reasoning items have no place in a chat request.
  }
  // Calls at the end of the list have no later item to flush them and would be lost without this.
  p.flush_tool_calls();
  // Messages from message_value already have content; raw ones are passed on as they came and may
  // lack it.
  for (auto& m : p.messages)
    if (!m.find("content")) m.set("content", "");
  body.set("messages", Value(std::move(p.messages)));
  return body;
}

}  // namespace hm_ai_api_bridge::translator::openai_chat::request
