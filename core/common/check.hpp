#pragma once

// HM_CHECK states an invariant of our own code (never a check of outside
// input). A broken one aborts at once in debug and sanitizer builds, naming
// the place; release builds log it at critical level and go on.

#include <string_view>

namespace common::check {

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAbort = true;
#else
inline constexpr bool kAbort = false;
#endif

[[gnu::cold]] void failed(const char* condition, std::string_view message, const char* file, int line);

}  // namespace common::check

#define HM_CHECK(condition, message)                                      \
  do {                                                                    \
    if (!(condition)) [[unlikely]]                                        \
      ::common::check::failed(#condition, (message), __FILE__, __LINE__); \
  } while (false)
