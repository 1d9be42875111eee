#include "server/web_server/pair.hpp"

#include "server/web_server/auth.hpp"

namespace server::web_server::pair {

namespace asio = boost::asio;

namespace {

http::Response no_store(http::Response response) {
  response.set(http::Field::cache_control, "no-store");
  return response;
}

common::Json object_of(std::initializer_list<std::pair<const char*, std::string>> members) {
  common::Json out = common::Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

}  // namespace

common::Result<StatusQuery> read_status_query(const std::optional<std::string>& query) {
  std::optional<std::string> sid;
  if (query) {
    std::string_view rest(*query);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view part = rest.substr(0, amp);
      const auto eq = part.find('=');
      const std::string key = auth::form_decode(part.substr(0, eq));
      if (key == "sid") {
        if (sid) return common::failure(common::Error("Failed to deserialize query string: duplicate field `sid`"));
        sid = auth::form_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  if (!sid) return common::failure(common::Error("Failed to deserialize query string: missing field `sid`"));
  return StatusQuery{std::move(*sid)};
}

bool pairing_origin_allowed(const AppState& state, const http::Fields& headers) {
  std::vector<std::string> urls;
  if (state.tunnels) urls = state.tunnels->public_urls();
  return auth::headers_have_allowed_dashboard_origin(headers, state.port, urls);
}

std::array<std::string, 2> owner_cookie_headers_for_request(const http::Request& request, const std::string& token) {
  if (auth::request_is_loopback(request)) return auth::owner_cookie_headers(std::nullopt);
  return auth::owner_cookie_headers(token);
}

http::Response status_response(const AppState& state, const StatusQuery& query, const http::Request& request) {
  const auto status = state.pairing->check_status(query.sid);
  if (!status) return no_store(http::json(http::Status::ok, object_of({{"status", "expired"}})));
  if (*status == common::auth::pair::PairStatus::Pending)
    return no_store(http::json(http::Status::ok, object_of({{"status", "pending"}})));
  const auth::AuthState* auth = request.extension<auth::AuthState>();
  if (!auth) return http::empty(http::Status::internal_server_error);
  const std::string& token = auth->token->value();
  const auto cookies = owner_cookie_headers_for_request(request, token);
  http::Response response(http::Status::ok, 11);
  response.set(http::Field::content_type, "application/json");
  response.insert(http::Field::set_cookie, cookies[0]);
  response.insert(http::Field::set_cookie, cookies[1]);
  response.body() = common::json::compact(object_of({{"status", "verified"}, {"token", token}}));
  return no_store(std::move(response));
}

asio::awaitable<http::Reply> start_handler(SharedAppState state, http::Request& request) {
  if (!pairing_origin_allowed(*state, request.headers())) co_return http::empty(http::Status::forbidden);
  auto opened = state->pairing->generate();
  if (!opened) {
    http::Response refused =
        http::json(http::Status::too_many_requests,
                   object_of({{"error", "Too many pending pairing requests. Try again shortly."}}));
    refused.set(http::Field::retry_after, "60");
    co_return no_store(std::move(refused));
  }
  co_return no_store(http::json(http::Status::ok, object_of({{"code", opened->code}, {"sid", opened->session_id}})));
}

asio::awaitable<http::Reply> status_handler(SharedAppState state, http::Request& request) {
  auto query = read_status_query(request.query);
  if (!query) co_return http::text(http::Status::bad_request, query.error().message());
  if (!pairing_origin_allowed(*state, request.headers())) co_return http::empty(http::Status::forbidden);
  co_return status_response(*state, *query, request);
}

asio::awaitable<http::Reply> complete_handler(http::Request& request) {
  auto token = auth::extract_bearer_token(request.headers());
  if (!token) co_return no_store(http::empty(http::Status::unauthorized));
  const auto cookies = owner_cookie_headers_for_request(request, *token);
  http::Response response = no_store(http::empty(http::Status::no_content));
  response.insert(http::Field::set_cookie, cookies[0]);
  response.insert(http::Field::set_cookie, cookies[1]);
  co_return response;
}

}  // namespace server::web_server::pair
