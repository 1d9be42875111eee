#include "hm_client/endpoint.hpp"

#include "common/unicode.hpp"

namespace hm_client::endpoint {

namespace {

std::string join(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += "/";
  out += path;
  return out;
}

}  // namespace

std::string normalize_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

ServerEndpoint ServerEndpoint::with_token(std::string new_token) const {
  ServerEndpoint out = *this;
  out.token = std::move(new_token);
  return out;
}

std::string ServerEndpoint::http_url(const RequestParts& request) const { return join(base_url, request.path); }

std::optional<std::string> ServerEndpoint::authorization_header(const RequestParts& request) const {
  if (!request.auth || !token) return std::nullopt;
  return "Bearer " + std::string(common::unicode::trim(*token));
}

std::string ServerEndpoint::websocket_url(const SocketSpec& socket) const {
  std::string path = socket.path;
  if (socket.auth && token) path = append_query_param(path, "token", *token);
  std::string url = join(base_url, path);
  if (url.starts_with("https://")) return "wss://" + url.substr(8);
  if (url.starts_with("http://")) return "ws://" + url.substr(7);
  return url;
}

}  // namespace hm_client::endpoint
