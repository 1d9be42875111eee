#pragma once

// A translated call whose upstream request offers the attachment
// inspection tool: the service runs the model's calls of it, sends the
// grown conversation once more, and gives the client only the final answer,
// streamed when it asked for a stream.

#include "hm_ai_api_bridge/providers.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"
#include "server/http/client.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/api_bridge/images/request_images.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace server::web_server::api_bridge::images {

struct ImageToolRounds {
  // The grown conversation encoded, built and sent as the call's first
  // request was: the provider's answer whatever its status, or the client's
  // error answer (already recorded).
  std::function<boost::asio::awaitable<std::variant<http::client::Response, http::Response>>(
      const hm_ai_api_bridge::universal::model::UniversalRequest&)>
      resend;
  hm_ai_api_bridge::providers::ProviderBridgeAdapter* adapter = nullptr;
  std::optional<ActiveBridgeRecord> record;
  BridgeProtocol client_protocol = BridgeProtocol::OpenAiResponses;
  BridgeProtocol upstream_protocol = BridgeProtocol::OpenAiResponses;
  bool code_assist = false;
  std::optional<std::string> agent_model;
  std::string request_id;
  std::string profile_id;
  std::string target_api_type;
};

boost::asio::awaitable<http::Reply> translated_image_tool_response(
    http::client::Response upstream, hm_ai_api_bridge::universal::model::UniversalRequest request,
    ImageToolRuntime runtime, ImageToolRounds rounds);

}  // namespace server::web_server::api_bridge::images
