/*
 * Translates a request body in Anthropic Messages form to and from the universal request. decode
 * reads the JSON into the universal fields, then splits each wire message into a flat list of
 * items, so that tool calls and tool results stand beside messages instead of inside them. encode
 * goes the other way: it writes the settings first, then walks the items in order and gathers them
 * back into user and assistant messages through Walk, whose buffers hold the message being built.
 * System text met on that walk is collected apart and written once at the end.
 */
#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"
#include "hm_ai_api_bridge/translator/common.hpp"

#include "common/error.hpp"

namespace hm_ai_api_bridge::translator::anthropic_messages::request {

namespace um = universal::model;
namespace an = schema::anthropic;
using error::ApiBridgeError;
using json::Raw;
using json::Value;

namespace {

// The answer's schema as the Messages API's output format, held to the
// shapes a tool's input schema is held to.
std::optional<Value> response_format(const Raw& schema) {
  // A schema that does not parse, or that parses to something other than an object, gives nullopt.
  // encode then leaves "output_config" out and the request still goes through without a format.
  std::optional<Value> parsed;
  try {
    parsed = Value::from(schema);
  } catch (const ::common::Error&) {
    return std::nullopt;
  }
  if (!parsed->is_object()) return std::nullopt;
  Value format = Value::object();
  format.set("type", "json_schema");
  format.set("schema", anthropic::tools::sanitize_schema_slot(*parsed, true));
  return format;
}

// Brings the three forms of content to one list: a plain string becomes a single Text block, an
// array is converted block by block, and anything else is kept whole as one Unknown block.
std::vector<um::ContentBlock> content_blocks(const an::AnthropicContent& content) {
  std::vector<um::ContentBlock> out;
  if (const std::string* t = content.text()) {
    out.push_back(um::block::Text{*t});
  } else if (const auto* blocks = content.blocks()) {
    out.reserve(blocks->size());
    for (const auto& b : *blocks) out.push_back(anthropic::content::anthropic_block_to_block(b));
  } else {
    out.push_back(um::block::Unknown{*content.other()});
  }
  return out;
}

// An absent text counts as blank, just like one of nothing but Unicode white space.
bool unicode_blank(const std::optional<std::string>& text) { return !text || common::trim_unicode(*text).empty(); }

// Only text and reasoning can be blank. A block of another kind, such as an image, makes the
// message count at once, and a message without blocks is blank. Reasoning with an empty text but a
// signature is not blank, so the signature survives.
bool message_is_blank(const um::item::Message& m) {
  for (const auto& b : m.content) {
    if (const auto* t = b.get<um::block::Text>()) {
      if (!common::trim_unicode(t->text).empty()) return false;
    } else if (const auto* r = b.get<um::block::Reasoning>()) {
      if (!unicode_blank(r->text) || !unicode_blank(r->encrypted)) return false;
    } else {
      return false;
    }
  }
  return true;
}

Value message_value(std::string_view role, Value content) {
  Value m = Value::object();
  m.set("role", role);
  m.set("content", std::move(content));
  return m;
}

// The messages built so far and the one still open. encode flushes the user side before it adds to
// the assistant side and the other way round, so after each item at most one side holds blocks.
// Adding to one side without that flush would put messages out of order.
struct Walk {
  Value::Array messages;
  Value::Array assistant_content;
  Value::Array assistant_tool_uses;
  Value::Array user_blocks;

