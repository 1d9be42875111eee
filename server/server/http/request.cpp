/*
 * Looks up headers and path parameters and builds the simple responses that handlers return. The
 * lookups copy nothing: their views point into the request and end with the strings they refer to.
 */
#include "server/http/request.hpp"

namespace server::http {

std::optional<std::string_view> Request::header(Field name) const {
  auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// Beast compares field names without regard to case, so "content-type" finds "Content-Type".
std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = message.find(boost::beast::string_view(name.data(), name.size()));
  if (it == message.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

Response empty(Status status) {
  // Beast writes an HTTP version as ten times major plus minor: 11 is HTTP/1.1.
  Response response(status, 11);
  return response;
}

Response text(Status status, std::string body) {
  Response response(status, 11);
  response.set(Field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

Response json(Status status, const common::Json& body) { return json_text(status, common::json::compact(body)); }

Response json_text(Status status, std::string body) {
  Response response(status, 11);
  response.set(Field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

// Taken by value, so the reply lives in the coroutine's own frame until it is awaited.
boost::asio::awaitable<Reply> ready(Reply reply) { co_return reply; }

}  // namespace server::http
