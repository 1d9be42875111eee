/*
 * Maps OpenAI token counts, finish reasons and error objects to the universal model, and writes
 * token counts back out under names the caller picks.
 */
#include "hm_ai_api_bridge/translator/openai_usage.hpp"

namespace hm_ai_api_bridge::translator::openai {

namespace um = universal::model;

std::optional<um::Usage> usage_from_openai(const std::optional<schema::openai::OpenAiUsage>& usage) {
  if (!usage) return std::nullopt;
  um::Usage out;
  // The choice between the two naming styles is made per field, so input_tokens 5 with
  // completion_tokens 7 gives 5 and 7. A missing total stays missing and is not summed up.
  out.input_tokens = usage->input_tokens ? usage->input_tokens : usage->prompt_tokens;
  out.output_tokens = usage->output_tokens ? usage->output_tokens : usage->completion_tokens;
  out.total_tokens = usage->total_tokens;
  return out;
}

um::FinishReason finish_from_openai(std::string_view text) {
  if (text == "stop") return um::FinishReason::Stop;
  if (text == "length") return um::FinishReason::Length;
  if (text == "tool_calls" || text == "function_call") return um::FinishReason::ToolCall;
  if (text == "content_filter") return um::FinishReason::ContentFilter;
  return um::FinishReason::Unknown;
}

// No usage at all is written as a single null. Otherwise all three keys appear, with null for a
// count that is missing.
void write_usage(json::Writer& w, const std::optional<um::Usage>& usage, std::string_view input,
                 std::string_view output, std::string_view total) {
  if (!usage) {
    w.null();
    return;
  }
  auto count = [&](std::string_view name, const std::optional<uint64_t>& n) {
    w.key(name);
    if (n) w.u64(*n);
    else w.null();
  };
  w.begin_object();
  count(input, usage->input_tokens);
  count(output, usage->output_tokens);
  count(total, usage->total_tokens);
  w.end_object();
}

std::optional<stream::event::Error> error_event(const json::Raw& error, std::string_view fallback) {
  // An "error" key that holds null means no error.
  if (error.is_null()) return std::nullopt;
  stream::event::Error out{error, std::string(fallback)};
  json::Value v = json::Value::from(error);
  // A string "message" replaces the fallback; the complete error JSON is kept beside it either
  // way.
  if (const json::Value* m = v.find("message"); m && m->as_string()) out.message = *m->as_string();
  return out;
}

std::optional<stream::event::Error> upstream_error(const json::Map& extra, std::string_view fallback) {
  const json::Raw* e = extra.find("error");
  if (!e) return std::nullopt;
  return error_event(*e, fallback);
}

}  // namespace hm_ai_api_bridge::translator::openai
