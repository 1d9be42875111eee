/*
 * Runs a node process as a WebSocket client and talks to it over two pipes. Commands go to its
 * standard input as JSON lines, and events come back on its standard output and collect in buffer_
 * until next() takes one off the front. next_message() filters what next() returns, and send()
 * goes through command(). Failures to start are recorded as test failures rather than thrown, so a
 * peer object can exist with no child behind it.
 */
#include "ws_peer.hpp"

#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

extern char** environ;

namespace hm_test {

bool WsPeer::available() { return find_on_path("node").has_value(); }

WsPeer::WsPeer(std::uint16_t port, const std::string& target, const std::optional<std::string>& origin) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  const std::string node = find_on_path("node").value_or("node").string();
  std::vector<std::string> args = {node, source_path("server/tests/server/streams/ws_peer.mjs").string(),
                                   source_path("tests/peers").string(),
                                   "ws://127.0.0.1:" + std::to_string(port) + target};
  if (origin) args.push_back(*origin);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the copies without close-on-exec, so the child keeps descriptors 0 and 1 although
  // both pipes are O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // The service runs in this process: a socket it accepted must not live on
  // in the client of another.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // argv points into the strings of args, so args must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start node";
    pid_ = -1;
  }
  // The child's pipe ends are closed here too: while this process held the write end, read() would
  // never report end of file after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

WsPeer::~WsPeer() {
  if (in_ >= 0) ::close(in_);
  // The guard matters: kill() with -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

common::Json WsPeer::next(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // For example, {"event":"message","length":5} puts nl at 30, so 37 bytes must be buffered
    // before "hello" is taken. Until then nothing is erased, and the line is parsed again after
    // the next read. Counting bytes lets the text hold line ends itself.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      common::Json event = common::Json::parse(std::string_view(buffer_).substr(0, nl));
      // A message's text follows its line, `length` bytes and a line end.
      if (const auto length = event.find("length"); length != event.end() && event.value("event", "") == "message") {
        const auto size = length->get<std::size_t>();
        if (buffer_.size() >= nl + 1 + size + 1) {
          std::string data = buffer_.substr(nl + 1, size);
          buffer_.erase(0, nl + 1 + size + 1);
          event.erase("length");
          event["data"] = std::move(data);
          return event;
        }
      } else {
        buffer_.erase(0, nl + 1);
        return event;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return common::Json{{"event", "timeout"}};
    pollfd fd{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return common::Json{{"event", "ended"}};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string WsPeer::next_message() {
  for (;;) {
    common::Json event = next();
    const std::string kind = event.value("event", "");
    if (kind == "message") return event.value("data", "");
    if (kind == "pong" || kind == "open") continue;
    // Timeouts and a closed connection land here, so the loop cannot spin on them.
    ADD_FAILURE() << "expected a message, got " << event.dump();
    return {};
  }
}

void WsPeer::command(const common::Json& command) {
  const std::string line = command.dump() + "\n";
  std::size_t done = 0;
  // A pipe may take only part of a long line, so writing resumes at done.
  while (done < line.size()) {
    const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void WsPeer::send(const std::string& data, bool binary) {
  command({{"op", "send"}, {"data", data}, {"binary", binary}});
}

}  // namespace hm_test
