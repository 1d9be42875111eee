#include "server/web_server/api_bridge/errors.hpp"

#include "common/whatwg_url.hpp"

#include <array>
#include <utility>

namespace server::web_server::api_bridge {

namespace {

constexpr std::array<std::pair<BridgeProtocol, std::string_view>, 4> kNames{{
    {BridgeProtocol::OpenAiResponses, "openai-responses"},
    {BridgeProtocol::OpenAiChat, "openai-chat"},
    {BridgeProtocol::Anthropic, "anthropic"},
    {BridgeProtocol::Gemini, "gemini"},
}};

}  // namespace

std::string_view protocol_name(BridgeProtocol protocol) {
  for (const auto& [p, name] : kNames)
    if (p == protocol) return name;
  return "openai-responses";
}

std::optional<BridgeProtocol> parse_protocol(std::string_view text) {
  for (const auto& [p, name] : kNames)
    if (name == text) return p;
  return std::nullopt;
}

common::Json json_error_body(std::string_view message) {
  common::Json error = common::Json::object();
  error["message"] = std::string(message);
  error["type"] = "hollowmere_bridge_error";
  common::Json body = common::Json::object();
  body["error"] = std::move(error);
  return body;
}

http::Response json_error(http::Status status, std::string_view message) {
  return http::json(status, json_error_body(message));
}

http::Response record_json_error(const ActiveBridgeRecord* record, http::Status status, std::string_view message) {
  auto body = json_error_body(message);
  if (record) record->bridge_json_response(static_cast<std::uint16_t>(status), body);
  return http::json(status, body);
}

namespace {

std::pair<http::Status, std::string_view> status_and_text(const common::Error& error) {
  if (const auto* refusal = dynamic_cast<const http::Refusal*>(&error)) return {refusal->status(), refusal->message()};
  return {http::Status::internal_server_error, error.what()};
}

}  // namespace

http::Response json_error(const common::Error& error) {
  const auto [status, text] = status_and_text(error);
  return json_error(status, text);
}

http::Response record_json_error(const ActiveBridgeRecord* record, const common::Error& error) {
  const auto [status, text] = status_and_text(error);
  return record_json_error(record, status, text);
}

BridgeRecordMetadata bridge_record_metadata(std::string profile_id, std::optional<std::string> route_scope,
                                            std::optional<std::string> manual_scope, std::string target_api_type,
                                            BridgeProtocol client_protocol,
                                            std::optional<BridgeProtocol> upstream_protocol, const RouteSummary* route,
                                            bool passthrough) {
  BridgeRecordMetadata m;
  m.profile_id = std::move(profile_id);
  m.route_scope = std::move(route_scope);
  m.manual_scope = std::move(manual_scope);
  m.target_api_type = std::move(target_api_type);
  m.client_protocol = std::string(protocol_name(client_protocol));
  if (upstream_protocol) m.upstream_protocol = std::string(protocol_name(*upstream_protocol));
  if (route) {
    m.upstream_url = redacted_url(route->url);
    m.stream = route->stream;
    m.model = route->model;
  }
  m.passthrough = passthrough;
  return m;
}

std::string redacted_url(std::string_view url) {
  auto parsed = common::whatwg_url::parse(url);
  if (!parsed) return std::string(url);
  parsed->query.reset();
  // A login in the URL is as secret as a key in its query.
  parsed->username.clear();
  parsed->password.clear();
  return parsed->href();
}

}  // namespace server::web_server::api_bridge
