/*
 * Writes universal events as an Anthropic stream. encode passes each event to encode_one, which
 * keeps its bookkeeping in the EncodeState: which blocks have started and closed, which tool call
 * owns which index, what text is held back, and how the message finished. The rule behind most of
 * it is that one block is open at a time, so opening a block stops the others first, and text that
 * arrives during a call waits. The finish reason and usage are saved at message stop and written
 * at response stop, after the last block has closed.
 */
#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"
#include "hm_ai_api_bridge/translator/common.hpp"

#include <algorithm>

namespace hm_ai_api_bridge::translator::anthropic_messages::stream::encode {

namespace um = universal::model;
namespace hs = hm_ai_api_bridge::stream;
namespace ev = hm_ai_api_bridge::stream::event;
using json::Value;

namespace {

// Client indices of the blocks started so far, ascending and without repeats. An index stays here
// after its block closes; closing is a flag of its own.
constexpr std::string_view kIndexes = "anthropicContentBlockIndexes";
// Ids of the calls seen, in order of arrival. Beyond closing calls at the end, a non-empty list
// makes "tool_use" the default finish reason.
constexpr std::string_view kToolIds = "anthropicToolIds";
// Finish reason and usage wait here from MessageStop until ResponseStop writes "message_delta".
constexpr std::string_view kPendingFinish = "anthropicPendingFinishReason";
constexpr std::string_view kPendingUsage = "anthropicPendingUsage";
constexpr std::string_view kDeltaSent = "anthropicMessageDeltaSent";
// A client's message reader refuses a second "message_start" before the
// first message stopped.
constexpr std::string_view kStartSent = "anthropicMessageStartSent";

common::Key key_of(std::string_view prefix, uint64_t index) { return common::Key(prefix, index); }
common::Key key_of(std::string_view prefix, std::string_view id) { return common::Key(prefix, id); }

using Out = std::vector<hs::WireEvent>;

// One event whose data the callback writes.
template <class F>
void emit(Out& out, F&& write) {
  // `write` must produce one whole JSON value, since the text is sent as it leaves it.
  hs::WireEvent wire;
  wire.data.text.clear();
  wire.data.text.reserve(common::kEventTextReserve);
  json::Writer w(wire.data.text);
  write(w);
  out.push_back(std::move(wire));
}

void block_stop(Out& out, uint64_t index) {
  emit(out, [&](json::Writer& w) {
    w.begin_object().key("type").string("content_block_stop").key("index").u64(index).end_object();
  });
}

// ---- the stream's bookkeeping ----

void reserve_index(hs::EncodeState& state, uint64_t i) {
  // Keeps "nextIndex" above each reserved index and never lowers it: with 3 stored, index 5 makes
  // it 6 and index 1 leaves it at 3.
  auto next = common::index_value(state, "nextIndex");
  if (next && *next > i) return;
  state.insert("nextIndex", Value(i + 1));
}

// Returns a copy, so callers may change the state while they loop over it.
std::vector<uint64_t> content_block_indexes(const hs::EncodeState& state) {
  std::vector<uint64_t> out;
  const Value* v = state.get(kIndexes);
  if (!v || !v->as_array()) return out;
  for (const auto& n : *v->as_array())
    if (auto i = n.as_u64()) out.push_back(*i);
  return out;
}

bool content_started(const hs::EncodeState& state, uint64_t i) {
  const Value* v = state.get(kIndexes);
  if (!v || !v->as_array()) return false;
  return std::any_of(v->as_array()->begin(), v->as_array()->end(), [&](const Value& n) { return n.as_u64() == i; });
}

// Inserts in sorted place and skips an index already there: 1 added to 0, 2 gives 0, 1, 2.
void remember_content_started(hs::EncodeState& state, uint64_t i) {
  std::vector<uint64_t> list = content_block_indexes(state);
  auto at = std::lower_bound(list.begin(), list.end(), i);
  if (at != list.end() && *at == i) return;
  list.insert(at, i);
  Value::Array stored;
  stored.reserve(list.size());
  for (uint64_t n : list) stored.emplace_back(n);
  state.insert(kIndexes, Value(std::move(stored)));
}

bool content_block_closed(const hs::EncodeState& state, uint64_t i) {
  return common::flag(state, key_of("anthropicContentBlockClosed:", i));
}

void remember_tool_id(hs::EncodeState& state, std::string_view id) {
  Value* v = state.get(kToolIds);
  if (!v || !v->as_array()) {
    // Fetched again after the insert, since the old pointer does not lead to the new array.
    state.insert(kToolIds, Value::array());
    v = state.get(kToolIds);
  }
  auto& list = *v->as_array();
  for (const auto& t : list)
    if (t.as_string() && *t.as_string() == id) return;
  list.emplace_back(id);
}

// Both directions are kept: deltas look up an index by call id, while closing a block needs the id
// behind an index.
void remember_tool_index(hs::EncodeState& state, std::string_view id, uint64_t i) {
  state.insert(key_of("anthropicToolIndex:", id), Value(i));
  state.insert(key_of("anthropicToolIdForIndex:", i), Value(id));
}

// The first request for an id allots an index and records it; later ones get the same index back.
uint64_t tool_block_index(hs::EncodeState& state, std::string_view id) {
  if (auto i = common::index_value(state, key_of("anthropicToolIndex:", id))) return *i;
  uint64_t i = common::events::encode_state_index(state);
  remember_tool_index(state, id, i);
  return i;
}

std::optional<std::string> tool_id_for_index(const hs::EncodeState& state, uint64_t i) {
  if (const std::string* s = common::text_value(state, key_of("anthropicToolIdForIndex:", i))) return *s;
  return std::nullopt;
}

// Stops the open blocks in ascending order, except `skip`. For a block that belongs to a call it
// also sets the call's closed mark, so that close_open_tool_blocks does not stop it a second time.
void close_open_content_blocks(hs::EncodeState& state, Out& out, std::optional<uint64_t> skip = std::nullopt) {
  for (uint64_t k : content_block_indexes(state)) {
    if (k == skip || content_block_closed(state, k)) continue;
    state.insert(key_of("anthropicContentBlockClosed:", k), Value(true));
    if (auto id = tool_id_for_index(state, k)) state.insert(key_of("anthropicToolClosed:", *id), Value(true));
    block_stop(out, k);
  }
}

void close_open_tool_blocks(hs::EncodeState& state, Out& out) {
  const Value* v = state.get(kToolIds);
  if (!v || !v->as_array()) return;
  // The ids are copied because the loop below writes to the state that holds the list.
  std::vector<std::string> ids;
  for (const auto& t : *v->as_array())
    if (t.as_string()) ids.push_back(*t.as_string());
  for (const auto& id : ids) {
    // Calls already closed by close_open_content_blocks or a ContentStop carry this mark and are
    // passed over.
    if (!common::events::mark_once(state, key_of("anthropicToolClosed:", id))) continue;
    block_stop(out, tool_block_index(state, id));
  }
}

// "input" opens as an empty object; the arguments follow as "input_json_delta" pieces.
void tool_block_start(Out& out, uint64_t index, std::string_view id, std::string_view name) {
  emit(out, [&](json::Writer& w) {
    w.begin_object().key("type").string("content_block_start").key("index").u64(index);
    w.key("content_block").begin_object().key("type").string("tool_use").key("id").string(id);
    w.key("name").string(name).key("input").begin_object().end_object().end_object().end_object();
  });
}

// Gives the index of a call's block and opens the block on the first delta for that id. Later
// deltas write nothing here and only refresh the stored name.
uint64_t ensure_tool_block_started(hs::EncodeState& state, Out& out, std::string_view id,
                                   const std::optional<std::string>& name) {
  uint64_t i = tool_block_index(state, id);
  common::Key name_key("anthropicToolName:", id);
  // Stored before the start is written, because the start reads it back. A delta without a name
  // leaves an earlier one in place.
  if (name && !name->empty()) state.insert(name_key, Value(*name));
  remember_tool_id(state, id);
  if (!common::events::mark_once(state, key_of("anthropicToolStarted:", id))) return i;
  // Other blocks must stop before this start goes out; the call's own index is left alone.
  close_open_content_blocks(state, out, i);
  reserve_index(state, i);
  remember_content_started(state, i);
  const std::string* stored = common::text_value(state, name_key);
  // The start is sent once, so a call with no known name by now is called "function" for good.
  tool_block_start(out, i, id, stored && !stored->empty() ? std::string_view(*stored) : "function");
  return i;
}

void remember_message_done(hs::EncodeState& state, const std::optional<um::FinishReason>& finish,
                           const std::optional<um::Usage>& usage) {
  // A field that is missing leaves what an earlier MessageStop stored. Once usage is given,
  // though, a missing count is saved as 0.
  if (finish) state.insert(kPendingFinish, Value(um::finish_reason_text(*finish)));
  if (usage) {
    Value u = Value::object();
    u.set("input_tokens", usage->input_tokens.value_or(0));
    u.set("output_tokens", usage->output_tokens.value_or(0));
    state.insert(kPendingUsage, std::move(u));
  }
}

std::optional<um::FinishReason> pending_finish_reason(const hs::EncodeState& state) {
  const std::string* s = common::text_value(state, kPendingFinish);
  if (!s) return std::nullopt;
  // Only the text form is stored, so it is matched against the text of each reason. No match gives
  // nullopt, and normalize_finish_reason then chooses.
  for (auto r : {um::FinishReason::Stop, um::FinishReason::Length, um::FinishReason::ToolCall,
                 um::FinishReason::ContentFilter, um::FinishReason::Error, um::FinishReason::Unknown})
    if (um::finish_reason_text(r) == *s) return r;
  return std::nullopt;
}

// Without a stated reason, a stream that had any tool call ends as ToolCall, so that a client runs
// the call, and others end as Stop.
um::FinishReason normalize_finish_reason(const hs::EncodeState& state, std::optional<um::FinishReason> reason) {
  if (reason) return *reason;
  const Value* ids = state.get(kToolIds);
  if (ids && ids->as_array() &&
      std::any_of(ids->as_array()->begin(), ids->as_array()->end(), [](const Value& v) { return v.is_string(); }))
    return um::FinishReason::ToolCall;
  return um::FinishReason::Stop;
}

void write_usage(json::Writer& w, const hs::EncodeState& state, const std::optional<um::Usage>& usage) {
  // The usage of the response stop wins over the one saved at message stop; without either, zeros
  // are written so that the member is still there.
  if (usage) {
    w.begin_object().key("input_tokens").u64(usage->input_tokens.value_or(0));
    w.key("output_tokens").u64(usage->output_tokens.value_or(0)).end_object();
  } else if (const Value* pending = state.get(kPendingUsage)) {
    pending->write(w);
  } else {
    w.begin_object().key("input_tokens").u64(0).key("output_tokens").u64(0).end_object();
  }
}

// ---- events ----

// The start form of a block: text and thinking open empty, since a client
// adds every delta to what the start carried.
void block_start(Out& out, uint64_t index, const um::ContentBlock& block) {
  emit(out, [&](json::Writer& w) {
    w.begin_object().key("type").string("content_block_start").key("index").u64(index).key("content_block");
    if (block.get<um::block::Text>()) {
      w.begin_object().key("type").string("text").key("text").string("").end_object();
    } else if (const auto* r = block.get<um::block::Reasoning>()) {
      w.begin_object().key("type").string("thinking").key("thinking").string("");
      w.opt_string("signature", r->encrypted).end_object();
    } else {
      // Blocks of other kinds go out in full with their start.
      anthropic::content::block_value(block).write(w);
    }
    w.end_object();
  });
}

// The block index a client sees for a universal index. Universal indices
// count within one message, so a second message of the stream starts again
// at 0; an Anthropic stream is one message, whose blocks a client finds by
// index: a start for an index already used opens a block of a new index.
constexpr std::string_view kClientIndex = "anthropicClientIndex:";
// Set at the first remapping, so that ordinary streams skip the lookup by key.
constexpr std::string_view kRemapped = "anthropicClientIndexes";

uint64_t client_index(const hs::EncodeState& state, uint64_t index) {
  if (!common::flag(state, kRemapped)) return index;
  return common::index_value(state, key_of(kClientIndex, index)).value_or(index);
}

// Starts a block under an index no earlier block has used. If universal index 0 comes again after
// blocks 0 and 1, it gets a new index, say 2, and the mapping 0 to 2 sends the deltas and the stop
// that follow there.
void open_block(hs::EncodeState& state, Out& out, uint64_t universal, const um::ContentBlock& block) {
  uint64_t index = client_index(state, universal);
  if (content_started(state, index)) {
    index = common::events::encode_state_index(state);
    state.insert(key_of(kClientIndex, universal), Value(index));
    state.insert(kRemapped, Value(true));
  }
  // Stops go out before the new start, so that blocks do not overlap.
  close_open_content_blocks(state, out, index);
  reserve_index(state, index);
  remember_content_started(state, index);
  if (const auto* call = block.get<um::block::ToolCall>()) {
    // Registers the call as if its first delta had come, so ensure_tool_block_started finds it
    // started and does not send a second start.
    remember_tool_id(state, call->id);
    remember_tool_index(state, call->id, index);
    state.insert(key_of("anthropicToolName:", call->id), Value(call->name));
    state.insert(key_of("anthropicToolStarted:", call->id), Value(true));
    tool_block_start(out, index, call->id, call->name);
    return;
  }
  block_start(out, index, block);
}

// The client index a delta of `universal` goes to. Upstreams that resume
// text after a call (chat streams interleave them) send deltas for a block
// this stream already stopped: a client adds a delta only to the block
// that is open, so such text opens a block of its own at the next index.
uint64_t writable_block(hs::EncodeState& state, Out& out, uint64_t universal, const um::ContentBlock& kind) {
  // An index not yet started is opened as it is; one already closed makes open_block take a new
  // one. An open block is used without further events.
  uint64_t index = client_index(state, universal);
  if (!content_started(state, index) || content_block_closed(state, index)) {
    open_block(state, out, universal, kind);
    // Read again, since open_block may have just remapped the index.
    index = client_index(state, universal);
  }
  return index;
}

// Text or thinking that comes while a call's block is open is held until
// that block stops: the call's arguments may still follow (chat upstreams
// interleave them), and a client adds a delta only to the open block.
constexpr std::string_view kHeld = "anthropicHeldDeltas";

// Decides whether text must wait: true while a block that belongs to a call has started and not
// closed.
bool tool_block_open(const hs::EncodeState& state) {
  for (uint64_t k : content_block_indexes(state))
    if (!content_block_closed(state, k) && tool_id_for_index(state, k)) return true;
  return false;
}

// Each held piece is an object with "i" for the universal index, "r" for reasoning or plain text,
// and "t" for the text. release_held reads these members without checks, so all three must be set.
void hold_delta(hs::EncodeState& state, uint64_t universal, bool reasoning, std::string_view text) {
  Value* held = state.get(kHeld);
  if (!held || !held->as_array()) {
    state.insert(kHeld, Value::array());
    held = state.get(kHeld);
  }
  auto& list = *held->as_array();
  // Pieces of one block join, so that the block opens once.
  if (!list.empty()) {
    // Only the last piece is compared, which keeps the order of arrival: text "a" and text "b" of
    // block 0 join to "ab", but with reasoning between them they stay three pieces.
    Value& last = list.back();
    if (last.find("i")->as_u64() == universal && *last.find("r")->as_bool() == reasoning) {
      std::string joined = *last.find("t")->as_string();
      joined += text;
      last.set("t", std::move(joined));
      return;
    }
  }
  Value piece = Value::object();
  piece.set("i", universal);
  piece.set("r", reasoning);
  piece.set("t", text);
  list.push_back(std::move(piece));
}

// The event of nearly every piece of a stream, its fixed members spelled
// out as the writer spells them; `delta_type` and `member` are ours and
// need no escapes.
void text_delta(Out& out, uint64_t index, std::string_view delta_type, std::string_view member, std::string_view text) {
  // Text "Hi" for block 1 gives
  // {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}}.
  hs::WireEvent wire;
  std::string& t = wire.data.text;
  t.clear();
  t.reserve(std::max(common::kEventTextReserve, text.size() + 96));
  t += R"({"type":"content_block_delta","index":)";
  json::Writer(t).u64(index);
  t += R"(,"delta":{"type":")";
  t += delta_type;
  t += R"(",")";
  t += member;
  t += R"(":)";
  // The one part that comes from outside, so it is quoted and escaped.
  json::append_quoted(t, text);
  t += "}}";
  out.push_back(std::move(wire));
}

