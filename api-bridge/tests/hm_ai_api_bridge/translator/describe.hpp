#pragma once

// A short text per universal event, so that tests compare whole sequences.

#include "hm_ai_api_bridge/stream.hpp"

#include <string>
#include <vector>

namespace hm_test_bridge {

namespace hs = hm_ai_api_bridge::stream;
namespace um = hm_ai_api_bridge::universal::model;

inline std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

inline std::string usage_text(const std::optional<um::Usage>& u) {
  if (!u) return "-";
  auto n = [](const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  return n(u->input_tokens) + "/" + n(u->output_tokens) + "/" + n(u->total_tokens);
}

inline std::string describe(const hs::UniversalEvent& event) {
  namespace ev = hs::event;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::ResponseStart>)
          return "ResponseStart(" + opt(e.id) + "," + opt(e.model) + ")";
        else if constexpr (std::is_same_v<T, ev::MessageStart>)
          return "MessageStart(" + std::string(um::role_text(e.role)) + "," + e.id + ")";
        else if constexpr (std::is_same_v<T, ev::ContentStart>)
          return "ContentStart(" + std::to_string(e.index) + "," + um::to_text(e.block) + ")";
        else if constexpr (std::is_same_v<T, ev::TextDelta>)
          return "TextDelta(" + std::to_string(e.index) + "," + e.text + ")";
        else if constexpr (std::is_same_v<T, ev::ReasoningDelta>)
          return "ReasoningDelta(" + std::to_string(e.index) + "," + e.text + ")";
        else if constexpr (std::is_same_v<T, ev::ToolCallDelta>)
          return "ToolCallDelta(" + opt(e.name) + "," + e.id + "," + e.arguments + ")";
        else if constexpr (std::is_same_v<T, ev::ContentStop>)
          return "ContentStop(" + std::to_string(e.index) + (e.block ? "," + um::to_text(*e.block) : "") + ")";
        else if constexpr (std::is_same_v<T, ev::MessageStop>)
          return "MessageStop(" +
                 (e.finish_reason ? std::string(um::finish_reason_text(*e.finish_reason)) : std::string("-")) + "," +
                 usage_text(e.usage) + ")";
        else if constexpr (std::is_same_v<T, ev::ResponseStop>) return "ResponseStop(" + usage_text(e.usage) + ")";
        else if constexpr (std::is_same_v<T, ev::Error>)
          return "Error(" + e.message + "," + (e.details ? e.details->text : std::string("-")) + ")";
        else return "Raw(" + e.value.text + ")";
      },
      event.value);
}

inline std::vector<std::string> describe(const std::vector<hs::UniversalEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace hm_test_bridge
