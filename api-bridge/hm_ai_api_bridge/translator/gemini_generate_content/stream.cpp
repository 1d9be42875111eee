#include "hm_ai_api_bridge/json/read.hpp"
#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"

#include <algorithm>

namespace hm_ai_api_bridge::translator::gemini_generate_content::stream {

namespace um = universal::model;
namespace sc = shared::content;
namespace hs = hm_ai_api_bridge::stream;
namespace ev = hm_ai_api_bridge::stream::event;
using error::ApiBridgeError;
using json::Value;

namespace {

constexpr std::string_view kNextIndex = "gemini.stream.nextContentIndex";
constexpr std::string_view kTextIndex = "gemini.stream.textIndex";
constexpr std::string_view kReasoningIndex = "gemini.stream.reasoningIndex";
constexpr std::string_view kDone = "gemini.stream.contentDone:";
// How many calls of a function without ids the stream gave so far.
constexpr std::string_view kCallCount = "gemini.stream.calls:";
// Whether the stream gave a function call: Gemini finishes such a turn with
// "STOP", which for every other format is a tool-use stop.
constexpr std::string_view kCalled = "gemini.stream.called";

constexpr std::string_view kOrder = "gemini.pendingToolOrder";
constexpr std::string_view kName = "gemini.toolName:";
constexpr std::string_view kArgs = "gemini.toolArgs:";
constexpr std::string_view kUsageSent = "gemini.responseDoneUsageEmitted";
// Whether a chunk with a finish reason was written: a response that ends
// without one gets a stop.
constexpr std::string_view kFinishSent = "gemini.finishReasonEmitted";

using Events = std::vector<hs::UniversalEvent>;

common::Key gemini_key_of(std::string_view prefix, std::string_view rest) { return common::Key(prefix, rest); }

uint64_t take_next_index(hs::EncodeState& state) {
  uint64_t n = common::index_value(state, kNextIndex).value_or(0);
  state.insert(kNextIndex, Value(n + 1));
  return n;
}

uint64_t stream_content_index(hs::EncodeState& state, std::string_view slot) {
  if (auto i = common::index_value(state, slot)) return *i;
  uint64_t n = take_next_index(state);
  state.insert(slot, Value(n));
  return n;
}

// Removes a slot; the index it held, if any.
std::optional<uint64_t> take_slot(hs::EncodeState& state, std::string_view slot) {
  if (!state.get(slot)) return std::nullopt;
  auto before = state.insert(slot, Value());
  return before ? before->as_u64() : std::nullopt;
}

void stop_once(Events& out, hs::EncodeState& state, uint64_t n) {
  if (common::events::mark_once(state, common::Key(kDone, n))) out.emplace_back(ev::ContentStop{n, {}});
}

void close_stream_content_block(hs::EncodeState& state, std::string_view slot, Events& out) {
  if (auto n = take_slot(state, slot)) stop_once(out, state, *n);
}

void close_open_stream_content_blocks(hs::EncodeState& state, Events& out) {
  std::vector<uint64_t> open;
  if (auto n = take_slot(state, kTextIndex)) open.push_back(*n);
  if (auto n = take_slot(state, kReasoningIndex)) open.push_back(*n);
  std::sort(open.begin(), open.end());
  for (uint64_t n : open) stop_once(out, state, n);
}

// A piece of the text block, which it opens (closing the reasoning block)
// when not open yet; an empty piece opens nothing.
void put_text(hs::EncodeState& state, std::string& text, Events& out) {
  if (text.empty()) return;
  close_stream_content_block(state, kReasoningIndex, out);
  uint64_t i = stream_content_index(state, kTextIndex);
  common::events::ensure_content_start(out, state, i, um::block::Text{});
  out.emplace_back(ev::TextDelta{i, std::move(text)});
}

std::optional<std::string> gemini_text_member(const Value& v, std::string_view key) {
  if (const Value* m = v.find(key); m && m->as_string()) return *m->as_string();
  return std::nullopt;
}

namespace jr = json::read;

// One part of the first candidate: an object whose one member is a "text"
// string, as nearly every chunk's part is, keeps only its text; any other
// part is the value Value::parse gives.
struct PartIn {
  bool plain = false;
  std::string text;
  Value value;
};

// What the decoder reads of a chunk, read from its text in one pass with
// what Value::parse and `find` would give: a member given twice counts by
// its last value, and every member is read as the parsed value would be, so
// that a chunk fails exactly where its parse would.
struct ChunkIn {
  bool candidates = false;  // an array
  size_t candidate_count = 0;
  bool any_finish = false;                   // some candidate has a "finishReason"
  std::optional<std::vector<PartIn>> parts;  // the first candidate's content.parts, an array
  std::optional<std::string> finish_text;    // the first candidate's "finishReason", a text
  std::optional<um::Usage> usage;            // "usageMetadata", as usage_from_gemini reads it
  std::optional<Value> error;
  std::optional<std::string> response_id;
  std::optional<std::string> model_version;
};

PartIn read_gemini_part(jr::od::value v, int depth) {
  PartIn p;
  if (v.type() != jr::od::json_type::object) {
    p.value = jr::value(v, depth);
    return p;
  }
  jr::check_depth(depth);
  bool plain = true;
  bool has_text = false;
  Value::Object o;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key();
    jr::od::value member = field.value();
    if (plain && key == "text" && member.type() == jr::od::json_type::string) {
      p.text = std::string_view(member.get_string());
      has_text = true;
      continue;
    }
    if (plain) {
      plain = false;
      o.members.reserve(4);
      if (has_text) o.members.emplace_back("text", Value(std::move(p.text)));
    }
    jr::put_member(o, key, jr::value(member, depth + 1));
  }
  if (plain && has_text) {
    p.plain = true;
    return p;
  }
  p.text.clear();
  p.value = Value(std::move(o));
  return p;
}

std::optional<std::vector<PartIn>> read_gemini_parts(jr::od::value v, int depth) {
  if (v.type() != jr::od::json_type::array) {
    jr::check_value(v, depth);
    return std::nullopt;
  }
  jr::check_depth(depth);
  std::vector<PartIn> parts;
  for (auto element : v.get_array()) parts.push_back(read_gemini_part(element.value(), depth + 1));
  return parts;
}

// The content of the first candidate: its "parts" when it is an object.
std::optional<std::vector<PartIn>> read_gemini_content(jr::od::value v, int depth) {
  if (v.type() != jr::od::json_type::object) {
    jr::check_value(v, depth);
    return std::nullopt;
  }
  jr::check_depth(depth);
  std::optional<std::vector<PartIn>> parts;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key();
    if (key == "parts") parts = read_gemini_parts(field.value(), depth + 1);
    else jr::check_value(field.value(), depth + 1);
  }
  return parts;
}

