#include "common/tunnels/status.hpp"
#include "common/time.hpp"

#include <chrono>
#include <mutex>

namespace common::tunnels::status {

namespace {

std::uint64_t clamp_unix(std::int64_t seconds) { return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds); }

}  // namespace

std::int64_t system_unix_seconds() { return static_cast<std::int64_t>(common::time::unix_seconds_now()); }

TunnelMeta::TunnelMeta(std::optional<AbortHandle> abort, const WallClock& clock)
    : status_(std::make_shared<Cell>()), started_at_(clamp_unix(clock())), clock_(clock), stop_(std::move(abort)) {}

std::uint64_t TunnelMeta::uptime_secs() const {
  const std::uint64_t now = clamp_unix(clock_());
  return now > started_at_ ? now - started_at_ : 0;
}

TunnelStatus TunnelMeta::current_status() const {
  std::shared_lock lock(status_->lock);
  return status_->status;
}

void TunnelMeta::set_status(TunnelStatus status) {
  std::unique_lock lock(status_->lock);
  status_->status = std::move(status);
}

void TunnelMeta::kill() {
  if (stop_ && *stop_) (*stop_)();
  set_status(Stopped{"killed"});
}

}  // namespace common::tunnels::status
