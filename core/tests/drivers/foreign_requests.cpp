// Sends HTTP requests to the local service as another account of this
// machine, with no token, cookie or Origin: what any user of a shared
// machine can do. Prints one line per request: its status code, or "error".
// Usage (as root): foreign_requests UID PORT "METHOD TARGET[ websocket]"...,
// where " websocket" asks for an upgrade as a browser's socket does.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::string status_of(unsigned short port, std::string request_line) {
  constexpr std::string_view kSocket = " websocket";
  std::string upgrade;
  if (request_line.ends_with(kSocket)) {
    request_line.resize(request_line.size() - kSocket.size());
    upgrade =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "error";
  struct timeval limit {
    10, 0
  };
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "error";
  }
  const std::string body = upgrade.empty() ? "hello" : "";
  const std::string request = request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                              (upgrade.empty() ? "Connection: close\r\n" : upgrade) + "\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return "error";
  }
  std::string head;
  char buffer[512];
  while (head.find("\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // "HTTP/1.1 401 Unauthorized"
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return "error";
  return head.substr(9, 3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const uid_t uid = static_cast<uid_t>(std::stoul(argv[1]));
  const auto port = static_cast<unsigned short>(std::stoul(argv[2]));
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  // The leak checker at exit traces this process, which a change of user
  // makes untraceable.
  ::prctl(PR_SET_DUMPABLE, 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 3; i < argc; ++i) std::printf("%s\n", status_of(port, argv[i]).c_str());
  return 0;
}
