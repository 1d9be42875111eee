/*
 * Translates whole, non-streamed Gemini replies to and from the bridge's universal form. Decoding
 * parses the body and lays its first candidate out as the event sequence a stream would give, from
 * response start to response stop. Encoding folds such events into one UniversalResponse and
 * writes it as a body with a single candidate. Both directions lean on the shared content and
 * mapping helpers for parts, finish reasons and token counts, and neither keeps state between
 * calls.
 */
#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"

#include <map>

namespace hm_ai_api_bridge::translator::gemini_generate_content::response {

namespace um = universal::model;
namespace sc = shared::content;
namespace ev = hm_ai_api_bridge::stream::event;
using error::ApiBridgeError;
using json::Value;

namespace {

std::optional<std::string> text_member(const Value& v, std::string_view key) {
  if (const Value* m = v.find(key); m && m->as_string()) return *m->as_string();
  return std::nullopt;
}

}  // namespace

std::vector<hm_ai_api_bridge::stream::UniversalEvent> decode_response(std::string_view text) {
  Value body = common::guarded(ApiBridgeError::Kind::InvalidResponse, [&] { return Value::parse(text); });
  std::vector<hm_ai_api_bridge::stream::UniversalEvent> out;
  const Value* candidates = body.find("candidates");
  // Pushed before the candidates check, so an error reply still comes out as start, error, stop.
  out.emplace_back(ev::ResponseStart{{}, text_member(body, "responseId"), text_member(body, "modelVersion")});
  if (!candidates || !candidates->as_array()) {
    // The provider's error object: its message reaches the client.
    if (const Value* error = body.find("error"); error && error->is_object()) {
      out.emplace_back(ev::Error{error->raw(), text_member(*error, "message").value_or("Gemini response error")});
      out.emplace_back(ev::ResponseStop{{}, std::nullopt});
      return out;
    }
    throw ApiBridgeError::invalid_response("Gemini response missing candidates");
  }
  auto usage = shared::mapping::usage_from_gemini(body.find("usageMetadata"));
  // An empty candidates array is accepted: the result is then just the response start and a stop
  // with the usage. Of several candidates only the first is read.
  if (!candidates->as_array()->empty()) {
    const Value& candidate = candidates->as_array()->front();
    out.emplace_back(ev::MessageStart{um::Role::Assistant, {}, "gemini-message-0"});
    const Value* content = candidate.find("content");
    const Value* parts = content ? content->find("parts") : nullptr;
    bool called = false;
    if (parts && parts->as_array()) {
      // Counts calls per function name within this response, to number the ids made below.
      std::map<std::string, uint64_t, std::less<>> calls;
      uint64_t i = 0;
      for (const auto& part : *parts->as_array()) {
        for (auto& block : sc::gemini_part_to_blocks(part)) {
          if (auto* call = block.get<um::block::ToolCall>()) {
            called = true;
            const Value* wire = shared::field(part, "functionCall", "function_call");
            // A call that carries its own id takes a place too. With two get_weather calls of
            // which only the second lacks an id, that one becomes get_weather_1.
            uint64_t place = calls[call->name]++;
            // A non-string id counts as absent. gemini_part_to_blocks has by then put the function
            // name in its place, which two calls of one function would share.
            if (!wire->find("id") || !wire->find("id")->as_string()) call->id = sc::made_up_call_id(call->name, place);
            // The arguments travel as their JSON text, "{}" when absent.
            out.emplace_back(ev::ContentStart{i, block});
            // Arguments whose JSON text opens with a quote are a JSON string, not an object, and
            // go through stringify_arguments; others are sent as they stand.
            out.emplace_back(ev::ToolCallDelta{call->name, call->id,
                                               call->arguments.text.front() == '"'
                                                   ? common::stringify_arguments(call->arguments)
                                                   : call->arguments.text});
            // The block is moved last because call points into it and the delta above still reads
            // from it.
            out.emplace_back(ev::ContentStop{i, std::move(block)});
          } else {
            common::events::push_block_events(out, i, std::move(block));
          }
          ++i;
        }
      }
    }
    if (const Value* finish = candidate.find("finishReason"); finish && finish->as_string()) {
      // Gemini ends a turn that calls functions with "STOP" too.
      um::FinishReason reason = shared::mapping::finish_reason_from_gemini(*finish->as_string());
      // Only a plain stop is changed; a turn cut off by MAX_TOKENS stays Length even when it held
      // a call.
      if (reason == um::FinishReason::Stop && called) reason = um::FinishReason::ToolCall;
      out.emplace_back(ev::MessageStop{reason, {}, usage});
    }
  }
  out.emplace_back(ev::ResponseStop{{}, usage});
  return out;
}

// Flattens all messages, calls and reasoning items, in their order, into the parts of one model
// turn.
Value encode_response(std::span<const hm_ai_api_bridge::stream::UniversalEvent> events) {
  um::UniversalResponse r = um::UniversalResponse::from_events(events);
  Value::Array parts;
  for (const auto& item : r.items) {
    if (const auto* m = item.get<um::item::Message>()) {
      Value written = sc::blocks_to_gemini_parts(m->content);
      for (auto& p : *written.as_array()) parts.push_back(std::move(p));
    } else if (const auto* c = item.get<um::item::ToolCall>()) {
      parts.push_back(sc::function_call_part_with_signature(c->id, c->name, Value::from(c->arguments),
                                                            sc::thought_signature_from_extensions(c->extensions)));
    } else if (const auto* reasoning = item.get<um::item::Reasoning>()) {
      // Reasoning with no readable text writes no part.
      if (reasoning->text && !reasoning->text->empty()) {
        Value p = Value::object();
        p.set("thought", true);
        p.set("text", *reasoning->text);
        parts.push_back(std::move(p));
      }
    }
  }
  // Keeps parts from being an empty array: a response with nothing to write gets one empty text
  // part.
  if (parts.empty()) {
    Value p = Value::object();
    p.set("text", "");
    parts.push_back(std::move(p));
  }
  Value content = Value::object();
  content.set("role", "model");
  content.set("parts", Value(std::move(parts)));
  Value candidate = Value::object();
  candidate.set("content", std::move(content));
  if (r.finish_reason) candidate.set("finishReason", shared::mapping::finish_reason_to_gemini(*r.finish_reason));
  Value body = Value::object();
  if (r.id) body.set("responseId", *r.id);
  Value::Array candidates;
  candidates.push_back(std::move(candidate));
  body.set("candidates", Value(std::move(candidates)));
  // usage_to_gemini can only write to a json::Writer, so the counts go through a string and are
  // parsed back into a Value.
  if (r.usage) {
    std::string usage;
    json::Writer w(usage);
    shared::mapping::usage_to_gemini(w, *r.usage);
    body.set("usageMetadata", Value::parse(usage));
  }
  if (r.model) body.set("modelVersion", *r.model);
  return body;
}

}  // namespace hm_ai_api_bridge::translator::gemini_generate_content::response
