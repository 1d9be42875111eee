// The agents' own stores as a damaged home leaves them: FIFOs where Codex and
// OpenCode keep their databases. The program lists the other agents'
// sessions, every other route keeps answering, and clients that give up on
// listings leave nothing behind that a later writer to the FIFOs could trip.

#include "shell/support.hpp"

#include "common/auth/token.hpp"
#include "common/json.hpp"
#include "common/launch_sessions/listing.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace hm_desktop_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;

int connect_service() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = hm_test::ipv4_address("127.0.0.1", kServicePort);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string request_text(const std::string& method, const std::string& target, const std::string& token,
                         const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kServicePort) +
         "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool send_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One request on its own connection; the answer as far as it came within `limit`.
std::string ask(const std::string& method, const std::string& target, const std::string& token, const std::string& body,
                std::chrono::seconds limit) {
  const int fd = connect_service();
  if (fd < 0) return {};
  const timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  if (send_all(fd, request_text(method, target, token, body))) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A client that sends its listing and goes before any answer.
void abandon(const std::string& target, const std::string& token, const std::string& body) {
  const int fd = connect_service();
  if (fd < 0) return;
  send_all(fd, request_text("POST", target, token, body));
  ::close(fd);
}

// A writer comes to each FIFO for a moment, as a program that opens one
// would, and writes what is no database.
void write_to(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const std::string junk(4096, 'x');
  (void)!::write(fd, junk.data(), junk.size());
  ::usleep(200'000);
  ::close(fd);
}

TEST(DesktopOutsideStores, FifosAsTheAgentsDatabasesHoldNeitherTheListingNorAnyOtherRoute) {
  Session session;
  hm_test::write_file(session.data() / "settings.json", R"({"onboarded":true})");
  const fs::path home = session.root() / "home";
  const fs::path ws = fs::canonical(home) / "project";
  fs::create_directories(ws);
  // A Claude Code session of the workspace, as Claude Code leaves it.
  hm_test::write_file(
      home / ".claude/projects" / common::launch_sessions::dash_encoded_cwd(ws) / "c1a0de-session.jsonl",
      R"({"type":"ai-title","aiTitle":"Explain the parser"})"
      "\n");
  const fs::path codex_db = home / ".codex/state_5.sqlite";
  const fs::path opencode_db = home / ".local/share/opencode/opencode.db";
  for (const auto& fifo : {codex_db, opencode_db}) {
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  }

  Program program(program_path("hollowmere-desktop"), session.root() / "program.log");
  ASSERT_TRUE(program.wait_for("Web server listening on http://127.0.0.1:12358")) << program.log();
  const auto auth = common::auth::token::read_auth_file(session.data() / "auth.json");
  ASSERT_TRUE(auth.has_value());
  const std::string& token = auth->token;
  const std::string listing =
      Json{{"agent_ids", {"codex", "opencode", "claude"}}, {"workspace_paths", {ws.string()}}}.dump();

  for (int i = 0; i < 10; ++i) abandon("/hm/api/launch-sessions", token, listing);
  const auto answered = [&](const std::string& method, const std::string& target, const std::string& body,
                            std::chrono::seconds limit) {
    const std::string answer = ask(method, target, token, body, limit);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << method << " " << target << ": " << answer << "\n"
                                                    << program.log();
    return answer;
  };
  const std::string listed =
      answered("POST", "/hm/api/launch-sessions", listing, common::launch_sessions::kStoreListingLimit + 15s);
  EXPECT_NE(listed.find("\"c1a0de-session\""), std::string::npos) << listed;
  // Far more requests than the blocking pool has threads, each of which
  // reads files there.
  for (int i = 0; i < 3; ++i)
    for (const char* target : {"/hm/api/settings", "/hm/api/workspaces", "/hm/api/profiles", "/hm/api/agents"})
      answered("GET", target, "", 15s);

  for (int i = 0; i < 5; ++i)
    for (const auto& fifo : {codex_db, opencode_db}) write_to(fifo);
  for (int i = 0; i < 10; ++i) abandon("/hm/api/launch-sessions", token, listing);
  answered("POST", "/hm/api/launch-sessions", listing, common::launch_sessions::kStoreListingLimit + 15s);
  answered("GET", "/hm/api/settings", "", 15s);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.log();
  EXPECT_EQ(program.count("AddressSanitizer"), 0) << program.log();
}

}  // namespace
}  // namespace hm_desktop_test
