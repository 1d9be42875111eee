#pragma once

// The one error body the bridge answers its own failures with, the
// recording's description of a call, and URLs made fit for recordings and
// logs.

#include "common/error.hpp"
#include "common/json.hpp"
#include "server/http/refusal.hpp"
#include "server/http/request.hpp"
#include "server/streams/bridge_recorder.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace server::web_server::api_bridge {

using bridge_recording::ActiveBridgeRecord;
using bridge_recording::BridgeRecordMetadata;

// The client's wire protocol of a bridged call, and an endpoint's API kind.
enum class BridgeProtocol { OpenAiResponses, OpenAiChat, Anthropic, Gemini };

// "openai-responses", "openai-chat", "anthropic", "gemini".
std::string_view protocol_name(BridgeProtocol protocol);
// The exact name (case-sensitive, untrimmed), or none.
std::optional<BridgeProtocol> parse_protocol(std::string_view text);

// {"error":{"message":...,"type":"hollowmere_bridge_error"}}
common::Json json_error_body(std::string_view message);
http::Response json_error(http::Status status, std::string_view message);
// The same answer, also recorded as the record's bridge response.
http::Response record_json_error(const ActiveBridgeRecord* record, http::Status status, std::string_view message);
// The bridge's answer for a failed step: an http::Refusal's status and top
// message, any other error a 500 with its whole chain.
http::Response json_error(const common::Error& error);
http::Response record_json_error(const ActiveBridgeRecord* record, const common::Error& error);

// Where one request goes, as the recording describes it.
struct RouteSummary {
  std::string url;
  std::optional<std::string> model;
  bool stream = false;
};

BridgeRecordMetadata bridge_record_metadata(std::string profile_id, std::optional<std::string> route_scope,
                                            std::optional<std::string> manual_scope, std::string target_api_type,
                                            BridgeProtocol client_protocol,
                                            std::optional<BridgeProtocol> upstream_protocol, const RouteSummary* route,
                                            bool passthrough);

// The URL without its query and without a login; a text that is no URL as it
// is.
std::string redacted_url(std::string_view url);

}  // namespace server::web_server::api_bridge
