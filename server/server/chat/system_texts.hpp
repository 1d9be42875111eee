#pragma once

// Where a chat stage's system texts for a route go: the channel manager's
// outputs, so that every connection of the route sees them. A stage is handed
// one and sends through it alone, so that no stage calls another to speak.

#include "common/error.hpp"
#include "common/routing.hpp"
#include "server/web_server/app_state.hpp"

#include <string>

namespace server::web_server::ws_chat {

class SystemTexts {
 public:
  // The state outlives every stage that is handed one: the connection and its
  // direct resume task each hold it.
  SystemTexts(const AppState& state, common::routing::RouteKey route) : state_(&state), route_(std::move(route)) {}
  // Dropped without notice once the service is shutting down.
  void send(std::string text) const;

 private:
  const AppState* state_;
  common::routing::RouteKey route_;
};

// "❌ " and the error's text.
std::string failure_text(const common::Error& error);

void send_web_system_text(const AppState& state, const common::routing::RouteKey& route, std::string text);

}  // namespace server::web_server::ws_chat
