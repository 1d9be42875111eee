#include "server/preview/assets.hpp"

#include <unistd.h>

namespace server::preview::assets {

std::string review_bridge_script_href() {
  return "/hm/preview/assets/review-bridge-0.7.25.js?v=" + std::to_string(::getpid());
}

}  // namespace server::preview::assets
