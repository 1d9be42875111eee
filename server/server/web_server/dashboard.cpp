#include "server/web_server/dashboard.hpp"

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"
#include "common/result.hpp"
#include "common/unicode.hpp"
#include "server/web_server/auth.hpp"

#include <sys/stat.h>

namespace server::web_server {

namespace asio = boost::asio;

namespace {

auto dashboard_logger() { return common::logging::get("server::web_server"); }

constexpr std::string_view kApiPrefixes[] = {"/hm/local-api/", "/local-api/", "/hm/local-agent/",
                                             "/local-agent/",  "/hm/bridge/", "/bridge/"};

common::Result<std::string> read_index(const std::filesystem::path& file) {
  try {
    std::string text = common::file_read::read_all(file);
    if (!common::unicode::is_valid_utf8(text))
      return common::failure(common::Error("stream did not contain valid UTF-8"));
    return text;
  } catch (const common::Error& e) {
    return common::failure(e);
  }
}

}  // namespace

void verify_web_dist(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    dashboard_logger()->info("[Hollowmere] Web dist not found: {}", common::quoted(dir));
    throw common::Error("Web dist not found: " + common::quoted(dir));
  }
  if (::stat((dir / "index.html").c_str(), &st) != 0) {
    dashboard_logger()->info("[Hollowmere] index.html not found in {}", common::quoted(dir));
    throw common::Error("index.html not found in " + common::quoted(dir));
  }
}

bool is_dashboard_api_path(std::string_view path) {
  for (auto prefix : kApiPrefixes)
    if (path.substr(0, prefix.size()) == prefix) return true;
  return false;
}

asio::awaitable<http::Reply> spa_fallback_handler(std::filesystem::path web_dist, http::Request& request) {
  if (is_dashboard_api_path(request.path)) {
    common::Json error = common::Json::object();
    error["message"] = "API route not found";
    error["type"] = "hollowmere_bridge_error";
    common::Json body = common::Json::object();
    body["error"] = std::move(error);
    co_return http::json(http::Status::not_found, body);
  }
  // Only a browser asking for a page gets the page: an API client's other
  // method on a path nobody serves must not read as a success.
  if (request.method() != http::Verb::get && request.method() != http::Verb::head)
    co_return http::text(
        http::Status::not_found,
        "No route for " + std::string(boost::beast::http::to_string(request.method())) + " " + request.path);
  auto file = web_dist / "index.html";
  auto work = [file] { return read_index(file); };
  common::Result<std::string> page = co_await common::blocking::run(work);
  if (!page) {
    dashboard_logger()->info("[Hollowmere] Failed to read index.html: {}", page.error().what());
    co_return http::text(http::Status::internal_server_error,
                         std::string("Failed to load index.html: ") + page.error().what());
  }
  http::Response response(http::Status::ok, 11);
  response.set(http::Field::content_type, "text/html; charset=utf-8");
  response.body() = std::move(*page);
  co_return response;
}

namespace {

bool is_preflight(const http::Request& request) {
  return request.method() == http::Verb::options && request.header(http::Field::access_control_request_method);
}

// The model-API routes take no page of another origin without the service
// token, which a preflight does not carry: such a page's preflight is
// answered without allowing it.
bool refused_preflight(const http::Request& request) {
  const bool model_api = request.path.starts_with("/hm/bridge/") || request.path.starts_with("/hm/local-api/") ||
                         request.path.starts_with("/hm/local-agent/");
  return model_api && is_preflight(request) && auth::has_foreign_origin(request);
}

}  // namespace

std::optional<http::Response> cors_preflight(const http::Request& request) {
  if (!is_preflight(request)) return std::nullopt;
  http::Response response = http::empty(http::Status::ok);
  if (refused_preflight(request)) return response;
  response.set(http::Field::access_control_allow_origin, "*");
  response.set(http::Field::access_control_allow_methods, kCorsAllowMethods);
  response.set(http::Field::access_control_allow_headers, kCorsAllowHeaders);
  return response;
}

void cors_decorate(const http::Request& request, http::Response& response) {
  // A route that already allows every origin keeps its header where it put it.
  if (response.find(http::Field::access_control_allow_origin) != response.end()) return;
  if (refused_preflight(request)) return;
  response.set(http::Field::access_control_allow_origin, "*");
}

void build_cors_layer(http::Router& router) {
  router.before([](http::Request& request) { return cors_preflight(request); });
  router.after(cors_decorate);
}

}  // namespace server::web_server
