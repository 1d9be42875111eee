#pragma once

// Chat files on the public web, fetched on a client's behalf: which hosts may
// be asked (never one that resolves to a local or private address), and the
// one GET per download that streams the answer through.
//
// The client is our own over Beast rather than libcurl: it connects only to
// the addresses that passed the check (nothing resolves the host a second
// time, so no spelling of it can lead elsewhere), checks the connected
// socket's peer once more, follows no redirect, uses no proxy, and is a
// coroutine, so a client that goes away cancels the transfer at once.

#include "server/http/request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::uploads {

struct RemoteFileTarget {
  bool tls = false;
  std::string host;                                       // without brackets, ASCII letters lower-cased
  std::string host_header;                                // the authority's host and port as written
  std::string target;                                     // path and query to ask for
  std::vector<boost::asio::ip::tcp::endpoint> addresses;  // checked, in order
};

struct RemoteLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // For the answer's head, and then between two pieces of its body.
  std::chrono::milliseconds read{std::chrono::seconds(30)};
};

// Loopback, private, link-local, shared, benchmarking, multicast and the
// like; IPv6 forms that carry an IPv4 address are judged as that address.
bool remote_ip_is_disallowed(const boost::asio::ip::address& address);

// Throws Refusal.
boost::asio::awaitable<RemoteFileTarget> validate_remote_file_url(std::string_view uri);

// The upstream's 2xx answer as a streamed reply, its body passed through
// piece by piece. `type` overrides the upstream's media type. Throws Refusal
// for what goes wrong before the head arrives.
// The arguments are references (awaited at once by the caller): g++ 12
// destroys values passed into a co_await expression twice.
boost::asio::awaitable<http::Reply> proxy_remote_file(const RemoteFileTarget& target, const std::string& name,
                                                      const std::optional<std::string>& type, bool inline_asked,
                                                      RemoteLimits limits);

}  // namespace server::uploads
