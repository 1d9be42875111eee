#pragma once

// The last stage of a chat message: its chosen value applied in order (the
// route's agent recorded, its session's thread made or attached, its launch
// host switched to, its mode's text said, the message recorded) and handed
// to the conversation; and how the chat socket reaches the rest of the
// service without waiting: inputs through the channel manager's queue, and
// one chat event as one text frame.

#include "common/channels/types.hpp"
#include "common/result.hpp"
#include "server/api_types/chat_event.hpp"
#include "server/chat/selection.hpp"
#include "server/chat/system_texts.hpp"
#include "server/http/websocket.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace server::web_server::ws_chat {

using common::channels::types::ChannelInput;
using common::routing::RouteKey;

// False only when the write itself failed; an event that cannot be written
// as JSON is logged ("ws_chat serialize failed") and skipped.
boost::asio::awaitable<bool> send_event(http::WebSocket& socket, const api_types::ChatEvent& event);
// As send_event, for a frame already written (or that failed to be).
boost::asio::awaitable<bool> send_frame(http::WebSocket& socket, const common::Result<std::string>& frame);

// Nothing of the message reaches the conversation when its session could not
// be set up: it must not reach a thread it was not meant for.
boost::asio::awaitable<void> deliver_message(const AppState& state, const SystemTexts& texts, MessageSelection chosen);
boost::asio::awaitable<void> apply_web_launch_selection(const AppState& state, const SystemTexts& texts,
                                                        const RouteKey& route, const selected::Launch& launch);
boost::asio::awaitable<void> remember_web_user_message(const AppState& state, const RouteKey& route,
                                                       const ChannelInput& input, bool deferred);
void enqueue_channel_input(const AppState& state, ChannelInput input);

// Routes of other channel kinds always count as listening: a chat platform
// never says it has gone.
bool route_still_listening(const RouteKey& route, bool has_connections);

}  // namespace server::web_server::ws_chat
