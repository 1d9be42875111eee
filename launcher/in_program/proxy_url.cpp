// The static hm-launch has no libcurl (see launcher/CMakeLists.txt), whose
// URL parser the settings' proxy check is. A settings write checks only the
// values it changes, and hm-launch changes no proxy address, so this never
// refuses a write of its own; an address that did reach it is refused rather
// than written unchecked.
#include "common/config/values.hpp"

namespace common::config {

std::optional<std::string> proxy_url_error(std::string_view) {
  return std::string("hm-launch does not change the proxy; set it in Hollowmere's settings");
}

}  // namespace common::config
