#pragma once

#include "common/logging.hpp"

#include <spdlog/logger.h>

#include <string_view>

namespace common::logging {

// The logger of `Target` looked up once for the process, for the lines of a hot
// path: get() takes a lock that costs more than a line the filter drops.
// Loggers live as long as the process and init() sets their levels in place.
template <const std::string_view& Target>
spdlog::logger& hot() {
  static spdlog::logger* const logger = get(Target).get();
  return *logger;
}

}  // namespace common::logging
