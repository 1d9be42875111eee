#include "server/web_server/api_bridge/protocol.hpp"

#include "common/json_text.hpp"
#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"
#include "hm_ai_api_bridge/translator/openai_chat.hpp"
#include "hm_ai_api_bridge/translator/openai_responses.hpp"

#include <variant>

namespace server::web_server::api_bridge {

namespace bridge = hm_ai_api_bridge;
using common::Json;

namespace {

bridge::json::Value to_value(const Json& body) { return bridge::json::Value::parse(common::json::compact(body)); }
Json from_value(const bridge::json::Value& value) { return common::json_text::parse_json(value.text()); }

}  // namespace

const bridge::translator::WireTranslator& translator_for(BridgeProtocol protocol) {
  static const bridge::translator::openai_responses::OpenAiResponsesTranslator responses;
  static const bridge::translator::openai_chat::OpenAiChatTranslator chat;
  static const bridge::translator::anthropic_messages::AnthropicMessagesTranslator anthropic;
  static const bridge::translator::gemini_generate_content::GeminiGenerateContentTranslator gemini;
  switch (protocol) {
    case BridgeProtocol::OpenAiResponses:
      return responses;
    case BridgeProtocol::OpenAiChat:
      return chat;
    case BridgeProtocol::Anthropic:
      return anthropic;
    case BridgeProtocol::Gemini:
      break;
  }
  return gemini;
}

bridge::universal::model::WireFormat wire_format(BridgeProtocol protocol) {
  using bridge::universal::model::WireFormat;
  switch (protocol) {
    case BridgeProtocol::OpenAiResponses:
      return WireFormat::OpenAiResponses;
    case BridgeProtocol::OpenAiChat:
      return WireFormat::OpenAiChat;
    case BridgeProtocol::Anthropic:
      return WireFormat::Anthropic;
    case BridgeProtocol::Gemini:
      break;
  }
  return WireFormat::Gemini;
}

UniversalRequest decode_agent_request(BridgeProtocol protocol, const Json& body) {
  return translator_for(protocol).decode_request(common::json::compact(body));
}

UniversalRequest decode_agent_text(BridgeProtocol protocol, std::string_view text) {
  return translator_for(protocol).decode_request(text);
}

Json encode_upstream_request(BridgeProtocol protocol, const UniversalRequest& request) {
  return from_value(translator_for(protocol).encode_request(request));
}

std::vector<bridge::stream::UniversalEvent> decode_upstream_response(BridgeProtocol protocol, const Json& answer) {
  return translator_for(protocol).decode_response(common::json::compact(answer));
}

bridge::providers::ProviderBridgeAdapter provider_adapter_for_profile(const ProfileDef& profile, BridgeProtocol,
                                                                      std::string_view target_api_type) {
  bridge::providers::ProviderBridgeAdapterConfig config;
  config.deepseek.thinking = profile.provider_settings.deepseek.thinking;
  config.deepseek.replay_reasoning_content = profile.provider_settings.deepseek.replay_reasoning_content;
  config.thinking = reasoning_switch(profile);
  return bridge::providers::ProviderBridgeAdapter::for_provider(adapter_provider_id(profile, target_api_type), config);
}

void prepare_upstream_request(const bridge::providers::ProviderBridgeAdapter& adapter, BridgeProtocol upstream,
                              BridgeProtocol client, const Json& client_body, Json& body) {
  // Without an adapter there is nothing to do, and no copy to make.
  if (std::holds_alternative<bridge::providers::NoAdapter>(adapter.variant())) return;
  if (upstream == BridgeProtocol::Gemini) return;
  auto value = to_value(body);
  switch (upstream) {
    case BridgeProtocol::OpenAiChat:
      adapter.prepare_chat_request(wire_format(client), to_value(client_body), value);
      break;
    case BridgeProtocol::Anthropic:
      adapter.prepare_anthropic_request(wire_format(client), value);
      break;
    case BridgeProtocol::OpenAiResponses:
      adapter.prepare_responses_request(value);
      break;
    case BridgeProtocol::Gemini:
      return;
  }
  body = from_value(value);
}

}  // namespace server::web_server::api_bridge