void read_candidates(jr::od::value v, int depth, ChunkIn& in) {
  in.candidates = false;
  in.candidate_count = 0;
  in.any_finish = false;
  in.parts.reset();
  in.finish_text.reset();
  if (v.type() != jr::od::json_type::array) {
    jr::check_value(v, depth);
    return;
  }
  jr::check_depth(depth);
  in.candidates = true;
  for (auto element : v.get_array()) {
    jr::od::value c = element.value();
    bool front = in.candidate_count++ == 0;
    if (c.type() != jr::od::json_type::object) {
      jr::check_value(c, depth + 1);
      continue;
    }
    jr::check_depth(depth + 1);
    for (auto field : c.get_object()) {
      std::string_view key = field.unescaped_key();
      jr::od::value member = field.value();
      if (key == "finishReason") {
        in.any_finish = true;
        if (!front) {
          jr::check_value(member, depth + 2);
        } else if (member.type() == jr::od::json_type::string) {
          in.finish_text = std::string(std::string_view(member.get_string()));
        } else {
          in.finish_text.reset();
          jr::check_value(member, depth + 2);
        }
      } else if (front && key == "content") {
        in.parts = read_gemini_content(member, depth + 2);
      } else {
        jr::check_value(member, depth + 2);
      }
    }
  }
}

// A text member; only checked when `keep` is false.
std::optional<std::string> read_text(jr::od::value v, int depth, bool keep) {
  if (v.type() == jr::od::json_type::string) {
    std::string_view text = v.get_string();
    return keep ? std::optional<std::string>(std::string(text)) : std::nullopt;
  }
  jr::check_value(v, depth);
  return std::nullopt;
}

