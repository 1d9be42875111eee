/*
 * Passes each hook of a bridged exchange on to the one provider adapter held in the variant, and
 * does nothing when that provider has no fix for the hook. The adapter is picked from the provider
 * id at the start and stays in place, so the later hooks need no id. The request hooks and the
 * chat answer repair are const, while the event hooks change state inside the stored Kimi or
 * MiniMax value. Events therefore have to pass through the same object in stream order, with the
 * end hook called last.
 */
#include "hm_ai_api_bridge/providers.hpp"

#include "hm_ai_api_bridge/providers/minimax/request.hpp"

namespace hm_ai_api_bridge::providers {

namespace um = universal::model;
using json::Value;

namespace {

// Joins several lambdas into one visitor for std::visit. A lambda that names an adapter type beats
// the generic `const auto&` one in overload resolution, so the generic one catches just the
// adapters not named.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

ProviderBridgeAdapter ProviderBridgeAdapter::for_provider(std::string_view id,
                                                          const ProviderBridgeAdapterConfig& config) {
  // Reaches the DashScope and Z.ai adapters; DeepSeek takes its own switch, which is off by
  // default.
  bool thinking = config.thinking.value_or(true);
  if (id == "deepseek")
    return ProviderBridgeAdapter(
        deepseek::DeepSeekBridgeAdapter{config.deepseek.thinking, config.deepseek.replay_reasoning_content});
  if (id == "kimi") return ProviderBridgeAdapter(kimi::KimiBridgeAdapter{});
  if (id == "mimo") return ProviderBridgeAdapter(mimo::MimoBridgeAdapter{});
  if (id == "minimax") return ProviderBridgeAdapter(minimax::think_tags::MiniMaxThinkTagSplitter{});
  if (id == "qwen" || id == "dashscope") return ProviderBridgeAdapter(dashscope::DashScopeBridgeAdapter{thinking});
  if (id == "xai") return ProviderBridgeAdapter(xai::XaiBridgeAdapter{});
  if (id == "zai") return ProviderBridgeAdapter(zai::ZaiBridgeAdapter{thinking});
  // Default construction holds NoAdapter, the variant's first alternative, so an unknown id leaves
  // requests and events unchanged.
  return ProviderBridgeAdapter();
}

// Kimi, xAI and NoAdapter land in the empty generic lambda. A new adapter that needs this hook
// must get its own lambda here, because without one it compiles and silently does nothing.
void ProviderBridgeAdapter::prepare_chat_request(um::WireFormat client, const Value& client_body, Value& body) const {
  std::visit(
      Overloaded{
          [&](const deepseek::DeepSeekBridgeAdapter& a) { a.prepare_chat_request(client, client_body, body); },
          [&](const mimo::MimoBridgeAdapter&) {
            mimo::MimoBridgeAdapter::prepare_chat_request(client, client_body, body);
          },
          [&](const minimax::think_tags::MiniMaxThinkTagSplitter&) { minimax::request::prepare_chat_request(body); },
          [&](const dashscope::DashScopeBridgeAdapter& a) { a.prepare_chat_request(client_body, body); },
          [&](const zai::ZaiBridgeAdapter& a) { a.prepare_chat_request(client_body, body); },
          [](const auto&) {},
      },
      variant_);
}

void ProviderBridgeAdapter::prepare_anthropic_request(um::WireFormat client, Value& body) const {
  std::visit(Overloaded{
                 [&](const deepseek::DeepSeekBridgeAdapter& a) { a.prepare_anthropic_request(client, body); },
                 [&](const kimi::KimiBridgeAdapter&) { kimi::KimiBridgeAdapter::prepare_anthropic_request(body); },
                 [](const auto&) {},
             },
             variant_);
}

void ProviderBridgeAdapter::prepare_responses_request(Value& body) const {
  if (std::holds_alternative<xai::XaiBridgeAdapter>(variant_)) xai::XaiBridgeAdapter::prepare_responses_request(body);
}

bool ProviderBridgeAdapter::normalizes_chat_responses() const {
  return std::holds_alternative<mimo::MimoBridgeAdapter>(variant_);
}

void ProviderBridgeAdapter::normalize_chat_response(Value& answer) const {
  // Makes the call harmless for the other providers, whose answers stay as they are.
  if (!normalizes_chat_responses()) return;
  Value* choices = answer.find("choices");
  if (!choices || !choices->as_array()) return;
  for (Value& choice : *choices->as_array()) {
    // Whole answers carry "message" and stream chunks "delta"; trying both lets one hook serve the
    // two shapes.
    mimo::normalize_message_tool_calls(choice, "message");
    mimo::normalize_message_tool_calls(choice, "delta");
  }
}

bool ProviderBridgeAdapter::repairs_answers() const {
  return std::holds_alternative<kimi::KimiBridgeAdapter>(variant_);
}

void ProviderBridgeAdapter::declare_tools(std::vector<std::string> names) {
  if (auto* k = std::get_if<kimi::KimiBridgeAdapter>(&variant_)) k->declare_tools(std::move(names));
}

void ProviderBridgeAdapter::transform_upstream_events(std::vector<stream::UniversalEvent>& events) {
  // get_if gives a pointer to the stored adapter, not a copy, so what it keeps from one batch is
  // there for the next.
  if (auto* k = std::get_if<kimi::KimiBridgeAdapter>(&variant_)) k->transform_upstream_events(events);
  else if (auto* m = std::get_if<minimax::think_tags::MiniMaxThinkTagSplitter>(&variant_)) m->transform(events);
}

void ProviderBridgeAdapter::end_upstream_stream(std::vector<stream::UniversalEvent>& events) {
  // Covers the same two adapters as the transform above: one that holds text back there needs its
  // branch here too, or the tail of the answer is lost.
  if (auto* k = std::get_if<kimi::KimiBridgeAdapter>(&variant_)) k->flush_all_pending_text(events);
  else if (auto* m = std::get_if<minimax::think_tags::MiniMaxThinkTagSplitter>(&variant_)) m->flush_all_text(events);
}

}  // namespace hm_ai_api_bridge::providers
