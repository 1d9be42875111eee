/*
 * Turns the events of an Anthropic stream, one JSON text at a time, into universal events. What
 * one event tells and a later one needs is kept in the EncodeState under string keys: token
 * counts, a tool call's id and name, and the text and signature of a thinking block. Block entries
 * are keyed by block index, so the same state must be passed for each chunk of a stream, in order.
 * Types and deltas without a universal form go out as Raw events with their JSON.
 */
#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"
#include "hm_ai_api_bridge/translator/common.hpp"

namespace hm_ai_api_bridge::translator::anthropic_messages::stream::decode {

namespace um = universal::model;
namespace an = schema::anthropic;
namespace hs = hm_ai_api_bridge::stream;
namespace ev = hm_ai_api_bridge::stream::event;
using error::ApiBridgeError;
using json::Raw;
using json::Value;

namespace {

// The usage of "message_start" (the input tokens, which "message_delta"
// often leaves out), and the usage merged so far, for the ResponseStop.
constexpr std::string_view kStartUsage = "anthropicStartUsage";
constexpr std::string_view kUsage = "anthropicUsage";

common::Key key_of(std::string_view prefix, uint64_t index) { return common::Key(prefix, index); }

// Replaces the whole entry and writes only the counts that are known, so stored_usage can tell a
// missing count from zero. The total is not kept; merged works it out again.
void store_usage(hs::EncodeState& state, std::string_view key, const um::Usage& usage) {
  Value v = Value::object();
  if (usage.input_tokens) v.set("input", *usage.input_tokens);
  if (usage.output_tokens) v.set("output", *usage.output_tokens);
  state.insert(key, std::move(v));
}

std::optional<um::Usage> stored_usage(const hs::EncodeState& state, std::string_view key) {
  const Value* v = state.get(key);
  if (!v || !v->is_object()) return std::nullopt;
  um::Usage u;
  if (const Value* n = v->find("input")) u.input_tokens = n->as_u64();
  if (const Value* n = v->find("output")) u.output_tokens = n->as_u64();
  return u;
}

// The counts of `usage`, the earlier ones standing in for those it lacks.
std::optional<um::Usage> merged(std::optional<um::Usage> usage, const std::optional<um::Usage>& earlier) {
  // With nothing earlier, the usage passes through with its own total.
  if (!earlier) return usage;
  if (!usage) usage = um::Usage{};
  if (!usage->input_tokens) usage->input_tokens = earlier->input_tokens;
  if (!usage->output_tokens) usage->output_tokens = earlier->output_tokens;
  // The old total may not fit the filled-in counts, so it is dropped and added up anew: 100 input
  // from the start and 20 output from the delta give 120. If either count is still missing, the
  // total stays empty.
  usage->total_tokens.reset();
  if (usage->input_tokens && usage->output_tokens) usage->total_tokens = *usage->input_tokens + *usage->output_tokens;
  return usage;
}

// With `non_empty` set, a stored empty string is treated like a missing one.
std::optional<std::string> tool_text(const hs::EncodeState& state, std::string_view prefix, uint64_t index,
                                     bool non_empty) {
  const std::string* s = common::text_value(state, key_of(prefix, index));
  if (!s || (non_empty && s->empty())) return std::nullopt;
  return *s;
}

}  // namespace

void decode_chunk_into(std::vector<hs::UniversalEvent>& out, std::string_view text, hs::EncodeState& state) {
  auto event =
      common::guarded(ApiBridgeError::Kind::InvalidResponse, [&] { return an::read<an::AnthropicStreamEvent>(text); });
  // An event without an index is taken as block 0.
  const uint64_t index = event.index.value_or(0);
  const std::string_view type = event.type ? std::string_view(*event.type) : std::string_view();
  auto raw_item = [&] { out.emplace_back(ev::Raw{Raw::parse(text), {}}); };

  if (type == "ping") return;
  if (type == "message_start") {
    std::optional<std::string> id;
    std::optional<std::string> model;
    if (event.message) {
      id = event.message->id;
      model = event.message->model;
      // Kept even though no usage is sent yet: message_delta and message_stop fill their gaps from
      // it.
      if (auto usage = anthropic::anthropic_usage_to_universal(event.message->usage))
        store_usage(state, kStartUsage, *usage);
    }
    common::events::ensure_response_start(out, state, id, model);
    common::events::ensure_message_start(out, state, id.value_or("anthropic_message"), um::Role::Assistant);
  } else if (type == "content_block_start") {
    if (!event.content_block) return;
    const auto& block = *event.content_block;
    if (block.type == "tool_use") {
      // Empty ids and names are not stored, so the deltas that follow fall back to a made-up id
      // and to no name.
      if (block.id && !block.id->empty()) state.insert(key_of("anthropic_tool_id:", index), Value(*block.id));
      if (block.name && !block.name->empty()) state.insert(key_of("anthropic_tool_name:", index), Value(*block.name));
    }
    if (block.type == "thinking") {
      // Stored even when empty, because the deltas append only to an existing string. For a block
      // that did not start as thinking there is no entry, and nothing is gathered.
      state.insert(key_of("anthropic_thinking:", index), Value(block.thinking.value_or("")));
      state.insert(key_of("anthropic_signature:", index), Value(block.signature.value_or("")));
    }
    common::events::ensure_content_start(out, state, index, anthropic::content::anthropic_block_to_block(block));
  } else if (type == "content_block_delta") {
    if (!event.delta) return;
    const auto& delta = *event.delta;
    const std::string_view delta_type = delta.type ? std::string_view(*delta.type) : std::string_view();
    if (delta_type == "text_delta") {
      out.emplace_back(ev::TextDelta{index, delta.text.value_or("")});
    } else if (delta_type == "thinking_delta") {
      // The text is both gathered for the block's stop and passed on at once below.
      if (Value* kept = state.get(key_of("anthropic_thinking:", index)); kept && kept->as_string())
        *kept->as_string() += delta.thinking.value_or("");
      out.emplace_back(ev::ReasoningDelta{index, delta.thinking.value_or("")});
    } else if (delta_type == "input_json_delta") {
      // Without a stored id, one is made from "tool_call_" and the index, so all deltas of a block
      // still share the same id.
      auto id = tool_text(state, "anthropic_tool_id:", index, false);
      out.emplace_back(ev::ToolCallDelta{tool_text(state, "anthropic_tool_name:", index, true),
                                         id ? std::move(*id) : std::string(key_of("tool_call_", index).view()),
                                         delta.partial_json.value_or("")});
    } else {
      // A thinking block's signature: kept for the block's stop, which
      // carries it to formats with a place for it, and passed on as it came
      // to an Anthropic client.
      if (delta_type == "signature_delta")
        if (Value* kept = state.get(key_of("anthropic_signature:", index)); kept && kept->as_string())
          if (const Raw* piece = delta.extra.find("signature"); piece && !piece->text.empty() && piece->text[0] == '"')
            *kept->as_string() += *Value::from(*piece).as_string();
      // Reached by signature deltas and by delta types not handled above alike.
      raw_item();
    }
  } else if (type == "content_block_stop") {
    // A thinking block stops with its text and signature, which the fold
    // and the responses encoder keep.
    auto signature = state.insert(key_of("anthropic_signature:", index), Value());
    // insert hands back the earlier value. Putting null in its place takes text and signature out
    // of the state, so a later block with the same index cannot inherit them.
    auto thinking = state.insert(key_of("anthropic_thinking:", index), Value());
    if (signature && signature->as_string() && !signature->as_string()->empty()) {
      std::optional<std::string> text;
      if (thinking && thinking->as_string()) text = std::move(*thinking->as_string());
      out.emplace_back(ev::ContentStop{index, um::block::Reasoning{std::move(text), *signature->as_string(), {}}});
      return;
    }
    // Thinking without a signature also stops this way, since its text already went out as deltas.
    out.emplace_back(ev::ContentStop{index, std::nullopt});
  } else if (type == "message_delta") {
    std::optional<std::string> stop_reason;
    if (event.delta) stop_reason = event.delta->stop_reason;
    // A delta with only output tokens gets its input tokens from message_start.
    auto usage = merged(anthropic::anthropic_usage_to_universal(event.usage), stored_usage(state, kStartUsage));
    // Stored after merging, so that message_stop finds the fullest counts.
    if (usage) store_usage(state, kUsage, *usage);
    out.emplace_back(ev::MessageStop{anthropic::finish_from_anthropic(stop_reason), {}, usage});
  } else if (type == "message_stop") {
    // A second message_stop gives no event.
    if (!common::events::mark_once(state, "response_done")) return;
    // The merged counts come first; those of message_start serve only when no message_delta
    // brought usage.
    auto earlier = stored_usage(state, kUsage);
    if (!earlier) earlier = stored_usage(state, kStartUsage);
    out.emplace_back(ev::ResponseStop{{}, merged(anthropic::anthropic_usage_to_universal(event.usage), earlier)});
  } else if (type == "error") {
    ev::Error error;
    // Kept when the event has no "error" or that error has no "message" string.
    error.message = "Anthropic stream error";
    if (const Raw* e = event.extra.find("error")) {
      error.details = *e;
      Value v = Value::from(*e);
      if (const Value* m = v.find("message"); m && m->as_string()) error.message = *m->as_string();
    }
    out.emplace_back(std::move(error));
  } else {
    raw_item();
  }
}

std::vector<hs::UniversalEvent> decode_chunk(std::string_view chunk, hs::EncodeState& state) {
  std::vector<hs::UniversalEvent> out;
  decode_chunk_into(out, chunk, state);
  return out;
}

}  // namespace hm_ai_api_bridge::translator::anthropic_messages::stream::decode