// The counts as usage_from_gemini finds them in the parsed value: present
// for any value, each count the last member of its name when that is a
// non-negative integer.
um::Usage read_gemini_usage(jr::od::value v, int depth) {
  um::Usage u;
  if (v.type() != jr::od::json_type::object) {
    jr::check_value(v, depth);
    return u;
  }
  jr::check_depth(depth);
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key();
    Value member = jr::value(field.value(), depth + 1);
    if (key == "promptTokenCount") u.input_tokens = member.as_u64();
    else if (key == "candidatesTokenCount") u.output_tokens = member.as_u64();
    else if (key == "totalTokenCount") u.total_tokens = member.as_u64();
  }
  return u;
}

// `keep_start`: the chunk's id and model are wanted (the stream's first).
ChunkIn read_chunk(std::string_view text, bool keep_start) {
  ChunkIn in;
  jr::any_document(text, [&](jr::od::value root) {
    if (root.type() != jr::od::json_type::object) {
      jr::check_value(root, 0);
      return;
    }
    for (auto field : root.get_object()) {
      std::string_view key = field.unescaped_key();
      jr::od::value member = field.value();
      if (key == "candidates") read_candidates(member, 1, in);
      else if (key == "responseId") in.response_id = read_text(member, 1, keep_start);
      else if (key == "modelVersion") in.model_version = read_text(member, 1, keep_start);
      else if (key == "usageMetadata") in.usage = read_gemini_usage(member, 1);
      else if (key == "error") in.error = jr::value(member, 1);
      else jr::check_value(member, 1);
    }
  });
  return in;
}

}  // namespace

std::vector<hs::UniversalEvent> decode_stream_chunk(std::string_view text, hs::EncodeState& state) {
  // Its id and model are copied out of the chunk only for the first one.
  bool first = !common::flag(state, "response_start");
  ChunkIn chunk = common::guarded(ApiBridgeError::Kind::InvalidResponse, [&] { return read_chunk(text, first); });
  Events out;
  if (first) common::events::ensure_response_start(out, state, chunk.response_id, chunk.model_version);
  if (!chunk.candidates) {
    // A provider that fails mid-stream sends an error object instead.
    if (const Value* error = chunk.error ? &*chunk.error : nullptr; error && error->is_object()) {
      ev::Error e;
      e.message = gemini_text_member(*error, "message").value_or("Gemini stream error");
      e.details = error->raw();
      out.emplace_back(std::move(e));
      return out;
    }
    throw ApiBridgeError::invalid_response("Gemini response missing candidates");
  }
  if (chunk.candidate_count > 0) {
    common::events::ensure_message_start(out, state, "gemini-message-0", um::Role::Assistant);
    if (chunk.parts) {
      for (auto& in : *chunk.parts) {
        if (in.plain) {
          // gemini_part_to_blocks gives such a part as one text block.
          put_text(state, in.text, out);
          continue;
        }
        const Value& part = in.value;
        for (auto& block : sc::gemini_part_to_blocks(part)) {
          if (auto* t = block.get<um::block::Text>()) {
            put_text(state, t->text, out);
            continue;
          }
          if (auto* r = block.get<um::block::Reasoning>(); r && r->text && !r->text->empty()) {
            close_stream_content_block(state, kTextIndex, out);
            uint64_t i = stream_content_index(state, kReasoningIndex);
            common::events::ensure_content_start(out, state, i,
                                                 um::block::Reasoning{std::nullopt, r->encrypted, r->extensions});
            out.emplace_back(ev::ReasoningDelta{i, std::move(*r->text)});
            continue;
          }
          if (auto* call = block.get<um::block::ToolCall>()) {
            common::events::mark_once(state, kCalled);
            const Value* wire = shared::field(part, "functionCall", "function_call");
            if (!wire->find("id") || !wire->find("id")->as_string()) {
              common::Key count_key(kCallCount, call->name);
              uint64_t place = common::index_value(state, count_key).value_or(0);
              state.insert(count_key, Value(place + 1));
              call->id = sc::made_up_call_id(call->name, place);
            }
          }
          close_open_stream_content_blocks(state, out);
          common::events::push_block_events(out, take_next_index(state), std::move(block));
        }
      }
    }
  }
  if (chunk.any_finish) {
    close_open_stream_content_blocks(state, out);
    std::optional<um::FinishReason> reason;
    if (chunk.candidate_count > 0 && chunk.finish_text)
      reason = shared::mapping::finish_reason_from_gemini(*chunk.finish_text);
    if (reason == um::FinishReason::Stop && common::flag(state, kCalled)) reason = um::FinishReason::ToolCall;
    const std::optional<um::Usage>& usage = chunk.usage;
    out.emplace_back(ev::MessageStop{reason, {}, usage});
    out.emplace_back(ev::ResponseStop{{}, usage});
  }
  return out;
}

