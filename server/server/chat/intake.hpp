#pragma once

// What a chat socket does with a user message and with a request to resume
// an agent's own session: bind the route to the right thread, agent, profile
// and mode, then record the message and hand it to the conversation.

#include "server/chat/connection.hpp"
#include "server/chat/input.hpp"

#include <boost/asio/awaitable.hpp>

namespace server::web_server::ws_chat {

// The one way of a user message: chosen whole (selection), then applied in
// order and handed to the conversation (delivery).
boost::asio::awaitable<void> handle_message(ChatConnection& connection, input::frame::Message message);
boost::asio::awaitable<void> handle_resume_session(ChatConnection& connection, input::frame::ResumeSession resume);

// Ends the connection's direct resume task when it still runs, with its
// route's thread and browser-chat state, which the task was setting up.
boost::asio::awaitable<void> abort_direct_resume_task(const AppState& state, const RouteKey& route,
                                                      DirectResumeSlot& slot);

// The task started for a resume that no route runs yet; reports only through
// system texts and the connection's queue.
boost::asio::awaitable<void> apply_web_session_resume_now(SharedAppState state, RouteKey route,
                                                          input::frame::ResumeSession resume, ReplaySink replay);

}  // namespace server::web_server::ws_chat
