/*
 * Reports a broken HM_CHECK, then ends the process or returns to the caller, as kAbort decides.
 */
#include "common/check.hpp"

#include "common/logging.hpp"

#include <cstdio>
#include <cstdlib>

namespace common::check {

void failed(const char* condition, std::string_view message, const char* file, int line) {
  if constexpr (kAbort) {
    // A string_view need not end in a null; the precision bounds the read.
    std::fprintf(stderr, "%s:%d: check failed: %s: %.*s\n", file, line, condition, static_cast<int>(message.size()),
                 message.data());
    std::fflush(stderr);
    std::abort();
  } else {
    logging::get("common::check")->critical("[check] {}:{}: check failed: {}: {}", file, line, condition, message);
  }
}

}  // namespace common::check
