#pragma once

// Opening one socket of the service, shared by the chat socket and the state
// streams: the token travels in the Authorization header, and no error text
// carries the socket's URL (its query may hold the token too). Also the
// retry policy both follow.

#include "hm_client/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace hm_tui::websocket {

using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Pause after a failed opening or a lost connection; openings that fail in a
// row before the task waits for the dashboard's reconnect signal.
struct SocketTiming {
  std::chrono::milliseconds pause{10000};
  int attempts = 5;
  // Opening a connection, handshake included.
  std::chrono::milliseconds open_limit{10000};
};

struct Opened {
  std::shared_ptr<Ws> ws;  // none when the opening failed
  std::string error;
};

// Text frames, frames up to `max_frame` bytes, no idle limit.
boost::asio::awaitable<Opened> open_socket(const hm_client::endpoint::ServerEndpoint& endpoint,
                                           const hm_client::endpoint::SocketSpec& spec, std::chrono::milliseconds limit,
                                           std::size_t max_frame);

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds time);

}  // namespace hm_tui::websocket
