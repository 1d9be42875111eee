#pragma once

// What a streamed answer's body writer may offer besides BodyWriter::write:
// moving bytes from a socket to the client inside the kernel, without
// copying them through the program. The local server's own writer offers it
// for bodies that go out as they are (no chunks).

#include "server/http/request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace server::http {

class SocketPass {
 public:
  // Whether pass() can be used for this answer.
  virtual bool passes_sockets() const = 0;
  // Moves exactly `bytes` from `source` to the client, as write() would send
  // them. Throws as write() does, and with
  // boost::beast::http::error::partial_message when the source ends first.
  virtual boost::asio::awaitable<void> pass(boost::asio::ip::tcp::socket& source, std::uint64_t bytes) = 0;

 protected:
  ~SocketPass() = default;
};

// The writer's SocketPass when it has one that can be used now.
inline SocketPass* socket_pass(BodyWriter& writer) {
  auto* pass = dynamic_cast<SocketPass*>(&writer);
  return pass && pass->passes_sockets() ? pass : nullptr;
}

}  // namespace server::http
