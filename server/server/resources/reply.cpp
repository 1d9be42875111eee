#include "server/resources/reply.hpp"

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/unicode.hpp"
#include "server/web_server/auth.hpp"

#include <cctype>

namespace server::resources {

namespace asio = boost::asio;

namespace {

// "application/json" or any "application/<x>+json", parameters ignored.
bool json_content_type(const http::Request& request) {
  auto value = request.header(http::Field::content_type);
  if (!value) return false;
  std::string type(value->substr(0, value->find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view prefix = "application/";
  if (type.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view subtype = std::string_view(type).substr(prefix.size());
  return subtype == "json" || (subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json");
}

}  // namespace

BodyOr<common::json_text::Node> json_node_body(const http::Request& request) {
  if (!json_content_type(request))
    return http::text(http::Status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
  try {
    return common::json_text::parse(request.message.body());
  } catch (const common::json_text::SyntaxError& e) {
    return http::text(http::Status::bad_request, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
}

BodyOr<common::Json> json_body(const http::Request& request) {
  auto node = json_node_body(request);
  if (auto* refused = std::get_if<http::Response>(&node)) return std::move(*refused);
  return common::json_text::to_json(std::get<common::json_text::Node>(node));
}

http::Response wrong_shape(const common::record::ReadError& error) {
  return http::text(http::Status::unprocessable_entity,
                    std::string("Failed to deserialize the JSON body into the target type: ") + error.what());
}

BodyOr<std::string> path_param(const http::Request& request, std::string_view name) {
  std::string value(request.param(name));
  if (!common::unicode::is_valid_utf8(value))
    return http::text(http::Status::bad_request, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`");
  return value;
}

asio::awaitable<http::Reply> on_pool(std::string job, std::function<http::Response()> work) {
  auto guarded = [job = std::move(job), work = std::move(work)]() -> http::Response {
    try {
      return work();
    } catch (const common::Error& e) {
      return http::text(http::Status::internal_server_error, e.what());
    } catch (const std::exception& e) {
      return http::text(http::Status::internal_server_error, "the " + job + " job failed: " + e.what());
    }
  };
  http::Response response = co_await common::blocking::run(guarded);
  co_return response;
}

std::string path_text(const std::filesystem::path& path) { return common::unicode::from_utf8_lossy(path.native()); }

bool masked_for(const http::Request& request) { return !web_server::auth::request_is_local_dashboard(request); }

}  // namespace server::resources
