/*
 * Turns a text and its route into one SystemText output for the channel manager; the free function
 * does so through a temporary sender.
 */
#include "server/chat/system_texts.hpp"

#include "common/channels/manager.hpp"

namespace server::web_server::ws_chat {

void SystemTexts::send(std::string text) const {
  if (!state_->channels) return;
  // The route is copied, not moved, so one sender can send repeatedly.
  state_->channels->send_output(common::channels::types::output::SystemText{route_, std::move(text), std::nullopt});
}

std::string failure_text(const common::Error& error) { return "❌ " + std::string(error.what()); }

void send_web_system_text(const AppState& state, const common::routing::RouteKey& route, std::string text) {
  SystemTexts(state, route).send(std::move(text));
}

}  // namespace server::web_server::ws_chat