namespace {

std::string_view call_key(std::string_view id) { return id.empty() ? std::string_view("function_call") : id; }

void remember_tool_name(hs::EncodeState& state, std::string_view key, std::string_view name) {
  if (key.empty()) key = "function_call";
  Value* order = state.get(kOrder);
  if (!order || !order->as_array()) {
    state.insert(kOrder, Value::array());
    order = state.get(kOrder);
  }
  auto& list = *order->as_array();
  if (std::none_of(list.begin(), list.end(), [&](const Value& v) { return v.as_string() && *v.as_string() == key; }))
    list.emplace_back(key);
  if (!name.empty()) state.insert(gemini_key_of(kName, key), Value(name));
}

void append_tool_args(hs::EncodeState& state, std::string_view key, std::string_view fragment) {
  if (fragment.empty()) return;
  common::Key args_key(kArgs, key);
  Value* v = state.get(args_key);
  if (v && v->as_string()) {
    *v->as_string() += fragment;
    return;
  }
  state.insert(args_key, Value(fragment));
}

std::vector<Value> drain_tool_calls(hs::EncodeState& state) {
  std::vector<Value> parts;
  Value* order = state.get(kOrder);
  if (!order || !order->as_array() || order->as_array()->empty()) return parts;
  Value::Array keys = std::move(*order->as_array());
  state.insert(kOrder, Value::array());
  for (const auto& k : keys) {
    if (!k.as_string()) continue;
    const std::string& key = *k.as_string();
    auto name = state.insert(gemini_key_of(kName, key), Value());
    auto args = state.insert(gemini_key_of(kArgs, key), Value());
    std::string name_text = name && name->as_string() && !name->as_string()->empty() ? *name->as_string() : key;
    std::string args_text = args && args->as_string() ? *args->as_string() : std::string();
    Value arguments = Value::object();
    if (!common::is_blank(args_text)) {
      try {
        arguments = Value::parse(args_text);
      } catch (const ::common::Error&) {
        arguments = Value::object();
        arguments.set("value", args_text);
      }
    }
    parts.push_back(sc::function_call_part_with_signature(key, name_text, std::move(arguments), std::nullopt));
  }
  return parts;
}

// Every chunk of a real Gemini stream names the model and the response, and
// a client learns the model from them; the bridge's response without an id
// gets one of its own.
constexpr std::string_view kResponseId = "gemini.stream.responseId";
constexpr std::string_view kModelVersion = "gemini.stream.modelVersion";
constexpr std::string_view kFallbackResponseId = "hm_bridge_response";

void chunk_names(std::string& t, const hs::EncodeState& state) {
  if (const std::string* model = common::text_value(state, kModelVersion)) {
    t += R"(,"modelVersion":)";
    json::append_quoted(t, *model);
  }
  const std::string* id = common::text_value(state, kResponseId);
  t += R"(,"responseId":)";
  json::append_quoted(t, id ? std::string_view(*id) : kFallbackResponseId);
}

void gemini_chunk(std::vector<hs::WireEvent>& out, const hs::EncodeState& state, std::vector<Value> parts,
                  std::optional<std::string_view> finish, const std::optional<um::Usage>& usage) {
  hs::WireEvent wire;
  wire.data.text.clear();
  wire.data.text.reserve(common::kEventTextReserve);
  json::Writer w(wire.data.text);
  w.begin_object().key("candidates").begin_array().begin_object();
  if (!parts.empty()) {
    w.key("content").begin_object().key("role").string("model").key("parts").begin_array();
    for (const auto& p : parts) p.write(w);
    w.end_array().end_object();
  }
  if (finish) w.key("finishReason").string(*finish);
  w.end_object().end_array();
  if (usage) {
    w.key("usageMetadata");
    shared::mapping::usage_to_gemini(w, *usage);
  }
  w.end_object();
  wire.data.text.pop_back();
  chunk_names(wire.data.text, state);
  wire.data.text += '}';
  out.push_back(std::move(wire));
}

// A chunk of one text or thought part, written straight out.
void text_chunk(std::vector<hs::WireEvent>& out, const hs::EncodeState& state, std::string_view text, bool thought) {
  hs::WireEvent wire;
  wire.data.text.clear();
  wire.data.text.reserve(common::kEventTextReserve);
  // The writer's text of that chunk, its fixed members spelled out.
  std::string& t = wire.data.text;
  t += R"({"candidates":[{"content":{"role":"model","parts":[{"text":)";
  json::append_quoted(t, text);
  if (thought) t += R"(,"thought":true)";
  t += "}]}}]";
  chunk_names(t, state);
  t += '}';
  out.push_back(std::move(wire));
}

}  // namespace

