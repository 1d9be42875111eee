/*
 * Folds a stream of events into one response by keeping at most one open message, a list of tool
 * calls still being filled, and reasoning text that arrived outside a message. from_events runs a
 * single Fold over the events in order, so the overloads communicate through its fields, and
 * finish must run last to close what the stream left open. Deltas grow the open state, while the
 * start, stop and raw events turn it into items. The flush functions append those items, message
 * before calls, which keeps a message ahead of the calls that followed it.
 */
#include "hm_ai_api_bridge/universal/events.hpp"

#include "hm_ai_api_bridge/stream.hpp"

#include "common/error.hpp"

namespace hm_ai_api_bridge::universal::events {

namespace {

namespace ev = hm_ai_api_bridge::stream::event;

// Arguments text read as JSON; text that is no JSON (the empty text too)
// becomes the JSON string holding it.
json::Raw arguments_value(const std::string& text) {
  // Parsing refuses the empty text as well, so this early return gives the same value as the catch
  // below without the cost of an exception.
  if (text.empty()) return json::Raw::string(text);
  try {
    return json::Raw::parse(text);
  } catch (const common::Error&) {
    return json::Raw::string(text);
  }
}

model::item::ToolCall to_item(const PartialToolCall& call) {
  return model::item::ToolCall{call.id, call.name.value_or(""), arguments_value(call.arguments), call.extensions};
}

// The arguments of a complete block as JSON text: empty for null, a string's
// own content, any other value's compact text.
std::string block_arguments_text(const json::Raw& arguments) {
  if (arguments.is_null()) return {};
  // A string holding JSON is unwrapped here and read as JSON again by arguments_value: the raw
  // text "{\"a\":1}", quotes included, becomes {"a":1} and ends up as an object in the item. The
  // leading quote guarantees that the parsed value is a string, so as_string can be dereferenced.
  if (!arguments.text.empty() && arguments.text.front() == '"') {
    json::Value v = json::Value::parse(arguments.text);
    return *v.as_string();
  }
  return arguments.text;
}

struct Fold {
  model::UniversalResponse response;
  std::optional<PartialMessage> open_message;
  std::vector<PartialToolCall> pending_calls;
  std::map<uint64_t, std::string> loose_reasoning;
  // The message a function call's pieces closed: text that comes after the
  // pieces continues it (same id and role) after the calls, rather than
  // being lost.
  std::optional<PartialMessage> interrupted;

  void close_both() {
    flush_partial_message(response.items, open_message);
    flush_pending_tool_calls(response.items, pending_calls);
  }

  // Opens the continuation of an interrupted message, with the calls so far
  // placed before it.
  bool reopen() {
    // Suppose text "A", a piece of call c1, then text "B": the piece closed the message holding
    // "A", so "B" finds none open. c1 is placed now and a new message opens, giving the items A,
    // c1, B. c1 stays pending with its index, so later pieces still reach it and the flush
    // rewrites that slot.
    if (open_message || !interrupted) return false;
    for (auto& call : pending_calls) {
      if (call.item_index) continue;
      call.item_index = response.items.size();
      response.items.emplace_back(to_item(call));
    }
    open_message = PartialMessage{interrupted->id, {}, interrupted->extensions, interrupted->role};
    return true;
  }

