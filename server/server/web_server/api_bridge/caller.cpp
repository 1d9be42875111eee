#include "server/web_server/api_bridge/caller.hpp"

#include "common/ascii.hpp"
#include "common/ascii_scan.hpp"

#include "common/unicode.hpp"

#include <cctype>

namespace server::web_server::api_bridge {

// A bearer token is looked at more than once a call: a word at a time.
bool is_visible_text(std::string_view value) { return common::ascii_scan::visible(value); }

std::optional<std::string_view> first_value(const http::Fields& headers, std::string_view name) {
  auto found = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (found == headers.end()) return std::nullopt;
  auto value = found->value();
  return std::string_view(value.data(), value.size());
}

std::optional<std::string_view> inbound_api_key(const CallerCredentials& found) {
  const auto taken = found.api_key ? found.api_key : found.goog_api_key;
  if (taken && is_visible_text(*taken) && !common::unicode::trim(*taken).empty()) return taken;
  const auto& authorization = found.authorization;
  if (!authorization || !is_visible_text(*authorization) || authorization->size() < 7) return std::nullopt;
  if (!authorization->starts_with("Bearer ") && !authorization->starts_with("bearer ")) return std::nullopt;
  auto key = common::unicode::trim(authorization->substr(7));
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<std::string> inbound_api_key(const http::Fields& headers) {
  auto key = inbound_api_key(auth::head_fields(headers));
  if (!key) return std::nullopt;
  return std::string(*key);
}

std::optional<http::Response> validate_local_bridge_client(const AppState& state, const http::Fields& headers) {
  auto key = inbound_api_key(headers);
  if (!key) return json_error(http::Status::unauthorized, "missing local API bridge client key");
  if (!state.bridge_token || !state.bridge_token->matches(*key))
    return json_error(http::Status::unauthorized, "invalid local API bridge client key");
  return std::nullopt;
}

std::optional<http::Response> validate_local_agent_client_token(const SharedAuthToken& local_agent_token,
                                                                const AuthToken& service_token,
                                                                const http::Fields& headers) {
  auto key = inbound_api_key(headers);
  if (!key) return json_error(http::Status::unauthorized, "missing local agent API client key");
  if (local_agent_token.matches(*key) || service_token.matches(*key)) return std::nullopt;
  return json_error(http::Status::unauthorized, "invalid local agent API client key");
}

common::Result<void> validate_manual_scope(std::string_view scope) {
  if (scope.empty()) return http::refuse(http::Status::bad_request, "manual bridge scope must not be empty");
  const auto allowed = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  bool fits = scope.size() <= 128;
  for (unsigned char c : scope) fits = fits && allowed(c);
  if (!fits)
    return http::refuse(http::Status::bad_request,
                        "manual bridge scope must be 1-128 characters and contain only ASCII letters, digits, "
                        "'.', '_' or '-'");
  return common::Result<void>::success();
}

std::optional<std::string> client_api_type_from_scope(std::string_view scope) {
  for (auto client : kScopeClients) {
    if (scope.size() > client.size() && scope.starts_with(client) && scope[client.size()] == '-')
      return std::string(scope.substr(client.size() + 1));
  }
  return std::nullopt;
}

bool has_auth_header(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    auto n = common::unicode::trim(name);
    if (iequals(n, "x-api-key") || iequals(n, "x-goog-api-key") || iequals(n, "authorization")) return true;
  }
  return false;
}

}  // namespace server::web_server::api_bridge
