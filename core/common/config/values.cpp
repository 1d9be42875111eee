#include "common/config/values.hpp"

#include "common/unicode.hpp"

#include <curl/curl.h>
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

std::optional<std::string> proxy_url_error(std::string_view url) {
  CURLU* handle = curl_url();
  if (!handle) return std::string("out of memory");
  std::string text(url);
  // libcurl's URL parser knows no socks scheme; the scheme is checked below.
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::optional<std::string> error;
  if (rc != CURLUE_OK) {
    error = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      std::string_view s(scheme);
      if (s != "http" && s != "https" && s != "socks4" && s != "socks4a" && s != "socks5" && s != "socks5h")
        error = "unsupported proxy scheme '" + std::string(s) + "'";
      curl_free(scheme);
    }
  }
  curl_url_cleanup(handle);
  return error;
}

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
