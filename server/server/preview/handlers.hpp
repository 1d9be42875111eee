#pragma once

// The preview routes: the owner's page, bootstrap and content under
// "/hm/preview/u/{slug}", the shared page and its access-code check under
// "/hm/preview/s/{share_id}", and the asset files.

#include "server/http/request.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace server::preview {

boost::asio::awaitable<http::Reply> owner_preview_handler(web_server::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Reply> owner_preview_bootstrap_handler(http::Request& request);
boost::asio::awaitable<http::Reply> owner_preview_content_handler(http::Request& request);
boost::asio::awaitable<http::Reply> share_preview_handler(http::Request& request);
boost::asio::awaitable<http::Reply> verify_share_code_handler(http::Request& request);

// The handler of a preview route of the table, if it is one of these.
std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state);

}  // namespace server::preview
