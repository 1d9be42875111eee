#include "hm_ai_api_bridge/providers/minimax/request.hpp"

#include "hm_ai_api_bridge/providers/json_edit.hpp"

#include "common/unicode.hpp"

#include <vector>

namespace hm_ai_api_bridge::providers::minimax::request {

using json::Value;

namespace {

constexpr std::string_view kSeparator = "\n\n";
constexpr uint64_t kLargestKeptTokens = 2047;
constexpr uint64_t kReplacementTokens = 2048;

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += kSeparator;
    out += t;
  }
  return out;
}

void fold_system_messages(Value& body) {
  Value* messages = body.find("messages");
  if (!messages || !messages->as_array()) return;
  Value::Array kept;
  std::vector<std::string> system_texts;
  for (Value& m : *messages->as_array()) {
    if (m.is_object() && json_edit::text_is(m, "role", "system")) {
      std::string text = content_to_text(m.find("content"));
      if (!text.empty()) system_texts.push_back(std::move(text));
      continue;
    }
    kept.push_back(std::move(m));
  }
  if (!system_texts.empty()) {
    Value system = Value::object();
    system.set("role", "system");
    system.set("content", join(system_texts));
    kept.insert(kept.begin(), std::move(system));
  }
  *messages->as_array() = std::move(kept);
}

}  // namespace

std::string content_to_text(const Value* content) {
  if (!content) return {};
  if (const std::string* s = content->as_string()) return std::string(common::unicode::trim(*s));
  const Value::Array* parts = content->as_array();
  if (!parts) return {};
  std::vector<std::string> texts;
  for (const Value& p : *parts) {
    if (!p.is_object()) continue;
    const Value* candidate = p.find("text");
    if (!candidate) candidate = p.find("input_text");
    const std::string* s = candidate ? candidate->as_string() : nullptr;
    if (s && !common::unicode::trim(*s).empty()) texts.push_back(*s);
  }
  return join(texts);
}

void clamp_f64_setting(Value& body, std::string_view member, double replacement) {
  Value* v = body.find(member);
  if (!v) return;
  std::optional<double> x = v->as_f64();
  *v = Value(x && *x > 0.0 && *x <= 1.0 ? *x : replacement);
}

void prepare_chat_request(Value& body) {
  if (!body.is_object()) return;
  fold_system_messages(body);
  clamp_f64_setting(body, "temperature", 1.0);
  clamp_f64_setting(body, "top_p", 0.95);
  if (Value* tokens = body.find("max_completion_tokens")) {
    auto n = tokens->kind() == Value::Kind::UInt ? tokens->as_u64() : std::nullopt;
    if (!n || *n < 1 || *n > kLargestKeptTokens) *tokens = Value(kReplacementTokens);
  }
}

}  // namespace hm_ai_api_bridge::providers::minimax::request
