/*
 * Removes raw events in place when the two formats differ; the other events keep their order, and
 * equal formats change nothing.
 */
#include "hm_ai_api_bridge/translator.hpp"

namespace hm_ai_api_bridge::translator {

void keep_for_client(std::vector<stream::UniversalEvent>& events, universal::model::WireFormat upstream,
                     universal::model::WireFormat client) {
  // A client of the upstream's own format can read its raw events, so the list stays whole.
  if (upstream == client) return;
  std::erase_if(events, [](const stream::UniversalEvent& e) { return e.get<stream::event::Raw>() != nullptr; });
}

}  // namespace hm_ai_api_bridge::translator
