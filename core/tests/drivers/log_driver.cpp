// Sets up logging as a program does and emits a fixed set of events.
// Usage: log_driver [twice]   ("twice" calls init again with another filter
// and colour setting, which must change nothing).
#include "common/logging.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  namespace logging = common::logging;
  logging::get("common::early")->info("[early] before init");
  logging::init();
  if (argc > 1 && std::string(argv[1]) == "twice") {
    ::setenv(logging::kFilterEnv, "error", 1);
    ::setenv("NO_COLOR", "", 1);
    logging::init();
  }
  auto migration = logging::get("common::migration");
  migration->debug(logging::with_fields(
      "[migration] moved", {logging::debug("path", std::string_view("/d/x")), logging::display("count", "2")}));
  migration->trace("[migration] trace is below the filter");
  auto web = logging::get("server::web_server");
  web->debug("[web] debug is below the filter");
  web->info("[web] listening");
  spdlog::warn("through the library default");
  return 0;
}
