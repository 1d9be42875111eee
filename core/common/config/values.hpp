#pragma once

#include "common/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The settings values a change of settings.json may only write in a form the
// service takes up: a value it would ignore on reading (a count of 1e+20, a
// proxy libcurl cannot parse) is refused with why, where it had been saved and
// the default kept in silence. Only values a change touches are checked, so a
// document written before these bounds still takes every other change.
namespace common::config {

// The bounds of the 429 retry counts that a change may write.
inline constexpr std::uint64_t kMaxRetry429Retries = 1'000'000;
inline constexpr std::uint64_t kMaxRetry429DelaySeconds = 86'400;

inline constexpr std::string_view kValueRefused = "invalid settings value: ";

// Whether libcurl takes the URL as a proxy: its error text, or none.
std::optional<std::string> proxy_url_error(std::string_view url);

// The checked values of one document, kept from before a change.
struct CheckedValues {
  std::array<std::optional<Json>, 3> values;
};
CheckedValues checked_values(const Json& document);

// The first checked value the change altered into one the service refuses:
// "api_bridge.retry_429.max_retries must be a whole number from 0 to 1000000,
// or null for no limit", ... ; none when every changed value is taken up.
// Changes throw it as kValueRefused and the text.
std::optional<std::string> changed_value_error(const CheckedValues& before, const Json& after);

}  // namespace common::config