std::vector<hs::WireEvent> encode_stream_events(std::span<const hs::UniversalEvent> events, hs::EncodeState& state) {
  std::vector<hs::WireEvent> out;
  out.reserve(events.size());
  for (const auto& event : events) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ev::ResponseStart>) {
            if (e.id && !e.id->empty() && !state.get(kResponseId)) state.insert(kResponseId, Value(*e.id));
            if (e.model && !e.model->empty() && !state.get(kModelVersion)) state.insert(kModelVersion, Value(*e.model));
          } else if constexpr (std::is_same_v<T, ev::ContentStart>) {
            if (const auto* call = e.block.template get<um::block::ToolCall>())
              remember_tool_name(state, call_key(call->id), call->name);
          } else if constexpr (std::is_same_v<T, ev::TextDelta>) {
            if (!e.text.empty()) text_chunk(out, state, e.text, false);
          } else if constexpr (std::is_same_v<T, ev::ReasoningDelta>) {
            if (!e.text.empty()) text_chunk(out, state, e.text, true);
          } else if constexpr (std::is_same_v<T, ev::ToolCallDelta>) {
            std::string_view key = call_key(e.id);
            remember_tool_name(state, key, e.name.value_or(""));
            append_tool_args(state, key, e.arguments);
          } else if constexpr (std::is_same_v<T, ev::ContentStop>) {
            const auto* call = e.block ? e.block->template get<um::block::ToolCall>() : nullptr;
            if (!call) return;
            std::string_view key = call_key(call->id);
            remember_tool_name(state, key, call->name);
            if (!state.get(gemini_key_of(kArgs, key)) || state.get(gemini_key_of(kArgs, key))->is_null())
              append_tool_args(state, key, call->arguments.text);
          } else if constexpr (std::is_same_v<T, ev::MessageStop>) {
            // A message without a reason is one item of a longer answer (a
            // responses upstream ends its text item before its calls): the
            // response's end gives the finish, after the calls.
            if (!e.finish_reason && !e.usage) return;
            // A Gemini client takes a stream that ends without a reason for
            // a broken one: a message that ends gives at least a stop.
            std::string_view finish =
                shared::mapping::finish_reason_to_gemini(e.finish_reason.value_or(um::FinishReason::Stop));
            if (e.usage) state.insert(kUsageSent, Value(true));
            state.insert(kFinishSent, Value(true));
            gemini_chunk(out, state, drain_tool_calls(state), finish, e.usage);
          } else if constexpr (std::is_same_v<T, ev::ResponseStop>) {
            auto parts = drain_tool_calls(state);
            std::optional<std::string_view> finish;
            if (common::events::mark_once(state, kFinishSent)) finish = "STOP";
            if (!parts.empty() || finish) gemini_chunk(out, state, std::move(parts), finish, std::nullopt);
            if (e.usage && common::events::mark_once(state, kUsageSent))
              gemini_chunk(out, state, {}, std::nullopt, e.usage);
          } else if constexpr (std::is_same_v<T, ev::Error>) {
            // The form a Gemini client raises as an API error.
            hs::WireEvent wire;
            wire.data.text.clear();
            wire.data.text.reserve(common::kEventTextReserve);
            json::Writer w(wire.data.text);
            w.begin_object().key("error").begin_object().key("code").u64(500).key("message").string(e.message);
            w.key("status").string("INTERNAL").end_object().end_object();
            out.push_back(std::move(wire));
          }
          // MessageStart and untranslated upstream events have no Gemini
          // form.
        },
        event.value);
  }
  return out;
}

}  // namespace hm_ai_api_bridge::translator::gemini_generate_content::stream
