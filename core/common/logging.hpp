#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::logging {

// The environment variable read by init(), and its fallback.
inline constexpr const char* kFilterEnv = "HOLLOWMERE_LOG";
inline constexpr std::string_view kDefaultFilter = "info,common=debug";
// Lines beyond this many waiting for the file writer are dropped.
inline constexpr std::size_t kFileQueueCapacity = 128000;

using Level = spdlog::level::level_enum;

// Comma-separated directives: a bare level ("info") for every target, or
// "target=level" for that module path and everything below it; the longest
// matching target wins. Levels: trace, debug, info, warn, error, off (any
// case). Without a bare level, targets no directive names log nothing.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter defaults();
  Level level_for(std::string_view target) const;

 private:
  Level base_ = Level::off;
  std::vector<std::pair<std::string, Level>> targets_;
};

// Whether log lines also go to standard output. A program whose standard
// output is its result (hm-launch prints a plan there) logs to the file only.
enum class Console { Stdout, None };

// Installs the process-wide pipeline: the filter from HOLLOWMERE_LOG, standard
// output (colour unless NO_COLOR is non-empty) and the daily file
// logs/runtime/hollowmere.log.<UTC date> in the data directory, written by a
// background thread. Never fails; without a usable log folder only standard
// output remains. A second call keeps the first set-up.
void init(Console console = Console::Stdout);

// The logger of a target (the emitting module's path, e.g.
// "common::migration"), created on demand. Before init() it writes to
// standard output under the default filter.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Waits until the file writer has written what was queued before the call.
void flush();

// Starts the file writer's thread now instead of with the first line: in a
// program whose other threads load libraries meanwhile (GTK opening the
// display), making a thread waits for each load to end, and the first line
// would wait with it while holding the file output's lock.
void start_file_writer();

// A named value after the message: "message name=value ...". display() shows
// the text as it is, debug() in its quoted form.
struct Field {
  std::string name;
  std::string value;
};
Field display(std::string name, std::string value);
Field debug(std::string name, std::string_view value);
Field debug(std::string name, const std::filesystem::path& value);
std::string with_fields(std::string_view message, std::initializer_list<Field> fields);
// The same fields added to a line being built.
void append_fields(std::string& line, std::initializer_list<Field> fields);
// One field as display() shows it, added to a line being built without a
// copy of its value: for a line logged on every request.
void append_field(std::string& line, std::string_view name, std::string_view value);

}  // namespace common::logging
