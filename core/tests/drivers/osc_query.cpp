// Asks its terminal for a colour, as a program that adapts to the theme does,
// and prints the answer with ESC as "\e" and BEL as "\a", or "none".
// Usage: osc_query 10|11 st|bel
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  termios saved{};
  if (::tcgetattr(0, &saved) != 0) return 3;
  termios raw = saved;
  ::cfmakeraw(&raw);
  ::tcsetattr(0, TCSANOW, &raw);
  std::string query = std::string("\x1b]") + argv[1] + ";?" + (std::string(argv[2]) == "bel" ? "\x07" : "\x1b\\");
  if (::write(1, query.data(), query.size()) != static_cast<ssize_t>(query.size())) return 4;
  std::string reply;
  pollfd in{0, POLLIN, 0};
  while (::poll(&in, 1, 1500) > 0) {
    char buf[256];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\x1b\\") == 0) break;
  }
  ::tcsetattr(0, TCSANOW, &saved);
  std::string shown;
  for (char c : reply) shown += c == '\x1b' ? std::string("\\e") : c == '\x07' ? std::string("\\a") : std::string(1, c);
  std::printf("\r\nreply:%s:end\r\n", reply.empty() ? "none" : shown.c_str());
  return 0;
}