  void operator()(const ev::ResponseStart& e) {
    response.id = e.id;
    response.model = e.model;
    for (const auto& [k, v] : e.extensions) response.extensions.insert_or_assign(k, v);
    if (!response.status) response.status = "in_progress";
  }
  void operator()(const ev::MessageStart& e) {
    interrupted.reset();
    close_both();
    open_message = PartialMessage{e.id, {}, e.extensions, e.role};
  }
  void operator()(const ev::ContentStart& e) {
    if (const auto* call = e.block.get<model::block::ToolCall>()) {
      // Calls that came without an id are told apart by their start: each
      // opens a call of its own, which its pieces then continue.
      if (call->id.empty()) pending_calls.emplace_back();
      // Finds the entry just added when the id is empty, because the search runs from the newest
      // call backwards.
      remember_tool_call_metadata(pending_calls, call->id, call->name, call->extensions);
    }
  }
  void operator()(const ev::TextDelta& e) {
    if (!open_message && !reopen()) return;
    auto [it, added] = open_message->blocks.try_emplace(e.index, model::block::Text{e.text});
    // A new block was created with this delta's text already in it; going on would append the same
    // text twice.
    if (added) return;
    if (auto* text = it->second.get<model::block::Text>()) text->text += e.text;
  }
  void operator()(const ev::ReasoningDelta& e) {
    if (!open_message && !reopen()) {
      loose_reasoning[e.index] += e.text;
      return;
    }
    auto [it, added] = open_message->blocks.try_emplace(e.index, model::block::Reasoning{e.text, std::nullopt, {}});
    if (added) return;
    if (auto* r = it->second.get<model::block::Reasoning>(); r && r->text) *r->text += e.text;
  }
  void operator()(const ev::ToolCallDelta& e) {
    // Copied before the flush, which moves the id and extensions out and resets the message.
    // Further pieces find no open message and so leave the saved copy alone.
    if (open_message) interrupted = *open_message;
    flush_partial_message(response.items, open_message);
    PartialToolCall& call = remember_tool_call_metadata(pending_calls, e.id, e.name, {});
    call.arguments += e.arguments;
    call.arguments_streamed = true;
  }
  void operator()(const ev::ContentStop& e) {
    if (!e.block) return;
    if (const auto* block = e.block->get<model::block::ToolCall>()) {
      PartialToolCall& call = remember_tool_call_metadata(pending_calls, block->id, block->name, block->extensions);
      // Pieces win over the complete block: once some have arrived, the block repeats their text
      // and adding it would double the arguments.
      if (!call.arguments_streamed && call.arguments.empty()) call.arguments = block_arguments_text(block->arguments);
      return;
    }
    // The complete block replaces whatever the deltas built at this index.
    if (open_message) open_message->blocks.insert_or_assign(e.index, *e.block);
  }
  void operator()(const ev::MessageStop& e) {
    response.finish_reason = e.finish_reason;
    // Usage is overwritten only by an event that carries some, so counts seen earlier survive a
    // stop without them.
    if (e.usage) response.usage = e.usage;
    interrupted.reset();
    close_both();
  }
  void operator()(const ev::ResponseStop& e) {
    if (e.usage) response.usage = e.usage;
    flush_pending_tool_calls(response.items, pending_calls);
    // A failure reported in the stream stays the outcome.
    if (response.status != "failed") response.status = "completed";
    for (const auto& [k, v] : e.extensions) response.extensions.insert_or_assign(k, v);
  }
  void operator()(const ev::Error& e) {
    response.status = "failed";
    response.extensions.insert_or_assign("error", e.details ? *e.details : json::Raw::string(e.message));
  }
  void operator()(const ev::Raw& e) {
    interrupted.reset();
    close_both();
    response.items.emplace_back(model::item::Raw{e.value});
  }

  void finish() {
    // Must come before the insertions below: they shift later items, which would make a pending
    // call's item_index point at the wrong one.
    close_both();
    // The map runs in ascending index order, so earlier insertions are already counted. With one
    // message in the items, reasoning at 0 goes in front of it, and reasoning at 5 is past the end
    // and is appended.
    for (const auto& [index, text] : loose_reasoning) {
      model::item::Reasoning item{std::nullopt, text, std::nullopt, {}};
      if (index < response.items.size())
        response.items.insert(response.items.begin() + static_cast<std::ptrdiff_t>(index),
                              UniversalItem(std::move(item)));
      else response.items.emplace_back(std::move(item));
    }
  }
};

}  // namespace

void flush_partial_message(std::vector<UniversalItem>& items, std::optional<PartialMessage>& open) {
  if (!open) return;
  model::item::Message message;
  message.role = open->role;
  message.id = std::move(open->id);
  message.extensions = std::move(open->extensions);
  message.content.reserve(open->blocks.size());
  // Gaps in the indexes close up: blocks at 0 and 2 become content elements 0 and 1. A message
  // without blocks still gives an item, with empty content.
  for (auto& [index, block] : open->blocks) message.content.push_back(std::move(block));
  open.reset();
  items.emplace_back(std::move(message));
}

void flush_pending_tool_calls(std::vector<UniversalItem>& items, std::vector<PartialToolCall>& pending) {
  for (const auto& call : pending) {
    if (call.item_index) items[*call.item_index] = to_item(call);
    else items.emplace_back(to_item(call));
  }
  pending.clear();
}

// The returned reference points into the vector, so it holds only until the next call is added or
// the list is flushed; callers use it at once.
PartialToolCall& remember_tool_call_metadata(std::vector<PartialToolCall>& pending, std::string_view id,
                                             const std::optional<std::string>& name, const json::Map& extensions) {
  // The latest call of the id: ids are unique, but the empty one is not.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    auto& call = *it;
    if (call.id != id) continue;
    if (name && !name->empty()) call.name = *name;
    for (const auto& [k, v] : extensions) call.extensions.insert_or_assign(k, v);
    return call;
  }
  PartialToolCall call;
  call.id = std::string(id);
  if (name && !name->empty()) call.name = *name;
  call.extensions = extensions;
  return pending.emplace_back(std::move(call));
}

}  // namespace hm_ai_api_bridge::universal::events

namespace hm_ai_api_bridge::universal::model {

UniversalResponse UniversalResponse::from_events(std::span<const stream::UniversalEvent> events) {
  events::Fold fold;
  // The fold is passed as an lvalue, so the same object, with its state, handles each event.
  for (const auto& e : events) std::visit(fold, e.value);
  fold.finish();
  // A member is not moved implicitly on return; without std::move the whole response would be
  // copied.
  return std::move(fold.response);
}

}  // namespace hm_ai_api_bridge::universal::model
