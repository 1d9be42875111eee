#pragma once

// The terminal attach socket: one client on one terminal session. The client
// gets the scrollback and the run state, then the live output; what it sends
// is typed into the terminal, except a resize message. Any number of clients
// may attach to one session; detaching never stops it. A client whose
// session is deleted is told so (kSessionDeleted) and dropped; the end of the
// session's child alone ends nothing.

#include "common/pty/manager.hpp"
#include "common/pty/runtime.hpp"
#include "common/result.hpp"
#include "server/http/request.hpp"
#include "server/http/websocket.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server::streams {

using common::pty::session::SessionId;

inline constexpr std::string_view kSessionDeleted = "Session deleted";

// A UUID in any of its usual text forms: 32 hexadecimal digits with or
// without the four hyphens, either in braces or after "urn:uuid:"; letters
// in either case.
std::optional<SessionId> parse_session_id(std::string_view text);

struct AttachQuery {
  std::optional<std::string> session_id;
};

// Form-decoded; a `session_id` or `token` given twice is "Failed to
// deserialize query string: duplicate field `<key>`".
common::Result<AttachQuery> read_attach_query(const std::optional<std::string>& query);

// {"type":"resize","cols":C,"rows":R} exactly (unknown keys aside); anything
// else is none, and is typed into the terminal instead.
std::optional<common::pty::runtime::PtySize> parse_resize(std::string_view text);

boost::asio::awaitable<void> handle_socket_attach(http::WebSocket& socket,
                                                  std::shared_ptr<common::pty::manager::PtySessionManager> manager,
                                                  SessionId id);

http::Handler attach_handler(web_server::SharedAppState state);

}  // namespace server::streams
