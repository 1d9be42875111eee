#pragma once

// What every install takes from its caller: a progress callback for one text
// at a time and a cancel check that is polled, never signalled. Both are
// called only on the installing task.

#include "common/error.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace common::install_callbacks {

using Progress = std::function<void(std::string)>;
using CancelCheck = std::function<bool()>;

// How often a running step (a download, an npm run) asks the cancel check.
inline constexpr std::chrono::milliseconds kPollPeriod{200};

// The end of an install whose cancel check said stop.
class Cancelled : public Error {
 public:
  Cancelled() : Error("install cancelled") {}
};

inline void ignore_progress(std::string) {}
inline bool never_cancel() { return false; }

}  // namespace common::install_callbacks
