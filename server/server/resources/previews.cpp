#include "server/resources/previews.hpp"

#include "common/previews.hpp"
#include "server/api_types.hpp"
#include "server/resources/reply.hpp"

#include <string>

namespace server::resources::previews {

namespace asio = boost::asio;

asio::awaitable<http::Reply> list_previews_handler(const web_server::AppState& state) {
  api_types::PreviewsResponse out{common::previews::list_snapshots(),
                                  state.tunnels ? state.tunnels->first_url() : std::nullopt};
  http::Response response = http::json(http::Status::ok, write_record(out));
  response.set(http::Field::cache_control, "no-store");
  co_return response;
}

asio::awaitable<http::Reply> delete_preview_handler(http::Request& request) {
  auto slug_param = path_param(request, "slug");
  if (auto* refused = std::get_if<http::Response>(&slug_param)) co_return std::move(*refused);
  std::string slug = std::move(std::get<std::string>(slug_param));
  // Stopping a server preview's listener runs lsof and waits for it: off the
  // request's thread.
  auto task = on_pool("close preview", [slug] {
    if (common::previews::delete_session(slug)) return http::text(http::Status::ok, "Preview " + slug + " closed");
    return http::text(http::Status::not_found, "Preview " + slug + " not found");
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

}  // namespace server::resources::previews
