#pragma once

// Each wire protocol's translator, reached by the protocol's name, and the
// one conversion between the service's JSON documents and the translators'
// own values. Translators fail with hm_ai_api_bridge::error::ApiBridgeError.

#include "common/json.hpp"
#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/providers.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "hm_ai_api_bridge/translator.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/api_bridge/model.hpp"

#include <vector>

namespace server::web_server::api_bridge {

using hm_ai_api_bridge::universal::model::UniversalRequest;

const hm_ai_api_bridge::translator::WireTranslator& translator_for(BridgeProtocol protocol);
hm_ai_api_bridge::universal::model::WireFormat wire_format(BridgeProtocol protocol);

UniversalRequest decode_agent_request(BridgeProtocol protocol, const common::Json& body);
// From the body's text as the client sent it: the translator's records read
// it once, refusing a field given twice.
UniversalRequest decode_agent_text(BridgeProtocol protocol, std::string_view text);
common::Json encode_upstream_request(BridgeProtocol protocol, const UniversalRequest& request);
std::vector<hm_ai_api_bridge::stream::UniversalEvent> decode_upstream_response(BridgeProtocol protocol,
                                                                               const common::Json& answer);

hm_ai_api_bridge::providers::ProviderBridgeAdapter provider_adapter_for_profile(const ProfileDef& profile,
                                                                                BridgeProtocol upstream,
                                                                                std::string_view target_api_type);

// The adapter's request fixes for the upstream kind (none for Gemini), on
// the body about to be sent; `client_body` is the body as the client sent
// it.
void prepare_upstream_request(const hm_ai_api_bridge::providers::ProviderBridgeAdapter& adapter,
                              BridgeProtocol upstream, BridgeProtocol client, const common::Json& client_body,
                              common::Json& body);

}  // namespace server::web_server::api_bridge