  // Closes the open assistant message, with its tool uses after all its other blocks. Text A, call
  // X, text B in a row become one message of A, B, X. With nothing gathered it adds no message.
  void flush_assistant() {
    if (assistant_content.empty() && assistant_tool_uses.empty()) return;
    for (auto& t : assistant_tool_uses) assistant_content.push_back(std::move(t));
    assistant_tool_uses.clear();
    messages.push_back(message_value("assistant", Value(std::exchange(assistant_content, {}))));
  }
  void flush_user() {
    if (user_blocks.empty()) return;
    messages.push_back(message_value("user", Value(std::exchange(user_blocks, {}))));
  }
  // Sorts by the "type" of the finished JSON, so that a tool call found inside a message's content
  // lands in the same list as one that came as an item of its own.
  void add_assistant(Value block) {
    const Value* type = block.find("type");
    if (type && type->as_string() && *type->as_string() == "tool_use") assistant_tool_uses.push_back(std::move(block));
    else assistant_content.push_back(std::move(block));
  }
  // Content that is exactly one Text block is written as a plain string; anything else becomes an
  // array of blocks.
  void user_message(const std::vector<um::ContentBlock>& content) {
    if (content.size() == 1)
      if (const auto* t = content.front().get<um::block::Text>()) {
        messages.push_back(message_value("user", Value(t->text)));
        return;
      }
    messages.push_back(message_value("user", anthropic::content::blocks_to_value(content)));
  }
};

}  // namespace

um::UniversalRequest decode(std::string_view body) {
  auto wire = common::guarded(ApiBridgeError::Kind::InvalidRequest,
                              [&] { return an::read<an::AnthropicMessagesRequest>(body); });
  um::UniversalRequest out;
  out.source_format = um::WireFormat::Anthropic;
  out.raw_request = Raw::parse(body);
  out.model = std::move(wire.model);
  out.generation.max_tokens = wire.max_tokens;
  out.generation.temperature = wire.temperature;
  out.generation.top_p = wire.top_p;
  out.stream = wire.stream.value_or(false);
  if (wire.system) out.instructions = content_blocks(*wire.system);
  // Each entry is offered to both readers, and each reader's answer decides on its own whether the
  // entry joins its list.
  for (const auto& entry : wire.tools) {
    if (auto tool = anthropic::tools::anthropic_tool_from_value(entry)) out.tools.push_back(std::move(*tool));
    if (auto server = anthropic::tools::anthropic_server_tool_from_value(entry))
      out.server_tools.push_back(std::move(*server));
  }
  // Needs server_tools already filled, so it must come after the loop above. Only a choice that
  // names no server tool is read as an ordinary one.
  out.tool_choice = anthropic::tools::server_tool_choice_from_anthropic_value(wire.tool_choice, out.server_tools);
  if (!out.tool_choice) out.tool_choice = anthropic::tools::tool_choice_from_anthropic_value(wire.tool_choice);
  if (wire.thinking) out.reasoning = anthropic::reasoning::reasoning_from_anthropic_thinking(*wire.thinking);

  for (const auto& message : wire.messages) {
    // A role that is not recognised is read as User.
    um::Role role = common::role_from_wire(message.role).value_or(um::Role::User);
    std::vector<um::ContentBlock> pending;
    // Turns the blocks gathered so far into one Message. It runs before each call or result and at
    // the end, which keeps the wire order: text, tool_result, text becomes Message, ToolResult,
    // Message.
    auto flush = [&] {
      if (pending.empty()) return;
      out.items.emplace_back(um::item::Message{std::exchange(pending, {}), std::nullopt, {}, role});
    };
    // The list is a fresh copy made by content_blocks, so moving fields out of its blocks leaves
    // the wire message untouched.
    for (auto& block : content_blocks(message.content)) {
      if (auto* call = block.get<um::block::ToolCall>()) {
        flush();
        out.items.emplace_back(um::item::ToolCall{std::move(call->id), std::move(call->name),
                                                  std::move(call->arguments), std::move(call->extensions)});
      } else if (auto* result = block.get<um::block::ToolResult>()) {
        flush();
        out.items.emplace_back(um::item::ToolResult{std::move(result->tool_call_id), std::move(result->content),
                                                    std::move(result->extensions), result->is_error});
      } else {
        pending.push_back(std::move(block));
      }
    }
    flush();
  }
  return out;
}

Value encode(const um::UniversalRequest& request) {
  namespace ac = anthropic::content;
  Value body = Value::object();
  if (request.model) body.set("model", *request.model);
  if (request.generation.max_tokens) body.set("max_tokens", *request.generation.max_tokens);
  if (request.stream) body.set("stream", true);
  // The Messages API of the pinned version takes neither "temperature" nor
  // "top_p" (models before it refused the two together), and other formats'
  // clients send them as their defaults: a translated body leaves both out.
  // An Anthropic client's own settings go as it chose.
  if (request.source_format == um::WireFormat::Anthropic) {
    if (request.generation.temperature) body.set("temperature", *request.generation.temperature);
    if (request.generation.top_p) body.set("top_p", *request.generation.top_p);
  }
  Value::Array tools;
  for (const auto& t : request.tools) tools.push_back(anthropic::tools::tool_to_anthropic(t));
  for (const auto& s : request.server_tools)
    if (auto v = anthropic::tools::server_tool_to_anthropic(s)) tools.push_back(std::move(*v));
  if (!tools.empty()) body.set("tools", Value(std::move(tools)));
  if (request.tool_choice) body.set("tool_choice", anthropic::tools::tool_choice_to_anthropic(*request.tool_choice));
  if (request.reasoning)
    if (auto thinking =
            anthropic::reasoning::anthropic_thinking_from_reasoning(*request.reasoning, request.generation.max_tokens))
      body.set("thinking", std::move(*thinking));
  if (request.generation.response_schema)
    if (auto format = response_format(*request.generation.response_schema)) {
      Value config = Value::object();
      config.set("format", std::move(*format));
      body.set("output_config", std::move(config));
    }

  // A copy, since system and developer messages found anywhere among the items are added after the
  // instructions.
  std::vector<um::ContentBlock> system = request.instructions;
  Walk walk;
  for (const auto& item : request.items) {
    if (const auto* m = item.get<um::item::Message>()) {
      // A blank message is skipped before any flush, so it does not split the messages around it.
      if (message_is_blank(*m)) continue;
      switch (m->role) {
        case um::Role::Assistant:
          walk.flush_user();
          for (const auto& b : m->content) walk.add_assistant(ac::block_value(b));
          break;
        case um::Role::Developer:
        case um::Role::System:
          system.insert(system.end(), m->content.begin(), m->content.end());
          break;
        case um::Role::User:
          walk.flush_assistant();
          // Tool results still waiting take the user's blocks into their own message: result R
          // followed by text T gives one user message of R, T. Without waiting results the message
          // stands alone.
          if (!walk.user_blocks.empty()) {
            for (const auto& b : m->content) walk.user_blocks.push_back(ac::block_value(b));
            walk.flush_user();
          } else {
            walk.user_message(m->content);
          }
          break;
        case um::Role::Tool:
          walk.flush_assistant();
          walk.flush_user();
          walk.user_message(m->content);
          break;
      }
    } else if (const auto* c = item.get<um::item::ToolCall>()) {
      walk.flush_user();
      walk.assistant_tool_uses.push_back(ac::block_value(um::block::ToolCall{c->id, c->name, c->arguments, {}}));
    } else if (const auto* r = item.get<um::item::ToolResult>()) {
      // The results of several calls in a row gather in user_blocks and leave as one user message.
      walk.flush_assistant();
      walk.user_blocks.push_back(ac::block_value(um::block::ToolResult{r->tool_call_id, r->content, {}, r->is_error}));
    } else if (const auto* reasoning = item.get<um::item::Reasoning>()) {
      walk.flush_user();
      // Reasoning with neither text nor signature adds no block. An empty text beside a signature
      // is still written, as "thinking": "".
      bool has_text = reasoning->text && !reasoning->text->empty();
      bool has_signature = reasoning->encrypted && !reasoning->encrypted->empty();
      if (has_text || has_signature) {
        Value block = Value::object();
        block.set("type", "thinking");
        if (reasoning->text) block.set("thinking", *reasoning->text);
        if (reasoning->encrypted) block.set("signature", *reasoning->encrypted);
        walk.assistant_content.push_back(std::move(block));
      }
    } else if (const auto* raw = item.get<um::item::Raw>()) {
      // Another format's raw item is no Anthropic message: a provider
      // answers it with a 400.
      if (request.source_format != um::WireFormat::Anthropic) continue;
      walk.flush_assistant();
      walk.flush_user();
      walk.messages.push_back(Value::from(raw->value));
    }
  }
  // At most one of the two sides still holds blocks here, so the order of these calls does not
  // matter.
  walk.flush_assistant();
  walk.flush_user();
  if (!system.empty()) {
    // A lone text goes out as a plain string, the same shortening user_message makes.
    const auto* only = system.size() == 1 ? system.front().get<um::block::Text>() : nullptr;
    body.set("system", only ? Value(only->text) : ac::blocks_to_value(system));
  }
  body.set("messages", Value(std::move(walk.messages)));
  return body;
}

}  // namespace hm_ai_api_bridge::translator::anthropic_messages::request
