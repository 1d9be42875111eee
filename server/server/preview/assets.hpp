#pragma once

// The preview pages' own scripts.

#include <string>

namespace server::preview::assets {

// "/hm/preview/assets/review-bridge-0.7.25.js?v=<process id>": the process id
// makes each run of the service a new address, so no browser keeps an older
// run's script.
std::string review_bridge_script_href();

}  // namespace server::preview::assets
