/*
 * Turns chat stream chunks into universal events, one chunk at a time, and keeps whatever must
 * outlast a chunk in the EncodeState. Its keys record which starts were sent, the content index
 * per choice and kind, the ids of tool calls and the last usage. Chunks must arrive in stream
 * order with the same state, and decode_end comes after the last one. The "response_done" key is
 * shared by both, so that the response is closed once, by a usage chunk or by the end.
 */
#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/openai/content.hpp"
#include "hm_ai_api_bridge/translator/openai_chat.hpp"
#include "hm_ai_api_bridge/translator/openai_usage.hpp"

namespace hm_ai_api_bridge::translator::openai_chat::stream::decode {

namespace um = universal::model;
namespace oa = schema::openai;
namespace hs = hm_ai_api_bridge::stream;
namespace ev = hm_ai_api_bridge::stream::event;
using error::ApiBridgeError;
using json::Raw;
using json::Value;

namespace {

// The usage of the stream as last seen, for the ResponseStop that the end of
// the stream gives when no chunk after the finish carried one.
constexpr std::string_view kUsageKey = "openaiChatUsage";

// Blanks only give an empty view, which the finish check below reads as no finish reason. The
// result points into s and lives no longer than it.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

void store_usage(hs::EncodeState& state, const um::Usage& usage) {
  // A missing count is left out instead of stored as 0, so stored_usage gives it back as missing.
  Value v = Value::object();
  if (usage.input_tokens) v.set("input", *usage.input_tokens);
  if (usage.output_tokens) v.set("output", *usage.output_tokens);
  if (usage.total_tokens) v.set("total", *usage.total_tokens);
  state.insert(kUsageKey, std::move(v));
}

std::optional<um::Usage> stored_usage(const hs::EncodeState& state) {
  const Value* v = state.get(kUsageKey);
  if (!v || !v->is_object()) return std::nullopt;
  um::Usage u;
  if (const Value* n = v->find("input")) u.input_tokens = n->as_u64();
  if (const Value* n = v->find("output")) u.output_tokens = n->as_u64();
  if (const Value* n = v->find("total")) u.total_tokens = n->as_u64();
  return u;
}

}  // namespace

// Gives each kind of content in a choice one index that holds for the whole stream, in order of
// first appearance: if reasoning comes first in choice 0, "reasoning" gets 0 and "text" gets 1.
uint64_t chat_content_index(hs::EncodeState& state, uint64_t choice, std::string_view kind) {
  common::Key key("openaiChatContentIndex:", choice, ":", kind);
  if (auto n = common::index_value(state, key)) return *n;
  common::Key next_key("openaiChatNextContentIndex:", choice);
  uint64_t n = common::index_value(state, next_key).value_or(0);
  state.insert(next_key, Value(n + 1));
  state.insert(key, Value(n));
  return n;
}

namespace {

void ensure_chat_content_start(std::vector<hs::UniversalEvent>& out, hs::EncodeState& state, uint64_t choice,
                               uint64_t index, um::ContentBlock block) {
  // The index is looked up for each delta, but its ContentStart may go out only before the first
  // one, hence a mark per choice and index.
  if (common::events::mark_once(state, common::Key("openaiChatContentStart:", choice, ":", index)))
    out.emplace_back(ev::ContentStart{index, std::move(block)});
}

}  // namespace

void decode_chunk_into(std::vector<hs::UniversalEvent>& out, std::string_view text, hs::EncodeState& state) {
  auto chunk = common::guarded(ApiBridgeError::Kind::InvalidResponse, [&] { return oa::read_stream_chunk(text); });
  common::events::ensure_response_start(out, state, chunk.id, chunk.model);
  // A provider that fails mid-stream sends a chunk with an error object.
  if (auto e = openai::upstream_error(chunk.extra)) {
    out.emplace_back(std::move(*e));
    // A failed stream has no normal end to give.
    state.insert("response_done", Value(true));
  }
  std::optional<um::Usage> usage = openai::usage_from_openai(chunk.usage);
  // Stored even when the chunk has choices, since decode_end sees only the state and no chunk.
  if (usage) store_usage(state, *usage);
  std::string_view id_base = chunk.id ? std::string_view(*chunk.id) : std::string_view("chatcmpl");

  for (auto& choice : chunk.choices) {
    uint64_t ci = choice.index.value_or(0);
    common::Key message_id(id_base, ":", ci);
    if (choice.delta) {
      auto& delta = *choice.delta;
      // A delta without a role, or with one that is not recognised, counts as assistant.
      um::Role role =
          delta.role ? common::role_from_wire(*delta.role).value_or(um::Role::Assistant) : um::Role::Assistant;
      // Content that is one text, as nearly every chunk carries it, is moved
      // into its delta without a list of blocks around it.
      std::string* plain = delta.content ? std::get_if<std::string>(&delta.content->value) : nullptr;
      std::vector<um::ContentBlock> blocks;
      if (!plain) {
        blocks = openai::openai_content_to_blocks(delta.content);
        // Empty text parts are removed so that they neither open a message nor start a content.
        std::erase_if(blocks, [](const um::ContentBlock& b) {
          const auto* t = b.get<um::block::Text>();
          return t && t->text.empty();
        });
      }
      bool plain_text = plain && !plain->empty();
      // A role alone opens the message, even with empty text. A chunk that brings just a finish
      // reason does not.
      if (delta.role || plain_text || !blocks.empty() || !delta.tool_calls.empty())
        common::events::ensure_message_start(out, state, message_id, role);
      auto text_delta = [&](std::string text) {
        uint64_t index = chat_content_index(state, ci, "text");
        ensure_chat_content_start(out, state, ci, index, um::block::Text{});
        out.emplace_back(ev::TextDelta{index, std::move(text)});
      };
      if (plain_text) text_delta(std::move(*plain));
      for (auto& block : blocks) {
        if (auto* t = block.get<um::block::Text>()) {
          text_delta(std::move(t->text));
        } else {
          // Other blocks draw from the same counter as text and reasoning, so indices do not
          // collide. No index is kept per kind, so two images get two different ones.
          common::Key next_key("openaiChatNextContentIndex:", ci);
          uint64_t index = common::index_value(state, next_key).value_or(0);
          state.insert(next_key, Value(index + 1));
          common::events::push_block_events(out, index, std::move(block));
        }
      }
      if (const Raw* r = delta.extra.find("reasoning_content"); r && r->text.size() > 2 && r->text.front() == '"') {
        // Reasoning is not part of the condition above, so a chunk with nothing else has to open
        // the message here.
        common::events::ensure_message_start(out, state, message_id, role);
        uint64_t index = chat_content_index(state, ci, "reasoning");
        ensure_chat_content_start(out, state, ci, index, um::block::Reasoning{});
        out.emplace_back(ev::ReasoningDelta{index, common::stringify_arguments(*r)});
      }
      for (size_t p = 0; p < delta.tool_calls.size(); ++p) {
        auto& call = delta.tool_calls[p];
        // Later pieces of a call often carry no id, so the id is stored under choice and tool
        // index and looked up again. Without an index, the position in this chunk's list is used.
        uint64_t tool_index = call.index.value_or(p);
        common::Key key("openaiChatToolCallId:", ci, ":", tool_index);
        std::string id;
        if (call.id && !call.id->empty()) {
          id = *call.id;
          state.insert(key, Value(id));
        } else if (const std::string* stored = common::text_value(state, key)) {
          id = *stored;
        } else {
          // A call that never got an id receives a made-up one, such as tool_call_0_1 for index 1
          // of choice 0. It is stored so that later pieces join the same call.
          id = "tool_call_" + std::to_string(ci) + "_" + std::to_string(tool_index);
          state.insert(key, Value(id));
        }
        std::optional<std::string> name;
        std::string arguments;
        if (call.function) {
          name = std::move(call.function->name);
          arguments = call.function->arguments.value_or("");
        }
        out.emplace_back(ev::ToolCallDelta{std::move(name), std::move(id), std::move(arguments)});
      }
    }
    // The finish ends the message only: a usage may still follow in a last
    // chunk without choices, and that chunk (or the stream's end) ends the
    // response.
    if (choice.finish_reason && !trim(*choice.finish_reason).empty())
      out.emplace_back(ev::MessageStop{openai::finish_from_openai(trim(*choice.finish_reason)), {}, usage});
  }
  // mark_once has to be tested last: it sets the mark, and a chunk that sends no stop must not use
  // it up.
  if (chunk.choices.empty() && usage && common::events::mark_once(state, "response_done"))
    out.emplace_back(ev::ResponseStop{{}, usage});
}

std::vector<hs::UniversalEvent> decode_chunk(std::string_view chunk, hs::EncodeState& state) {
  std::vector<hs::UniversalEvent> out;
  decode_chunk_into(out, chunk, state);
  return out;
}

std::vector<hs::UniversalEvent> decode_end(hs::EncodeState& state) {
  std::vector<hs::UniversalEvent> out;
  // Gives nothing if the response was already closed. Otherwise the stop carries the last stored
  // usage, or none if no chunk had one.
  if (common::events::mark_once(state, "response_done")) out.emplace_back(ev::ResponseStop{{}, stored_usage(state)});
  return out;
}

}  // namespace hm_ai_api_bridge::translator::openai_chat::stream::decode
