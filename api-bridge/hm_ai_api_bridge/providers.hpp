#pragma once

// The provider adapter of one bridged exchange: the dialect fixes of one
// provider behind one value, chosen once from the profile's provider id. The
// bridge calls its hooks at fixed points: one prepare hook for the target
// format on the outgoing body, the chat answer repair on each upstream chat
// answer or chunk before decoding, the event transform on each batch of
// decoded events, and the stream end once the upstream stream is over.
// The Kimi and MiniMax variants carry stream state, so one exchange uses one
// value for all of its chunks and shares it with no other.

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/providers/dashscope.hpp"
#include "hm_ai_api_bridge/providers/deepseek.hpp"
#include "hm_ai_api_bridge/providers/kimi.hpp"
#include "hm_ai_api_bridge/providers/mimo.hpp"
#include "hm_ai_api_bridge/providers/minimax/think_tags.hpp"
#include "hm_ai_api_bridge/providers/xai.hpp"
#include "hm_ai_api_bridge/providers/zai.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace hm_ai_api_bridge::providers {

struct DeepSeekBridgeSettings {
  bool thinking = false;
  bool replay_reasoning_content = false;
};

// What the adapters need of the profile's provider settings.
struct ProviderBridgeAdapterConfig {
  DeepSeekBridgeSettings deepseek;
  // The DashScope and Z.ai thinking switch; absent counts as on.
  std::optional<bool> thinking;
};

struct NoAdapter {};

class ProviderBridgeAdapter {
 public:
  using Variant = std::variant<NoAdapter, deepseek::DeepSeekBridgeAdapter, kimi::KimiBridgeAdapter,
                               mimo::MimoBridgeAdapter, minimax::think_tags::MiniMaxThinkTagSplitter,
                               dashscope::DashScopeBridgeAdapter, xai::XaiBridgeAdapter, zai::ZaiBridgeAdapter>;

  ProviderBridgeAdapter() = default;
  // Exact, case-sensitive ids; any other id gives no adapter.
  static ProviderBridgeAdapter for_provider(std::string_view provider_id, const ProviderBridgeAdapterConfig& config);

  // Target openai-chat: the client's format and body as received, and the
  // outgoing body, changed in place.
  void prepare_chat_request(universal::model::WireFormat client, const json::Value& client_body,
                            json::Value& body) const;
  // Target anthropic.
  void prepare_anthropic_request(universal::model::WireFormat client, json::Value& body) const;
  // Target openai-responses.
  void prepare_responses_request(json::Value& body) const;

  // Whether upstream chat answers need `normalize_chat_response`: the
  // caller parses them into a value only then.
  bool normalizes_chat_responses() const;
  void normalize_chat_response(json::Value& answer) const;

  // Whether answers need the adapter even when the client speaks the
  // upstream's format (Kimi writes calls as tagged text on every endpoint).
  bool repairs_answers() const;

  // The tool names the client's request declared, for the adapters that
  // repair calls (Kimi's come back under these names).
  void declare_tools(std::vector<std::string> names);

  // The events decoded from one upstream answer or chunk, replaced in place.
  void transform_upstream_events(std::vector<stream::UniversalEvent>& events);
  // After the upstream stream ended, however it ended: the text still held
  // back, appended to `events`.
  void end_upstream_stream(std::vector<stream::UniversalEvent>& events);

  const Variant& variant() const { return variant_; }

 private:
  explicit ProviderBridgeAdapter(Variant v) : variant_(std::move(v)) {}
  Variant variant_;
};

}  // namespace hm_ai_api_bridge::providers