void release_held(hs::EncodeState& state, Out& out) {
  // Takes the list out of the state before writing. The calls below change the state, and a piece
  // left there would go out again at the next release.
  auto held = state.insert(kHeld, Value());
  if (!held || !held->as_array()) return;
  for (const auto& piece : *held->as_array()) {
    // The universal index was kept, not the client's, because the block may have closed meanwhile;
    // writable_block finds or opens the right one now.
    const uint64_t universal = *piece.find("i")->as_u64();
    const bool reasoning = *piece.find("r")->as_bool();
    const std::string& text = *piece.find("t")->as_string();
    if (reasoning)
      text_delta(out, writable_block(state, out, universal, um::block::Reasoning{}), "thinking_delta", "thinking",
                 text);
    else text_delta(out, writable_block(state, out, universal, um::block::Text{}), "text_delta", "text", text);
  }
}

// What was held goes out once the call's block is over: that block and any
// other open one stop first.
void end_call_and_release(hs::EncodeState& state, Out& out) {
  // With nothing held it returns without stopping a block, so callers that need blocks closed must
  // still do that themselves.
  const Value* held = state.get(kHeld);
  if (!held || !held->as_array() || held->as_array()->empty()) return;
  // The call's block must stop first, or the held text would be sent while it is open.
  close_open_content_blocks(state, out);
  release_held(state, out);
}

