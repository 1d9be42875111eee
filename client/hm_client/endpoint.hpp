#pragma once

// Where the local service is and which token the client presents: full
// request and socket URLs under the base URL, and the Authorization header.

#include "hm_client/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace hm_client::endpoint {

inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:12358/hm";

// The address of one WebSocket of the service, below the base URL.
struct SocketSpec {
  std::string path;  // may carry a query ("/ws/chat?channel=tui")
  bool auth = true;
};

// The input without its trailing "/" characters; nothing else changes.
std::string normalize_base_url(std::string_view url);

struct ServerEndpoint {
  std::string base_url;              // with the route prefix ("http://127.0.0.1:12358/hm")
  std::optional<std::string> token;  // exactly as given

  ServerEndpoint with_token(std::string token) const;
  // The base URL, one "/", the request's path without its leading "/".
  std::string http_url(const RequestParts& request) const;
  // "Bearer " and the token trimmed of white space, for a request that wants
  // it when a token is held.
  std::optional<std::string> authorization_header(const RequestParts& request) const;
  // The socket's path (with "token=" appended, untrimmed, when it wants the
  // token), joined like http_url; "https://" becomes "wss://", "http://"
  // "ws://".
  std::string websocket_url(const SocketSpec& socket) const;

  friend bool operator==(const ServerEndpoint&, const ServerEndpoint&) = default;
};

}  // namespace hm_client::endpoint
