#include "common/clock.hpp"

#include <atomic>
#include <limits>

namespace common {

namespace {
// A manual time, in ticks of Clock::duration; kSteady while there is none.
constexpr Clock::rep kSteady = std::numeric_limits<Clock::rep>::min();
std::atomic<Clock::rep> manual_ticks{kSteady};
}  // namespace

Clock::time_point Clock::now() noexcept {
  const Clock::rep manual = manual_ticks.load(std::memory_order_acquire);
  if (manual != kSteady) return time_point(duration(manual));
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

void clock_detail::set_manual_time(std::optional<Clock::time_point> manual) noexcept {
  manual_ticks.store(manual ? manual->time_since_epoch().count() : kSteady, std::memory_order_release);
}

}  // namespace common