void encode_one(const hs::UniversalEvent& event, hs::EncodeState& state, Out& out) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::ResponseStart>) {
          // Later response starts are dropped.
          if (!common::events::mark_once(state, kStartSent)) return;
          emit(out, [&](json::Writer& w) {
            w.begin_object().key("type").string("message_start").key("message").begin_object();
            w.key("id");
            if (e.id) w.string(*e.id);
            else w.null();
            w.key("type").string("message").key("model");
            if (e.model) w.string(*e.model);
            else w.null();
            w.key("role").string("assistant").key("content").begin_array().end_array();
            w.key("stop_reason").null().key("stop_sequence").null();
            w.key("usage").begin_object().key("input_tokens").u64(0).key("output_tokens").u64(0).end_object();
            w.end_object().end_object();
          });
        } else if constexpr (std::is_same_v<T, ev::ContentStart>) {
          // Held text came before this block, so it goes out ahead of the start.
          end_call_and_release(state, out);
          open_block(state, out, e.index, e.block);
        } else if constexpr (std::is_same_v<T, ev::TextDelta>) {
          // Suppose call block 1 is open and text for the stopped block 0 arrives. The text waits;
          // once block 1 stops, writable_block sees that 0 is closed and opens a block at a new
          // index for it.
          if (tool_block_open(state)) return hold_delta(state, e.index, false, e.text);
          text_delta(out, writable_block(state, out, e.index, um::block::Text{}), "text_delta", "text", e.text);
        } else if constexpr (std::is_same_v<T, ev::ReasoningDelta>) {
          if (tool_block_open(state)) return hold_delta(state, e.index, true, e.text);
          text_delta(out, writable_block(state, out, e.index, um::block::Reasoning{}), "thinking_delta", "thinking",
                     e.text);
        } else if constexpr (std::is_same_v<T, ev::ToolCallDelta>) {
          if (!common::flag(state, key_of("anthropicToolStarted:", e.id)) ||
              common::flag(state, key_of("anthropicToolClosed:", e.id)))
            end_call_and_release(state, out);
          // By now any text held during another call has gone out. A delta for a call that is
          // still open skips that release, so its arguments stay together and held text keeps
          // waiting.
          uint64_t i = ensure_tool_block_started(state, out, e.id, e.name);
          // A delta without arguments still opens the block, which is how a call's name reaches
          // the client early.
          if (e.arguments.empty()) return;
          text_delta(out, i, "input_json_delta", "partial_json", e.arguments);
        } else if constexpr (std::is_same_v<T, ev::ContentStop>) {
          // The stop names a universal index, so it is mapped like the deltas before it.
          uint64_t index = client_index(state, e.index);
          reserve_index(state, index);
          // A block another one's start already stopped stops once.
          if (content_started(state, index) && content_block_closed(state, index)) return;
          // Marked before release_held runs: opening a block there stops whatever is still
          // unmarked, and this one would be stopped twice.
          state.insert(key_of("anthropicContentBlockClosed:", index), Value(true));
          const auto id = tool_id_for_index(state, index);
          if (id) state.insert(key_of("anthropicToolClosed:", *id), Value(true));
          block_stop(out, index);
          // Only the end of a call's block frees held text, since text is held only while one is
          // open.
          if (id) release_held(state, out);
        } else if constexpr (std::is_same_v<T, ev::MessageStop>) {
          end_call_and_release(state, out);
          // Nothing is written for the message stop itself. Reason and usage wait for the response
          // stop, where usage may arrive too.
          remember_message_done(state, e.finish_reason, e.usage);
        } else if constexpr (std::is_same_v<T, ev::ResponseStop>) {
          // The order counts: held text goes out first, which can open a block, then open blocks
          // stop, then calls without a closed mark, and only after that comes "message_delta".
          end_call_and_release(state, out);
          close_open_content_blocks(state, out);
          close_open_tool_blocks(state, out);
          // The mark keeps "message_delta" to one per stream.
          if (common::events::mark_once(state, kDeltaSent)) {
            um::FinishReason reason = normalize_finish_reason(state, pending_finish_reason(state));
            emit(out, [&](json::Writer& w) {
              w.begin_object().key("type").string("message_delta").key("delta").begin_object();
              // finish_to_anthropic returns JSON with its quotes, or a bare null, so it is written
              // raw; quoting it again would turn null into a string.
              w.key("stop_reason").raw(json::Raw::trusted(std::string(finish_to_anthropic(reason))));
              w.key("stop_sequence").null().end_object().key("usage");
              write_usage(w, state, e.usage);
              w.end_object();
            });
          }
          emit(out, [](json::Writer& w) { w.begin_object().key("type").string("message_stop").end_object(); });
        } else if constexpr (std::is_same_v<T, ev::Error>) {
          emit(out, [&](json::Writer& w) {
            w.begin_object().key("type").string("error").key("error").begin_object();
            w.key("message").string(e.message).key("raw");
            if (e.details) w.raw(*e.details);
            else w.null();
            w.end_object().end_object();
          });
        } else if constexpr (std::is_same_v<T, ev::Raw>) {
          // Passed on as it came, without touching the block bookkeeping.
          out.push_back(hs::WireEvent{std::nullopt, e.value});
        }
        // MessageStart: an Anthropic stream holds one message, opened by
        // "message_start".
      },
      event.value);
}

}  // namespace

// Gives a ready JSON token rather than a plain name: Length yields "max_tokens" with the quotes
// included, and Unknown yields null. The views point to string literals and stay valid.
std::string_view finish_to_anthropic(um::FinishReason reason) {
  switch (reason) {
    case um::FinishReason::Stop:
      return "\"end_turn\"";
    case um::FinishReason::Length:
      return "\"max_tokens\"";
    case um::FinishReason::ToolCall:
      return "\"tool_use\"";
    case um::FinishReason::ContentFilter:
      return "\"content_filter\"";
    case um::FinishReason::Error:
      return "\"error\"";
    case um::FinishReason::Unknown:
      break;
  }
  return "null";
}

// Events are written in the order given, and one event may yield none or several. The state
// carries over between calls, so a stream must use one state from start to end.
std::vector<hs::WireEvent> encode(std::span<const hs::UniversalEvent> events, hs::EncodeState& state) {
  Out out;
  out.reserve(events.size());
  for (const auto& event : events) encode_one(event, state, out);
  return out;
}

}  // namespace hm_ai_api_bridge::translator::anthropic_messages::stream::encode
