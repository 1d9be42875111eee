#pragma once

// What a test connection on a browser-chat route has been sent, collected as
// the test asks for it.

#include "common/channels/transport_websocket.hpp"
#include "common/channels/types.hpp"
#include "common/sync.hpp"

#include <optional>
#include <variant>
#include <vector>

namespace hm_test {

class RouteOutputs {
 protected:
  // The sender to register as the connection; the outputs it gets are read
  // from here.
  common::sync::Sender<common::channels::transport_websocket::SharedOutput> watch_route() {
    auto [tx, rx] = common::sync::channel<common::channels::transport_websocket::SharedOutput>();
    outputs.emplace(std::move(rx));
    return std::move(tx);
  }
  // Everything the route got so far.
  const std::vector<common::channels::types::ChannelOutput>& got() {
    for (auto& o : outputs->take_ready(1000)) seen.push_back(*o);
    return seen;
  }
  template <class T>
  std::vector<T> got_of() {
    std::vector<T> found;
    for (const auto& o : got())
      if (const auto* t = std::get_if<T>(&o)) found.push_back(*t);
    return found;
  }

  std::optional<common::sync::Receiver<common::channels::transport_websocket::SharedOutput>> outputs;
  std::vector<common::channels::types::ChannelOutput> seen;
};

}  // namespace hm_test
