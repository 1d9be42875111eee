#pragma once

// The program's stop within a bound. A stop that hangs (a task holding the
// runtime's thread, a lock never given back) must not keep the program, and
// what it started, running after an exit was asked for: once the bound has
// passed, the log says what the stop still waited for, every process below
// the program is ended, and the program ends without waiting any longer.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace hollowmere_desktop::bounded_stop {

// One piece of the stop: what it is, in the log's words, and its end.
struct Awaited {
  std::string what;
  std::shared_future<void> ended;
};

// Waits for each piece until `deadline`; the names of those not ended by then.
std::vector<std::string> wait_until(const std::vector<Awaited>& pieces, std::chrono::steady_clock::time_point deadline);

// The stop did not end within `limit`: logs what it still waits for
// (`awaited`), ends every process below this one, flushes the log and ends the
// process with `code` by `end` (std::_Exit unless given), which runs no
// destructor of what may still be running.
[[noreturn]] void exit_anyway(const std::vector<std::string>& awaited, std::chrono::milliseconds limit, int code,
                              const std::function<void(int)>& end = {});

}  // namespace hollowmere_desktop::bounded_stop
