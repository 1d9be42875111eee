#pragma once

// A tunnel's status and its life data.

#include "hm_records/runtime.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

namespace common::tunnels::status {

// The states are the service's wire record's (hm_records::runtime::TunnelStatus,
// which writes them).
using Running = hm_records::runtime::TunnelStatus::Running;
using AwaitingApproval = hm_records::runtime::TunnelStatus::AwaitingApproval;
using Stopped = hm_records::runtime::TunnelStatus::Stopped;
using Failed = hm_records::runtime::TunnelStatus::Failed;
using TunnelStatus = hm_records::runtime::TunnelStatus::States;

// Aborts the task that runs a tunnel; callable from any thread.
using AbortHandle = std::function<void()>;
// Seconds since the Unix epoch, negative before it.
using WallClock = std::function<std::int64_t()>;
// The system clock.
std::int64_t system_unix_seconds();

class TunnelMeta {
 public:
  // Running, started now (0 before the epoch), with a stop action that
  // aborts the given task.
  explicit TunnelMeta(std::optional<AbortHandle> abort, const WallClock& clock = system_unix_seconds);

  std::uint64_t started_at() const { return started_at_; }
  // Whole seconds since the start; 0 when the clock reads earlier.
  std::uint64_t uptime_secs() const;
  TunnelStatus current_status() const;
  void set_status(TunnelStatus status);
  // Runs the stop action, if any, then marks the tunnel stopped ("killed").
  void kill();

 private:
  struct Cell {
    mutable std::shared_mutex lock;
    TunnelStatus status;
  };
  std::shared_ptr<Cell> status_;
  std::uint64_t started_at_;
  WallClock clock_;
  std::optional<AbortHandle> stop_;
};

}  // namespace common::tunnels::status
