/*
 * Waits for the pieces of a stop against one shared deadline and, for a stop that overran, logs
 * the names still awaited and ends the process.
 */
#include "hollowmere_desktop/bounded_stop.hpp"

#include "common/logging.hpp"
#include "common/process/registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>

namespace hollowmere_desktop::bounded_stop {

std::vector<std::string> wait_until(const std::vector<Awaited>& pieces,
                                    std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> left;
  // The deadline is absolute, so the waits do not add up: once it has passed, each remaining piece
  // is merely checked.
  for (const auto& piece : pieces)
    if (piece.ended.wait_until(deadline) != std::future_status::ready) left.push_back(piece.what);
  return left;
}

void exit_anyway(const std::vector<std::string>& awaited, std::chrono::milliseconds limit, int code,
                 const std::function<void(int)>& end) {
  common::logging::get("hollowmere_desktop")
      ->warn("[Hollowmere] the stop did not end within {} ms; still waiting for {}; ending its children and exiting",
             limit.count(), fmt::join(awaited, ", "));
  common::process::registry::kill_everything_below();
  common::logging::flush();
  if (end) end(code);
  // Also reached when a given `end` returns, which keeps the promise of [[noreturn]].
  std::_Exit(code);
}

}  // namespace hollowmere_desktop::bounded_stop
