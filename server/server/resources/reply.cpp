#include "server/resources/reply.hpp"

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/unicode.hpp"
#include "server/web_server/auth.hpp"

namespace server::resources {

namespace asio = boost::asio;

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
