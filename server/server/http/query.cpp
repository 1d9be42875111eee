/*
 * Splits the raw query at each "&", form-decodes names and values, and keeps the pairs whose
 * decoded name the caller listed. An absent query gives an empty map.
 */
#include "server/http/query.hpp"

#include "common/percent.hpp"

#include <algorithm>

namespace server::http::query {

common::Error unreadable(std::string_view why) {
  return common::Error("Failed to deserialize query string: " + std::string(why));
}

common::Result<Values> read(const std::optional<std::string>& query, std::initializer_list<std::string_view> keys) {
  Values out;
  if (!query) return out;
  std::string_view rest(*query);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    // Split at the first "=" before decoding: "a=b=c" gives the value "b=c", an escaped "%3D"
    // never divides, and a bare "a" has an empty value.
    const auto eq = part.find('=');
    const std::string key = common::percent::form_text(part.substr(0, eq));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    std::string value = eq == std::string_view::npos ? std::string() : common::percent::form_text(part.substr(eq + 1));
    if (!out.emplace(key, std::move(value)).second) return common::failure(unreadable("duplicate field `" + key + "`"));
  }
  return out;
}

}  // namespace server::http::query
