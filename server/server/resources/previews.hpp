#pragma once

// The live previews with their shares and the running tunnel's address, and
// closing one.

#include "server/http/request.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace server::resources::previews {

boost::asio::awaitable<http::Reply> list_previews_handler(const web_server::AppState& state);
boost::asio::awaitable<http::Reply> delete_preview_handler(http::Request& request);

}  // namespace server::resources::previews
