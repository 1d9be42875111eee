// Runs one migration over a data directory, then prints "done". The
// migration's own log lines go to standard output before it.
// Usage: migrate DATA_DIR
#include "common/logging.hpp"
#include "common/migration.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    common::migration::run_at(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "migrate: %s\n", e.what());
    return 1;
  }
  common::logging::get("common::migration")->flush();
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
