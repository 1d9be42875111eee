#pragma once

// The chat file routes: the upload of one attachment (raw bytes, stored in
// the upload cache) on the API and on the owner preview page's chat, and the
// download of a stored upload or of a public web file. Each request stands
// alone; nothing is kept between requests.

#include "server/http/request.hpp"
#include "server/uploads/remote.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/routes.hpp"

#include <cstdint>
#include <optional>

namespace server::uploads {

inline constexpr std::uint64_t kMaxUploadBytes = 20ull * 1024 * 1024;
inline constexpr std::string_view kPreviewUploadPath = "/hm/preview/u/{slug}/chat/uploads";

boost::asio::awaitable<http::Reply> upload_chat_file_handler(http::Request& request);
boost::asio::awaitable<http::Reply> download_chat_file_handler(http::Request& request, RemoteLimits limits = {});

// The owner of the preview: the service token, given as for the token group
// or in the owner cookie. Where the request comes from does not count.
bool owner_access_allowed(const http::Request& request);
// Nothing to pass the request on, else an empty 401.
std::optional<http::Response> require_owner_preview_access(const http::Request& request);

// The download route's handler with other limits on the remote transfer.
http::Handler download_handler(RemoteLimits limits);

// This module's handlers for the route table.
std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state);

}  // namespace server::uploads
