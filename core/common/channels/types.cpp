/*
 * Picks the prompt text of a callback and reads the route out of any output.
 */
#include "common/channels/types.hpp"

namespace common::channels::types {

std::string callback_prompt_text(const input::Callback& callback) {
  if (!callback.envelope.text.empty()) return callback.envelope.text;
  return callback.data.value_or(std::string());
}

const RouteKey& route_of(const ChannelOutput& output) {
  // The reference points into `output`.
  return std::visit([](const auto& o) -> const RouteKey& { return o.route; }, output);
}

}  // namespace common::channels::types
