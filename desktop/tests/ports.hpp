/*
 * Probes and occupies TCP ports on the loopback address, with one helper building the address for
 * both. The holder binds and listens in its constructor and keeps the port until release or
 * destruction.
 */
#pragma once

// Whether something listens on 127.0.0.1:<port>, and a holder of a port
// standing in for another program that took it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace hm_desktop_test {

inline sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline bool port_open(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const bool open = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

class PortHolder {
 public:
  // Port 0 takes any free port.
  explicit PortHolder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets bind succeed while old connections on the port linger in TIME_WAIT; a live listener
    // still makes it fail.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(port);
    held_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0;
    socklen_t size = sizeof address;
    // For port 0 the system picks the number during bind, so it is read back here; port_ stays 0
    // if bind or listen failed.
    if (held_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return held_; }
  int port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call, such as the destructor's, close nothing; held_ and port_ keep their
    // values.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool held_ = false;
};

}  // namespace hm_desktop_test
