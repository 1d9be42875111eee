// The proxy check on its own, apart from the other settings values: it is the
// one part of the settings code that calls libcurl, which the static hm-launch
// does without (launcher/CMakeLists.txt).
#include "common/config/values.hpp"

#include <curl/curl.h>

namespace common::config {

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

}  // namespace common::config
