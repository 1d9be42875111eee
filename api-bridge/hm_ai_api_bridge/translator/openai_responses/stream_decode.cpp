/*
 * Turns the events of a responses stream into universal events, one wire event at a time. The wire
 * format gives the same content more than once, as deltas, as a done event and again in the
 * finished item, so the code notes in EncodeState what it has passed on and skips the repeats.
 * Keys in that state are a prefix plus an output index, content index or tool key. Tool items are
 * remembered when they appear, because later argument events name only the item and not the call.
 */
#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/openai/content.hpp"
#include "hm_ai_api_bridge/translator/openai_responses.hpp"
#include "hm_ai_api_bridge/translator/openai_usage.hpp"

namespace hm_ai_api_bridge::translator::openai_responses::stream::decode {

namespace um = universal::model;
namespace oa = schema::openai;
namespace ev = hm_ai_api_bridge::stream::event;
using common::events::ensure_content_start;
using common::events::ensure_message_start;
using common::events::ensure_response_start;
using common::events::mark_once;
using error::ApiBridgeError;
using json::Raw;
using json::Value;

namespace {

using Events = std::vector<hs::UniversalEvent>;

// Both forms build a key from a prefix and a suffix; the prefixes end in a separator and keep the
// different kinds of note apart in the one shared state.
common::Key state_key(std::string_view prefix, uint64_t n) { return common::Key(prefix, n); }
common::Key state_key(std::string_view prefix, std::string_view s) { return common::Key(prefix, s); }
// A made-up name of an item: the prefix and its output index.
std::string made_up(std::string_view prefix, uint64_t n) { return std::string(state_key(prefix, n).view()); }

// Set by text and content part events. When the output item finishes, the mark tells that its
// content is already out and only the stop is due.
void mark_streamed_output(hs::EncodeState& state, uint64_t output) {
  state.insert(state_key("stream_output_seen:", output), Value(true));
}
bool has_streamed_output(const hs::EncodeState& state, uint64_t output) {
  return common::flag(state, state_key("stream_output_seen:", output));
}

std::optional<std::string> response_tool_call_id(const hs::EncodeState& state, std::string_view tool_key) {
  if (const std::string* s = common::text_value(state, state_key("response_tool_call_id:", tool_key))) return *s;
  return std::nullopt;
}
std::optional<std::string> response_tool_name(const hs::EncodeState& state, std::string_view tool_key) {
  const std::string* s = common::text_value(state, state_key("response_tool_name:", tool_key));
  if (s && !s->empty()) return *s;
  return std::nullopt;
}

// Links the item to its call. With id "fc_1" and call_id "call_9" at output 0, the state maps
// output 0 to "fc_1" and "fc_1" to "call_9", so an argument delta for "fc_1" goes out under
// "call_9".
void remember_response_tool_item(hs::EncodeState& state, uint64_t output, const oa::ResponsesItem& item) {
  if (item.type != "function_call") return;
  // An item without an id gets a name made from its output index, such as "function_call_item_2".
  // It is the same each time, so the added and done events of that item agree.
  std::string tool_key = item.id ? *item.id : made_up("function_call_item_", output);
  state.insert(state_key("response_tool_item_for_output:", output), Value(tool_key));
  if (item.call_id || item.id)
    state.insert(state_key("response_tool_call_id:", tool_key), Value(item.call_id ? *item.call_id : *item.id));
  // An empty name is not stored, so it cannot replace one learned from an earlier event.
  if (item.name && !item.name->empty()) state.insert(state_key("response_tool_name:", tool_key), Value(*item.name));
}

// Has to yield the key that the item was remembered under, or the flags about its arguments would
// not be found: first the item's id, then the name stored for its output.
std::string response_tool_item_key(const hs::EncodeState& state, uint64_t output, const oa::ResponsesItem& item) {
  if (item.id) return *item.id;
  if (const std::string* s = common::text_value(state, state_key("response_tool_item_for_output:", output))) return *s;
  if (item.call_id) return *item.call_id;
  return made_up("function_call_item_", output);
}

// Guards against a part being closed twice; the first stop for an index wins, along with its
// block.
void push_content_done_once(Events& out, hs::EncodeState& state, uint64_t index,
                            std::optional<um::ContentBlock> block) {
  if (mark_once(state, state_key("content_done:", index))) out.emplace_back(ev::ContentStop{index, std::move(block)});
}

// The stop has no reason, since more items may follow. The chat encoder keeps its choice open on
// such a stop.
void push_message_done_once(Events& out, hs::EncodeState& state, uint64_t output) {
  if (mark_once(state, state_key("message_done:", output))) out.emplace_back(ev::MessageStop{});
}

std::string value_to_string(const std::optional<Raw>& v) { return v ? common::stringify_arguments(*v) : std::string(); }

std::optional<um::ContentBlock> first_block(const std::optional<oa::ResponsesItem>& item) {
  if (!item || !item->content) return std::nullopt;
  auto blocks = openai::openai_content_to_blocks(item->content);
  if (blocks.empty()) return std::nullopt;
  return std::move(blocks.front());
}

// The error at the top level wins over the one inside the response. A JSON null counts as no
// error, because a response may carry the field without having failed.
std::optional<Raw> response_error(const oa::ResponsesStreamEvent& e) {
  if (e.error && !e.error->is_null()) return e.error;
  if (e.response && e.response->error && !e.response->error->is_null()) return e.response->error;
  return std::nullopt;
}

}  // namespace

// Universal events have one content index, where the wire has two. Numbers are given in order of
// first use: (0,0) gets 0, (1,0) gets 1, and (0,0) again still gets 0. The colon in the key keeps
// (1,12) and (11,2) apart.
uint64_t response_content_index(hs::EncodeState& state, uint64_t output, uint64_t content) {
  common::Key k("responses_content_index:", output, ":", content);
  if (auto n = common::index_value(state, k)) return *n;
  uint64_t n = common::index_value(state, "responses_next_content_index").value_or(0);
  // The counter and the pair are both stored; without the first, the next new pair would get this
  // number again.
  state.insert("responses_next_content_index", Value(n + 1));
  state.insert(k, Value(n));
  return n;
}

// Picks a branch by the event's type and appends what is new. The lambdas are evaluated only where
// a branch calls them, which matters for content_index: calling it for an event without content
// would use up a number.
void decode_chunk_into(Events& out, std::string_view text, hs::EncodeState& state) {
  auto e = common::guarded(ApiBridgeError::Kind::InvalidResponse, [&] { return oa::read_decoded_stream_event(text); });
  std::string_view type = e.type ? std::string_view(*e.type) : std::string_view();
  // An event without an output index counts as belonging to output 0, and content_index treats a
  // missing content index the same way.
  uint64_t output = e.output_index.value_or(0);
  auto content_index = [&] { return response_content_index(state, output, e.content_index.value_or(0)); };
  auto response_id = [&]() -> std::optional<std::string> { return e.response ? e.response->id : std::nullopt; };
  auto response_model = [&]() -> std::optional<std::string> { return e.response ? e.response->model : std::nullopt; };

  if (type == "response.output_text.delta") {
    // The hot path: one per streamed piece of text.
    mark_streamed_output(state, output);
    uint64_t index = content_index();
    // Noted per content index, so that the done event for this text, which repeats it in full, is
    // dropped.
    state.insert(state_key("text_delta_seen:", index), Value(true));
    ensure_content_start(out, state, index, um::block::Text{});
    out.emplace_back(ev::TextDelta{index, value_to_string(e.delta)});
  } else if (type == "response.created" || type == "response.queued" || type == "response.in_progress") {
    // Whichever of these three comes first opens the response.
    ensure_response_start(out, state, response_id(), response_model());
  } else if (type == "response.output_item.added") {
    // Covers a stream whose first event is already an item: the response is then opened without id
    // and model.
    ensure_response_start(out, state, std::nullopt, std::nullopt);
    if (!e.item) return;
    remember_response_tool_item(state, output, *e.item);
    auto& item = *e.item;
    if (!item.type || item.type == "message") {
      if (item.role)
        ensure_message_start(out, state, item.id ? *item.id : made_up("response_message_", output),
                             common::role_from_wire(*item.role).value_or(um::Role::Assistant));
    } else if (item.type == "function_call") {
      // Announces the call with its name and call id before the argument deltas; the arguments are
      // an empty string if the item has none yet.
      out.emplace_back(ev::ToolCallDelta{item.name, item.call_id ? *item.call_id : item.id.value_or(""),
                                         value_to_string(item.arguments)});
    }
  } else if (type == "response.content_part.added") {
    mark_streamed_output(state, output);
    if (e.item) {
      auto block = first_block(e.item);
      ensure_content_start(out, state, content_index(), block ? std::move(*block) : um::block::Text{});
    }
  } else if (type == "response.output_text.done") {
    mark_streamed_output(state, output);
    uint64_t index = content_index();
    // With deltas "Hel" and "lo" already sent, the full "Hello" is skipped. Without them this
    // event is the only source of the text and goes out as a single delta.
    if (common::flag(state, state_key("text_delta_seen:", index))) return;
    ensure_content_start(out, state, index, um::block::Text{});
    const Raw* t = e.extra.find("text");
    out.emplace_back(ev::TextDelta{index, t ? common::stringify_arguments(*t) : std::string()});
  } else if (type == "response.reasoning.delta" || type == "response.reasoning_text.delta") {
    // Remembered so that the finished item does not give its text again.
    state.insert(state_key("reasoning_streamed:", output), Value(true));
    out.emplace_back(ev::ReasoningDelta{content_index(), value_to_string(e.delta)});
  } else if (type == "response.content_part.done") {
    mark_streamed_output(state, output);
    push_content_done_once(out, state, content_index(), first_block(e.item));
  } else if (type == "response.function_call_arguments.delta" || type == "response.function_call_arguments.done") {
    bool done = type == "response.function_call_arguments.done";
    // Argument events without an item id share one fixed key, which then also serves as the call
    // id if none is known.
    std::string tool_key = e.item_id ? *e.item_id : std::string("function_call");
    bool delta_seen = common::flag(state, state_key("response_tool_delta_seen:", tool_key));
    // The done event sets its own flag even when it is dropped below. The finished item checks
    // both flags before it gives the arguments again.
    state.insert(state_key(done ? "response_tool_done_seen:" : "response_tool_delta_seen:", tool_key), Value(true));
    // The done event repeats the whole arguments, and consumers join the deltas, so sending it
    // after "{\"a\":" and "1}" would double the text.
    if (done && delta_seen) return;
    std::string arguments;
    if (done) {
      const Raw* a = e.extra.find("arguments");
      arguments = a ? common::stringify_arguments(*a) : std::string();
    } else {
      arguments = value_to_string(e.delta);
    }
    // Name and call id come from the remembered item; with no call id on record the tool key takes
    // its place.
    out.emplace_back(ev::ToolCallDelta{response_tool_name(state, tool_key),
                                       response_tool_call_id(state, tool_key).value_or(tool_key),
                                       std::move(arguments)});
  } else if (type == "response.output_item.done") {
    if (!e.item) {
      // With no item to look at, a stop is due only if this output has sent content.
      if (has_streamed_output(state, output)) push_message_done_once(out, state, output);
      return;
    }
    // Must come before the item is moved below. It also catches a call whose added event never
    // came.
    remember_response_tool_item(state, output, *e.item);
    if (e.item->type == "function_call") {
      std::string tool_key = response_tool_item_key(state, output, *e.item);
      // The finished call is converted as a whole only if no argument event came for it.
      if (!common::flag(state, state_key("response_tool_delta_seen:", tool_key)) &&
          !common::flag(state, state_key("response_tool_done_seen:", tool_key)))
        response::push_response_item_events(out, response_id(), output, std::move(*e.item));
    } else if (e.item->type == "reasoning" && common::flag(state, state_key("reasoning_streamed:", output))) {
      // Its text came in deltas already.
    } else if (has_streamed_output(state, output)) {
      // The content went out piece by piece, so converting the item here would send it twice.
      push_message_done_once(out, state, output);
    } else {
      // Nothing of this output was streamed, so the finished item supplies its start, content and
      // stop in one go, as in a complete answer.
      response::push_response_item_events(out, response_id(), output, std::move(*e.item));
    }
  } else if (type == "response.completed" || type == "response.incomplete") {
    ensure_response_start(out, state, response_id(), response_model());
    // The response ends once, even if a second closing event arrives.
    if (!mark_once(state, "response_done")) return;
    std::optional<um::Usage> usage = e.response ? openai::usage_from_openai(e.response->usage) : std::nullopt;
    if (type == "response.incomplete") {
      // A response cut short by its token limit or a content filter ends
      // normally, with the reason as the message's finish.
      um::FinishReason reason = e.response ? response::incomplete_reason(e.response->extra) : um::FinishReason::Length;
      // Earlier message stops had no reason, so this one brings it, and it must precede the
      // ResponseStop: the chat encoder finishes a choice that is still open at the response's end
      // with a reason of its own.
      out.emplace_back(ev::MessageStop{reason, {}, usage});
    }
    out.emplace_back(ev::ResponseStop{{}, usage});
  } else if (type == "response.failed") {
    std::optional<Raw> error = response_error(e);
    // The event type, "response.failed", is the message unless the error holds a message string.
    std::string message(type);
    if (error) {
      Value v = Value::from(*error);
      if (const Value* m = v.find("message"); m && m->as_string()) message = *m->as_string();
    }
    out.emplace_back(ev::Error{std::move(error), std::move(message)});
  } else if (type == "error") {
    // A stream error event carries its message at the top level (or nested
    // under "error" at some providers).
    Raw whole = Raw::parse(text);
    // For {"type":"error","message":"busy"} there is nothing nested, so the message "busy" is read
    // from the whole event and the whole event becomes the details.
    std::optional<Raw> nested = response_error(e);
    Value v = Value::from(nested ? *nested : whole);
    std::string message = "error";
    if (const Value* m = v.find("message"); m && m->as_string()) message = *m->as_string();
    out.emplace_back(ev::Error{nested ? std::move(nested) : std::optional<Raw>(std::move(whole)), std::move(message)});
  } else {
    // Event types not handled above are passed on as raw JSON instead of being dropped.
    out.emplace_back(ev::Raw{Raw::parse(text), {}});
  }
}

std::vector<hs::UniversalEvent> decode_chunk(std::string_view event, hs::EncodeState& state) {
  Events out;
  decode_chunk_into(out, event, state);
  return out;
}

}  // namespace hm_ai_api_bridge::translator::openai_responses::stream::decode
