#pragma once

// The first run: whether it is due, the gate that holds the local service
// back until it ends, and what ends it.

#include "common/json.hpp"
#include "common/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>

namespace hollowmere_desktop::onboarding {

// settings.json as a JSON value; {} when it cannot be read or parsed.
common::Json read_settings_value();
// Due unless the top-level "onboarded" is the boolean true.
bool due(const common::Json& settings);

// One pending wake-up at most: a signal given while nobody waits is kept for
// the next wait, so a signal that comes before the wait begins is not lost.
class Gate {
 public:
  void signal();
  // Returns once a signal is (or was) given, consuming it. Honours cancellation.
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::uint64_t signals_ = 0;
  common::sync::Watch<std::uint64_t> ticks_{0};
};

}  // namespace hollowmere_desktop::onboarding
