/*
 * Turns a stream of universal events into the JSON events of an OpenAI Responses stream. encode
 * passes the events in order to encode_into, which picks a branch by event type, updates the
 * EncodeState and appends zero or more WireEvents to the output. The state, keyed by strings,
 * holds the response id, the gathered texts, each item's output index and its started and done
 * flags. Deltas go out as they come, while the done events and the closing response.completed are
 * rebuilt from the state, so one stream needs one state and its events in order.
 */
#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/openai_responses.hpp"
#include "hm_ai_api_bridge/translator/openai_usage.hpp"

#include <algorithm>

namespace hm_ai_api_bridge::translator::openai_responses::stream::encode {

namespace um = universal::model;
namespace ev = hm_ai_api_bridge::stream::event;
using common::events::encode_state_index;
using common::events::mark_once;
using json::Value;
using json::Writer;

namespace {

// Stands in while the state has no responseId. Item ids build on it too: with the prefix "msg_"
// the message becomes "msg_resp_hm_bridge".
constexpr std::string_view kFallbackResponseId = "resp_hm_bridge";

common::Key key(std::string_view prefix, std::string_view id) { return common::Key(prefix, id); }

// The view points into the state's own string, so use it before that entry is changed. A missing
// text reads as empty.
std::string_view text_or_empty(const hs::EncodeState& state, std::string_view k) {
  const std::string* s = common::text_value(state, k);
  return s ? std::string_view(*s) : std::string_view();
}

std::string_view response_id(const hs::EncodeState& state) {
  const std::string* s = common::text_value(state, "responseId");
  return s ? std::string_view(*s) : kFallbackResponseId;
}

// With responseId "resp_1" the prefix "msg_" gives "msg_resp_1", while "msg_1" stays as it is. The
// id is worked out anew on each call, so responseId must be stored before the first item opens, or
// the events of one item would carry different ids.
std::string prefixed_id(const hs::EncodeState& state, std::string_view prefix) {
  const std::string* s = common::text_value(state, "responseId");
  if (s && s->starts_with(prefix)) return *s;
  std::string out(prefix);
  out += s ? std::string_view(*s) : kFallbackResponseId;
  return out;
}

// The message or reasoning item's id as a key on the stack: every delta
// names its item, and a std::string for it would cost an allocation each.
common::Key item_id(const hs::EncodeState& state, std::string_view prefix) {
  // Must follow the same rule as prefixed_id: deltas take their id from here, the added and done
  // events from there, and a client matches them by it.
  const std::string* s = common::text_value(state, "responseId");
  if (s && s->starts_with(prefix)) return common::Key(*s);
  return common::Key(prefix, s ? std::string_view(*s) : kFallbackResponseId);
}

// Appends text to a text the state gathers, in place.
void append_text(hs::EncodeState& state, std::string_view k, std::string_view text) {
  Value* v = state.get(k);
  if (v && v->as_string()) {
    v->as_string()->append(text);
    return;
  }
  // Reached by the first piece, or when the key holds something other than a string.
  state.insert(k, Value(std::string(text)));
}

Writer& text_part(Writer& w, std::string_view text) {
  return w.begin_object()
      .key("type")
      .string("output_text")
      .key("text")
      .string(text)
      .key("annotations")
      .begin_array()
      .end_array()
      .end_object();
}
Writer& reasoning_part(Writer& w, std::string_view text) {
  return w.begin_object().key("type").string("reasoning_text").key("text").string(text).end_object();
}

// The item that opens a message has an empty content list even if text was already gathered; the
// part is announced by its own event. The completed form carries the whole text.
void write_message_item(Writer& w, const hs::EncodeState& state, bool completed) {
  w.begin_object().key("id").string(response::response_message_id(state)).key("type").string("message");
  w.key("status").string(completed ? "completed" : "in_progress").key("role").string("assistant");
  w.key("content").begin_array();
  if (completed) text_part(w, text_or_empty(state, "responseText"));
  w.end_array().end_object();
}

void write_reasoning_item(Writer& w, const hs::EncodeState& state, bool completed) {
  w.begin_object().key("id").string(response::response_reasoning_id(state)).key("type").string("reasoning");
  w.key("status").string(completed ? "completed" : "in_progress").key("summary").begin_array().end_array();
  // Opened with an empty content list, which its reasoning_text part joins.
  w.key("content").begin_array();
  if (completed) reasoning_part(w, text_or_empty(state, "responseReasoningText"));
  w.end_array();
  // The upstream's signature of the thinking, which a client sends back as
  // it got it for the next turn.
  if (const std::string* signed_by = common::text_value(state, "responseReasoningEncrypted"); completed && signed_by)
    w.key("encrypted_content").string(*signed_by);
  w.end_object();
}

void write_tool_item(Writer& w, const hs::EncodeState& state, std::string_view id, bool completed) {
  w.begin_object().key("id").string(response::tool::response_tool_item_id(id)).key("type").string("function_call");
  w.key("status").string(completed ? "completed" : "in_progress").key("call_id").string(id);
  w.key("name").string(response::tool::response_tool_name(state, id));
  // Arguments stay empty in the opening item, as the delta events bring them; the completed item
  // repeats the whole text.
  w.key("arguments").string(completed ? response::tool::response_tool_arguments(state, id) : std::string());
  w.end_object();
}

// Returns copies in the order the calls were first seen, so a caller can insert into the state
// while it walks the list.
std::vector<std::string> tool_ids(const hs::EncodeState& state) {
  std::vector<std::string> out;
  const Value* v = state.get("responseToolIds");
  if (!v || !v->as_array()) return out;
  for (const auto& e : *v->as_array())
    if (const std::string* s = e.as_string()) out.push_back(*s);
  return out;
}

// Output items are listed only for the status "completed", and then only those whose done flag is
// set. The flags must therefore be marked before the closing event is written.
void write_shell(Writer& w, const hs::EncodeState& state, std::string_view status,
                 const std::optional<um::Usage>& usage) {
  w.begin_object().key("id").string(response_id(state)).key("object").string("response");
  // Only id, status, model, output and usage vary; the other fields are fixed values, such as 0
  // for created_at.
  w.key("created_at").u64(0).key("status").string(status);
  w.key("error").null().key("incomplete_details").null().key("instructions").null().key("max_output_tokens").null();
  w.key("model").string(text_or_empty(state, "responseModel"));
  w.key("output").begin_array();
  if (status == "completed") {
    // (output index, which item, tool id)
    struct Entry {
      uint64_t index;
      // 0 is the reasoning item, 1 the message, 2 a tool call; id is filled for tool calls alone.
      int kind;
      std::string id;
    };
    std::vector<Entry> entries;
    if (common::flag(state, "responseReasoningDone"))
      entries.push_back({common::index_value(state, "responseReasoningOutputIndex").value_or(0), 0, {}});
    if (common::flag(state, "responseOutputDone"))
      entries.push_back({common::index_value(state, "responseOutputIndex").value_or(0), 1, {}});
    // Each id is a string of the temporary copy, so it can be moved into its entry. The index is
    // read before the move because braced initializers run from left to right.
    for (auto& id : tool_ids(state))
      if (common::flag(state, key("responseToolDone:", id)))
        entries.push_back({response::tool::response_tool_output_index(state, id), 2, std::move(id)});
    // Entries are gathered by kind but must appear by output index. Reasoning at 0, a message at 2
    // and a tool at 1 are pushed as 0, 2, 1 and written as 0, 1, 2. Equal indexes keep the order
    // of pushing.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
    for (const auto& e : entries) {
      if (e.kind == 0) write_reasoning_item(w, state, true);
      else if (e.kind == 1) write_message_item(w, state, true);
      else write_tool_item(w, state, e.id, true);
    }
  }
  w.end_array();
  w.key("parallel_tool_calls").boolean(true).key("previous_response_id").null().key("reasoning").null();
  w.key("store").boolean(false).key("temperature").null().key("text").null().key("tool_choice").string("auto");
  w.key("tools").begin_array().end_array().key("top_p").null().key("truncation").string("disabled");
  w.key("usage");
  openai::write_usage(w, usage, "input_tokens", "output_tokens", "total_tokens");
  w.key("user").null().key("metadata").begin_object().end_object();
  w.end_object();
}

// One outgoing event written by `body` into a fresh data text.
template <class F>
void emit_event(std::vector<hs::WireEvent>& out, F&& body) {
  // The reference points into out, so body must not append to out: growth would move the event
  // while the Writer still fills its text.
  hs::WireEvent& e = out.emplace_back();
  // The Writer appends to the text it is given, so it has to start empty.
  e.data.text.clear();
  e.data.text.reserve(common::kEventTextReserve);
  Writer w(e.data.text);
  body(w);
}

// Wraps the shell in an event of the given type. It reads the id, model and items from the state,
// so callers update the state first.
void lifecycle(std::vector<hs::WireEvent>& out, const hs::EncodeState& state, std::string_view type,
               std::string_view status, const std::optional<um::Usage>& usage) {
  emit_event(out, [&](Writer& w) {
    w.begin_object().key("type").string(type).key("response");
    write_shell(w, state, status, usage);
    w.end_object();
  });
}

// The head of an event about one content part: type, output and content
// index, item id. The content index is the part's place in its item, and
// every item here has exactly one part.
Writer& part_event(Writer& w, std::string_view type, uint64_t output, std::string_view item_id) {
  // The object is left open: the caller adds its part, text or delta and closes it with
  // end_object.
  return w.begin_object()
      .key("type")
      .string(type)
      .key("output_index")
      .u64(output)
      .key("content_index")
      .u64(0)
      .key("item_id")
      .string(item_id);
}

template <class T>
Value parse_written(T&& body) {
  // Writing and parsing back lets the functions that return a Value share the writers of the
  // stream events, so both forms have the same shape.
  std::string text;
  Writer w(text);
  body(w);
  return Value::parse(text);
}

}  // namespace

namespace response {

std::string response_message_id(const hs::EncodeState& state) { return prefixed_id(state, "msg_"); }
std::string response_reasoning_id(const hs::EncodeState& state) { return prefixed_id(state, "rs_"); }

// This form is the completed one, whether or not the stream has marked the message done.
Value response_output_item(const hs::EncodeState& state) {
  return parse_written([&](Writer& w) { write_message_item(w, state, true); });
}
Value response_reasoning_output_item(const hs::EncodeState& state) {
  return parse_written([&](Writer& w) { write_reasoning_item(w, state, true); });
}
Value response_shell(const hs::EncodeState& state, std::string_view status, const std::optional<um::Usage>& usage) {
  return parse_written([&](Writer& w) { write_shell(w, state, status, usage); });
}

// Announces the reasoning item and its single part on the first call and returns at once on later
// ones, so every delta can call it without knowing whether a ContentStart came before.
void ensure_response_reasoning_started(hs::EncodeState& state, std::vector<hs::WireEvent>& out) {
  if (!mark_once(state, "responseReasoningStarted")) return;
  uint64_t index;
  // An index already in the state wins. Otherwise a new one is taken and stored, since the deltas,
  // the done event and the final ordering must all name the same one.
  if (auto n = common::index_value(state, "responseReasoningOutputIndex")) {
    index = *n;
  } else {
    index = encode_state_index(state);
    state.insert("responseReasoningOutputIndex", Value(index));
  }
  emit_event(out, [&](Writer& w) {
    w.begin_object().key("type").string("response.output_item.added").key("output_index").u64(index).key("item");
    write_reasoning_item(w, state, false);
    w.end_object();
  });
  emit_event(out, [&](Writer& w) {
    // The part opens with empty text, which the deltas extend. reasoning_part closes only the
    // part, so the last end_object closes the event.
    part_event(w, "response.content_part.added", index, response_reasoning_id(state)).key("part");
    reasoning_part(w, "").end_object();
  });
}

namespace tool {

// The name is looked up at each writing. A call announced before its name is known opens as
// "function", and its done item carries the name if one was stored in between.
std::string response_tool_name(const hs::EncodeState& state, std::string_view id) {
  const std::string* s = common::text_value(state, key("responseToolName:", id));
  return s && !s->empty() ? *s : std::string("function");
}

// "call_7" becomes "fc_call_7" and "fc_7" stays unchanged. The item's call_id field keeps the id
// as received.
std::string response_tool_item_id(std::string_view id) {
  if (id.starts_with("fc_")) return std::string(id);
  return std::string(key("fc_", id).view());
}

std::string response_tool_arguments(const hs::EncodeState& state, std::string_view id) {
  return std::string(text_or_empty(state, key("responseToolArguments:", id)));
}

uint64_t response_tool_output_index(const hs::EncodeState& state, std::string_view id) {
  return common::index_value(state, key("responseToolOutputIndex:", id)).value_or(0);
}

Value response_tool_output_item(const hs::EncodeState& state, std::string_view id) {
  return parse_written([&](Writer& w) { write_tool_item(w, state, id, true); });
}

// The list entry, the name and the content index are recorded on every call; only the first call
// for an id takes an output index and emits the added event.
void ensure_response_tool_started(hs::EncodeState& state, std::vector<hs::WireEvent>& out, std::string_view id,
                                  const std::optional<std::string>& name, std::optional<uint64_t> content_index) {
  Value* ids = state.get("responseToolIds");
  // The comma operator inserts the empty array first and then fetches it again, so ids points at
  // the value held by the state rather than at a temporary.
  if (!ids || !ids->as_array()) ids = &*(state.insert("responseToolIds", Value::array()), state.get("responseToolIds"));
  auto& list = *ids->as_array();
  // An id listed twice would show up twice in the completed response, because write_shell adds one
  // entry per listed id.
  bool known =
      std::any_of(list.begin(), list.end(), [&](const Value& v) { return v.as_string() && *v.as_string() == id; });
  if (!known) list.emplace_back(std::string(id));
  // An empty name does not replace one stored earlier.
  if (name && !name->empty()) state.insert(key("responseToolName:", id), Value(*name));
  // Lets a ContentStop that carries only an index find its call. Argument deltas pass no index
  // here.
  if (content_index)
    state.insert(common::Key("responseToolIdForContentIndex:", *content_index), Value(std::string(id)));
  // Comes after the bookkeeping above, so that a later event can still supply the name of a call
  // already announced.
  if (!mark_once(state, key("responseToolStarted:", id))) return;
  common::Key index_key("responseToolOutputIndex:", id);
  uint64_t index;
  if (auto n = common::index_value(state, index_key)) {
    index = *n;
  } else {
    index = encode_state_index(state);
    state.insert(index_key, Value(index));
  }
  emit_event(out, [&](Writer& w) {
    w.begin_object().key("type").string("response.output_item.added").key("output_index").u64(index).key("item");
    write_tool_item(w, state, id, false);
    w.end_object();
  });
}

void finish_response_tool(hs::EncodeState& state, std::vector<hs::WireEvent>& out, std::string_view id) {
  // ContentStop, MessageStop and ResponseStop can each ask for the same call to be finished. The
  // done flag lets one request through, and a call that was never announced is never closed.
  if (!common::flag(state, key("responseToolStarted:", id))) return;
  if (!mark_once(state, key("responseToolDone:", id))) return;
  uint64_t index = response_tool_output_index(state, id);
  std::string item_id = response_tool_item_id(id);
  // Both closing events carry the whole gathered arguments: after the deltas {"a" and :1} each
  // holds {"a":1}. The arguments close before the item that contains them.
  emit_event(out, [&](Writer& w) {
    w.begin_object().key("type").string("response.function_call_arguments.done").key("output_index").u64(index);
    w.key("item_id").string(item_id).key("arguments").string(text_or_empty(state, key("responseToolArguments:", id)));
    w.end_object();
  });
  emit_event(out, [&](Writer& w) {
    w.begin_object().key("type").string("response.output_item.done").key("output_index").u64(index).key("item");
    write_tool_item(w, state, id, true);
    w.end_object();
  });
}

void finish_all_response_tools(hs::EncodeState& state, std::vector<hs::WireEvent>& out) {
  for (const auto& id : tool_ids(state)) finish_response_tool(state, out, id);
}

}  // namespace tool
}  // namespace response

void encode_into(std::vector<hs::WireEvent>& out, const hs::UniversalEvent& event, hs::EncodeState& state) {
  // A return inside a branch leaves only this lambda, which ends the work on the current event.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::TextDelta>) {
          // A missing index also compares unequal, so the first delta stores it and later deltas
          // with the same index skip the insert.
          if (common::index_value(state, "responseContentIndex") != e.index)
            state.insert("responseContentIndex", Value(e.index));
          uint64_t output;
          // The first text delta, even an empty one, opens the message: the item is added, then
          // its part, and the delta follows as the third event.
          if (mark_once(state, "responseOutputStarted")) {
            if (auto n = common::index_value(state, "responseOutputIndex")) {
              output = *n;
            } else {
              output = encode_state_index(state);
              state.insert("responseOutputIndex", Value(output));
            }
            emit_event(out, [&](Writer& w) {
              w.begin_object().key("type").string("response.output_item.added").key("output_index").u64(output);
              w.key("item");
              write_message_item(w, state, false);
              w.end_object();
            });
            emit_event(out, [&](Writer& w) {
              part_event(w, "response.content_part.added", output, response::response_message_id(state)).key("part");
              text_part(w, "").end_object();
            });
          } else {
            output = common::index_value(state, "responseOutputIndex").value_or(0);
          }
          // Gathered here because the done events and the completed response repeat the full text.
          append_text(state, "responseText", e.text);
          // The event of nearly every piece, as part_event and the writer
          // spell it.
          hs::WireEvent& wire = out.emplace_back();
          std::string& t = wire.data.text;
          t.clear();
          // A piece of 10000 bytes asks for at least 10128. Escaping can need more, and then the
          // string simply grows.
          t.reserve(std::max(common::kEventTextReserve, e.text.size() + 128));
          // The field order is that of part_event, so a change there has to be repeated here. For
          // output 0, responseId "resp_1" and the text Hi the result is
          // {"type":"response.output_text.delta","output_index":0,"content_index":0,"item_id":"msg_resp_1","delta":"Hi"}.
          t += R"({"type":"response.output_text.delta","output_index":)";
          Writer(t).u64(output);
          t += R"(,"content_index":0,"item_id":)";
          json::append_quoted(t, item_id(state, "msg_"));
          t += R"(,"delta":)";
          json::append_quoted(t, e.text);
          t += '}';
        } else if constexpr (std::is_same_v<T, ev::ResponseStart>) {
          // Stored before the two lifecycle calls, whose shells read the id and model back from
          // the state.
          if (e.id) state.insert("responseId", Value(*e.id));
          if (e.model) state.insert("responseModel", Value(*e.model));
          lifecycle(out, state, "response.created", "in_progress", std::nullopt);
          lifecycle(out, state, "response.in_progress", "in_progress", std::nullopt);
        } else if constexpr (std::is_same_v<T, ev::ContentStart>) {
          // Only tool calls and reasoning are announced here; a message waits for its first
          // TextDelta.
          if (const auto* call = e.block.template get<um::block::ToolCall>())
            response::tool::ensure_response_tool_started(state, out, call->id, call->name, e.index);
          else if (e.block.template get<um::block::Reasoning>())
            response::ensure_response_reasoning_started(state, out);
        } else if constexpr (std::is_same_v<T, ev::ReasoningDelta>) {
          // An empty piece must not open a reasoning item that may never get any content.
          if (e.text.empty()) return;
          response::ensure_response_reasoning_started(state, out);
          append_text(state, "responseReasoningText", e.text);
          uint64_t output = common::index_value(state, "responseReasoningOutputIndex").value_or(0);
          emit_event(out, [&](Writer& w) {
            part_event(w, "response.reasoning_text.delta", output, item_id(state, "rs_"));
            w.key("delta").string(e.text).end_object();
          });
        } else if constexpr (std::is_same_v<T, ev::ToolCallDelta>) {
          // Runs before the check for empty arguments, so a delta that brings only an id or a name
          // still announces the call.
          response::tool::ensure_response_tool_started(state, out, e.id, e.name, std::nullopt);
          if (e.arguments.empty()) return;
          append_text(state, key("responseToolArguments:", e.id), e.arguments);
          uint64_t output = response::tool::response_tool_output_index(state, e.id);
          emit_event(out, [&](Writer& w) {
            w.begin_object()
                .key("type")
                .string("response.function_call_arguments.delta")
                .key("output_index")
                .u64(output);
            w.key("item_id").string(response::tool::response_tool_item_id(e.id)).key("delta").string(e.arguments);
            w.end_object();
          });
        } else if constexpr (std::is_same_v<T, ev::ContentStop>) {
          if (e.block) {
            if (const auto* call = e.block->template get<um::block::ToolCall>()) {
              response::tool::finish_response_tool(state, out, call->id);
              return;
            }
            // Kept for the completed reasoning item, which is written at ResponseStop, after the
            // block has stopped.
            if (const auto* r = e.block->template get<um::block::Reasoning>(); r && r->encrypted)
              state.insert("responseReasoningEncrypted", Value(*r->encrypted));
          }
          if (const std::string* id =
                  common::text_value(state, common::Key("responseToolIdForContentIndex:", e.index))) {
            // Copied because finishing the call inserts into the state, after which the pointer
            // into it might no longer hold.
            std::string call_id = *id;
            response::tool::finish_response_tool(state, out, call_id);
          }
        } else if constexpr (std::is_same_v<T, ev::MessageStop>) {
          // With another finish reason, calls still open wait for ResponseStop.
          if (e.finish_reason == um::FinishReason::ToolCall) response::tool::finish_all_response_tools(state, out);
        } else if constexpr (std::is_same_v<T, ev::ResponseStop>) {
          // A failed response has ended: a client must not also see it
          // completed.
          if (common::flag(state, "responseFailed")) return;
          // The started flag is tested first, so an item that never opened is not marked done and
          // stays out of the final output. Marking comes before response.completed, which lists
          // the done items.
          if (common::flag(state, "responseReasoningStarted") && mark_once(state, "responseReasoningDone")) {
            uint64_t output = common::index_value(state, "responseReasoningOutputIndex").value_or(0);
            emit_event(out, [&](Writer& w) {
              w.begin_object().key("type").string("response.output_item.done").key("output_index").u64(output);
              w.key("item");
              write_reasoning_item(w, state, true);
              w.end_object();
            });
          }
          if (common::flag(state, "responseOutputStarted") && mark_once(state, "responseOutputDone")) {
            uint64_t output = common::index_value(state, "responseOutputIndex").value_or(0);
            std::string item_id = response::response_message_id(state);
            // A view into the state, valid through the three events below because nothing is
            // inserted until they are written.
            std::string_view text = text_or_empty(state, "responseText");
            // Closing runs from the inside out: the text, then its part, then the item.
            emit_event(out, [&](Writer& w) {
              part_event(w, "response.output_text.done", output, item_id).key("text").string(text).end_object();
            });
            emit_event(out, [&](Writer& w) {
              part_event(w, "response.content_part.done", output, item_id).key("part");
              text_part(w, text).end_object();
            });
            emit_event(out, [&](Writer& w) {
              w.begin_object().key("type").string("response.output_item.done").key("output_index").u64(output);
              w.key("item");
              write_message_item(w, state, true);
              w.end_object();
            });
          }
          // Calls already finished by an earlier event are skipped by their done flag.
          response::tool::finish_all_response_tools(state, out);
          lifecycle(out, state, "response.completed", "completed", e.usage);
        } else if constexpr (std::is_same_v<T, ev::Error>) {
          state.insert("responseFailed", Value(true));
          emit_event(out, [&](Writer& w) {
            w.begin_object().key("type").string("response.failed").key("error").begin_object();
            // The details go in as JSON, not as a quoted string, and null takes their place when
            // there are none.
            w.key("message").string(e.message).key("raw");
            if (e.details) w.raw(*e.details);
            else w.null();
            w.end_object().end_object();
          });
        } else if constexpr (std::is_same_v<T, ev::Raw>) {
          // Passed on as it came and not recorded in the state, so the completed response shows
          // nothing of it.
          hs::WireEvent& wire = out.emplace_back();
          wire.data = e.value;
        }
        // MessageStart: every text of the stream goes into one message item.
      },
      event.value);
}

std::vector<hs::WireEvent> encode(std::span<const hs::UniversalEvent> events, hs::EncodeState& state) {
  std::vector<hs::WireEvent> out;
  // A starting size only: the first text delta alone yields three wire events, an empty reasoning
  // delta none.
  out.reserve(events.size());
  for (const auto& event : events) encode_into(out, event, state);
  return out;
}

}  // namespace hm_ai_api_bridge::translator::openai_responses::stream::encode
