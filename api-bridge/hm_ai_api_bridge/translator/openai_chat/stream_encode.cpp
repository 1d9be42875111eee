#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/openai_chat.hpp"
#include "hm_ai_api_bridge/translator/openai_usage.hpp"

namespace hm_ai_api_bridge::translator::openai_chat::stream::encode {

namespace um = universal::model;
namespace hs = hm_ai_api_bridge::stream;
namespace ev = hm_ai_api_bridge::stream::event;

namespace {

constexpr std::string_view kFallbackId = "chatcmpl_hm_bridge";

// Every chunk names its completion as the API's own chunks do: a client
// takes the members of a later chunk (its usage among them) only from a
// chunk that carries the completion's id.
void chunk_begin(json::Writer& w, const hs::EncodeState& state) {
  const std::string* id = common::text_value(state, "openaiChatId");
  const std::string* model = common::text_value(state, "openaiChatModel");
  w.begin_object().key("id").string(id ? std::string_view(*id) : kFallbackId);
  w.key("object").string("chat.completion.chunk").key("created").u64(0);
  w.key("model").string(model ? std::string_view(*model) : std::string_view());
}

void choice_begin(json::Writer& w, const hs::EncodeState& state) {
  chunk_begin(w, state);
  w.key("choices").begin_array().begin_object().key("index").u64(0);
}
void choice_end(json::Writer& w) { w.end_object().end_array().end_object(); }
void empty_choices(json::Writer& w, const hs::EncodeState& state) {
  chunk_begin(w, state);
  w.key("choices").begin_array().end_array().end_object();
}

// A client builds each choice from its chunks and refuses one that never
// named its role or never gave a finish reason. Upstreams of other formats
// do not always say either (a responses answer of function calls only), so
// the stream remembers whether the choice is open, has its role and holds
// tool calls.
constexpr std::string_view kOpen = "openaiChatChoiceOpen";
constexpr std::string_view kRole = "openaiChatRoleSent";
constexpr std::string_view kCalls = "openaiChatToolCallsSent";

// Opens the delta object; names the role when no chunk did yet.
void delta_begin(json::Writer& w, hs::EncodeState& state) {
  w.key("delta").begin_object();
  state.insert(kOpen, json::Value(true));
  if (common::events::mark_once(state, kRole)) w.key("role").string("assistant");
}

// A chunk of one text member of the delta ("content" or
// "reasoning_content"), as choice_begin and delta_begin write it, with the
// fixed members spelled out: the chunk of nearly every event of a stream.
void delta_chunk(std::string& out, hs::EncodeState& state, std::string_view member, std::string_view text) {
  const std::string* id = common::text_value(state, "openaiChatId");
  const std::string* model = common::text_value(state, "openaiChatModel");
  out += R"({"id":)";
  json::append_quoted(out, id ? std::string_view(*id) : kFallbackId);
  out += R"(,"object":"chat.completion.chunk","created":0,"model":)";
  json::append_quoted(out, model ? std::string_view(*model) : std::string_view());
  out += R"(,"choices":[{"index":0,"delta":{)";
  if (!common::flag(state, kOpen)) state.insert(kOpen, json::Value(true));
  if (common::events::mark_once(state, kRole)) out += R"("role":"assistant",)";
  json::append_quoted(out, member);
  out += ':';
  json::append_quoted(out, text);
  out += "}}]}";
}

void finish_choice(json::Writer& w, std::string_view reason) {
  w.begin_object().key("index").u64(0).key("delta").begin_object().end_object();
  w.key("finish_reason").raw(json::Raw::trusted(std::string(reason))).end_object();
}

}  // namespace

uint64_t tool_call_index(hs::EncodeState& state, std::string_view id) {
  common::Key key("openaiChatToolCallIndex:", id);
  if (auto n = common::index_value(state, key)) return *n;
  uint64_t n = common::events::encode_state_index(state);
  state.insert(key, json::Value(n));
  return n;
}

std::string_view finish_to_openai(um::FinishReason reason) {
  switch (reason) {
    case um::FinishReason::Stop:
      return "\"stop\"";
    case um::FinishReason::Length:
      return "\"length\"";
    case um::FinishReason::ToolCall:
      return "\"tool_calls\"";
    case um::FinishReason::ContentFilter:
      return "\"content_filter\"";
    case um::FinishReason::Error:
      return "\"error\"";
    case um::FinishReason::Unknown:
      break;
  }
  return "null";
}

void usage_to_openai_value(json::Writer& w, const std::optional<um::Usage>& usage) {
  openai::write_usage(w, usage, "prompt_tokens", "completion_tokens", "total_tokens");
}

void encode_one(const hs::UniversalEvent& event, hs::EncodeState& state, std::string& out) {
  json::Writer w(out);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::ResponseStart>) {
          if (e.id) state.insert("openaiChatId", json::Value(*e.id));
          if (e.model) state.insert("openaiChatModel", json::Value(*e.model));
          empty_choices(w, state);
        } else if constexpr (std::is_same_v<T, ev::MessageStart>) {
          state.insert(kOpen, json::Value(true));
          state.insert(kRole, json::Value(true));
          choice_begin(w, state);
          w.key("delta").begin_object().key("role").string(um::role_text(e.role)).end_object();
          choice_end(w);
        } else if constexpr (std::is_same_v<T, ev::TextDelta>) {
          delta_chunk(out, state, "content", e.text);
        } else if constexpr (std::is_same_v<T, ev::ReasoningDelta>) {
          delta_chunk(out, state, "reasoning_content", e.text);
        } else if constexpr (std::is_same_v<T, ev::ToolCallDelta>) {
          uint64_t index = tool_call_index(state, e.id);
          choice_begin(w, state);
          state.insert(kCalls, json::Value(true));
          delta_begin(w, state);
          w.key("tool_calls").begin_array().begin_object();
          w.key("index").u64(index).key("id").string(e.id).key("type").string("function");
          w.key("function").begin_object().opt_string("name", e.name).key("arguments").string(e.arguments);
          w.end_object().end_object().end_array().end_object();
          choice_end(w);
        } else if constexpr (std::is_same_v<T, ev::MessageStop>) {
          // A message without a reason is one item of a longer answer (a
          // responses upstream ends its text item before the calls that
          // follow): the choice stays open for them, and the response's end
          // finishes it. A client's chunk reader refuses a choice that ends
          // without a reason, so an unknown one is sent as a normal stop.
          if (!e.finish_reason) {
            empty_choices(w, state);
            return;
          }
          std::string_view reason = finish_to_openai(*e.finish_reason);
          if (reason == "null") reason = "\"stop\"";
          state.insert(kOpen, json::Value(false));
          state.insert(kCalls, json::Value(false));
          chunk_begin(w, state);
          w.key("choices").begin_array();
          finish_choice(w, reason);
          w.end_array().end_object();
        } else if constexpr (std::is_same_v<T, ev::ResponseStop>) {
          // A choice still open when the response ends is finished here.
          chunk_begin(w, state);
          w.key("choices").begin_array();
          if (common::flag(state, kOpen)) {
            finish_choice(w, common::flag(state, kCalls) ? "\"tool_calls\"" : "\"stop\"");
            state.insert(kOpen, json::Value(false));
          }
          w.end_array().key("usage");
          usage_to_openai_value(w, e.usage);
          w.end_object();
        } else if constexpr (std::is_same_v<T, ev::Error>) {
          w.begin_object().key("error").begin_object().key("message").string(e.message).key("raw");
          if (e.details) w.raw(*e.details);
          else w.null();
          w.end_object().end_object();
        } else if constexpr (std::is_same_v<T, ev::Raw>) {
          w.raw(e.value);
        } else {
          empty_choices(w, state);
        }
      },
      event.value);
}

std::vector<hs::WireEvent> encode(std::span<const hs::UniversalEvent> events, hs::EncodeState& state) {
  std::vector<hs::WireEvent> out;
  out.reserve(events.size());
  for (const auto& event : events) {
    hs::WireEvent wire;
    wire.data.text.clear();
    wire.data.text.reserve(common::kEventTextReserve);
    encode_one(event, state, wire.data.text);
    out.push_back(std::move(wire));
  }
  return out;
}

}  // namespace hm_ai_api_bridge::translator::openai_chat::stream::encode
