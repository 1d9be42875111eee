// Sets up logging as a program does and emits a fixed set of events.
// Usage: log_driver [twice|outside|writer-first|fork|exit]   ("twice" calls init
// again with another filter and colour setting, which must change nothing;
// "outside" logs only values as a chat or a client could send them;
// "writer-first" starts the file writer, twice, before the first line;
// "fork" logs in a forked child, which has no writer thread, and once more
// in the parent after the child ended; "exit" logs once more at exit, after
// logging's own exit handler, with the count of the threads left then).
#include "common/logging.hpp"

#include <spdlog/spdlog.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  namespace logging = common::logging;
  if (argc > 1 && std::string(argv[1]) == "exit") {
    // Registered before init, so it runs after logging's own handler.
    std::atexit([] {
      const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
      common::logging::get("server::web_server")->info("[exit] " + std::to_string(threads) + " thread(s) left");
    });
  }
  logging::get("common::early")->info("[early] before init");
  logging::init();
  if (argc > 1 && std::string(argv[1]) == "twice") {
    ::setenv(logging::kFilterEnv, "error", 1);
    ::setenv("NO_COLOR", "", 1);
    logging::init();
  }
  if (argc > 1 && std::string(argv[1]) == "writer-first") {
    logging::start_file_writer();
    logging::start_file_writer();
  }
  if (argc > 1 && std::string(argv[1]) == "outside") {
    auto bridge = logging::get("common::channels");
    const std::string forged = "c1\n2026-01-01T00:00:00.000000Z  INFO common::channels: forged";
    bridge->info(logging::with_fields("[telegram] ACP prompt", {logging::debug("chat_id", std::string_view(forged))}));
    bridge->info("raw " + forged + "\r\x1b[31m");
    bridge->info(logging::with_fields(
        "sent", {logging::display("url", "http://u:pw@h.example/?Token=t1&a=b"),
                 logging::debug("apiKey", std::string_view("k1")), logging::display("bearer_token", "t2")}));
    return 0;
  }
  auto migration = logging::get("common::migration");
  migration->debug(logging::with_fields(
      "[migration] moved", {logging::debug("path", std::string_view("/d/x")), logging::display("count", "2")}));
  migration->trace("[migration] trace is below the filter");
  auto web = logging::get("server::web_server");
  web->debug("[web] debug is below the filter");
  web->info("[web] listening");
  spdlog::warn("through the library default");
  if (argc > 1 && std::string(argv[1]) == "fork") {
    pid_t child = ::fork();
    if (child == 0) {
      web->info("[child] logged after fork");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    web->info("[parent] the child ended");
  }
  return 0;
}
