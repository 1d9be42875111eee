#include "common/config/values.hpp"

#include "common/unicode.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace common::config {

namespace {

struct Checked {
  std::initializer_list<std::string_view> path;
  // The refusal of a value, or none.
  std::optional<std::string> (*error)(const Json& value);
};

const Json* at(const Json& document, std::initializer_list<std::string_view> keys) {
  const Json* here = &document;
  for (std::string_view key : keys) {
    if (!here->is_object()) return nullptr;
    auto it = here->find(key);
    if (it == here->end()) return nullptr;
    here = &*it;
  }
  return here;
}

bool whole_in(const Json& value, std::uint64_t least, std::uint64_t most) {
  std::uint64_t n = 0;
  if (value.is_number_unsigned()) n = value.get<std::uint64_t>();
  else if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(value.get<std::int64_t>());
  else return false;
  return n >= least && n <= most;
}

std::optional<std::string> retries_error(const Json& value) {
  if (value.is_null() || whole_in(value, 0, kMaxRetry429Retries)) return std::nullopt;
  return fmt::format("api_bridge.retry_429.max_retries must be a whole number from 0 to {}, or null for no limit",
                     kMaxRetry429Retries);
}

std::optional<std::string> delay_error(const Json& value) {
  if (whole_in(value, 1, kMaxRetry429DelaySeconds)) return std::nullopt;
  return fmt::format("api_bridge.retry_429.delay_seconds must be a whole number from 1 to {}",
                     kMaxRetry429DelaySeconds);
}

std::optional<std::string> http_proxy_error(const Json& value) {
  if (!value.is_string()) return std::string("proxy.http_proxy must be text");
  std::string_view url = unicode::trim(value.get_ref<const std::string&>());
  if (url.empty()) return std::nullopt;
  if (auto error = proxy_url_error(url)) return "proxy.http_proxy is not a proxy URL: " + *error;
  return std::nullopt;
}

const std::array<Checked, 3> kChecked{{
    {{"api_bridge", "retry_429", "max_retries"}, retries_error},
    {{"api_bridge", "retry_429", "delay_seconds"}, delay_error},
    {{"proxy", "http_proxy"}, http_proxy_error},
}};

}  // namespace

CheckedValues checked_values(const Json& document) {
  CheckedValues out;
  for (std::size_t i = 0; i < kChecked.size(); ++i)
    if (const Json* value = at(document, kChecked[i].path)) out.values[i] = *value;
  return out;
}

std::optional<std::string> changed_value_error(const CheckedValues& before, const Json& after) {
  for (std::size_t i = 0; i < kChecked.size(); ++i) {
    const Json* value = at(after, kChecked[i].path);
    if (value == nullptr) continue;
    if (before.values[i] && *before.values[i] == *value) continue;
    if (auto error = kChecked[i].error(*value)) return error;
  }
  return std::nullopt;
}

}  // namespace common::config
