#pragma once

// A translated answer that streams: the provider's events cut, decoded,
// repaired by the provider adapter, encoded in the client's format and sent
// one server-sent event each, as fast as the client reads them.

#include "hm_ai_api_bridge/providers.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "server/http/client.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/api_bridge/usage_tap.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server::web_server::api_bridge {

struct TranslatedStream {
  BridgeProtocol upstream_protocol = BridgeProtocol::OpenAiResponses;
  BridgeProtocol client_protocol = BridgeProtocol::OpenAiResponses;
  hm_ai_api_bridge::providers::ProviderBridgeAdapter adapter;
  std::optional<std::string> agent_model;
  bool code_assist = false;
  std::optional<ActiveBridgeRecord> record;
  std::shared_ptr<UsageTap> usage;
};

// Always 200 "text/event-stream": a failure later cuts the body short.
http::Reply translated_stream_response(http::client::Response upstream, TranslatedStream stream);

// Events gathered beforehand, sent as one event-stream body; 502 when they
// cannot be written in the client's format.
http::Response translated_events_stream_response(std::vector<hm_ai_api_bridge::stream::UniversalEvent> events,
                                                 BridgeProtocol client, const std::optional<std::string>& agent_model,
                                                 const ActiveBridgeRecord* record);

}  // namespace server::web_server::api_bridge
