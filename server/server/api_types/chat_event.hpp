#pragma once

// The chat socket's output frame, as the records library defines it, and the
// service's own quick writer of the frame that streams most.

#include "common/json.hpp"
#include "common/result.hpp"
#include "hm_records/chat_event.hpp"
#include "server/api_types.hpp"

#include <string>

namespace server::api_types {

namespace chat_event = hm_records::chat_event;
using chat_event::chat_frame;
using chat_event::ChatEvent;
using chat_event::write_record;

// chat_frame of an AcpNotification holding `payload`, written without the
// event's copy of it: a streamed output's notification goes to every socket
// of its route.
common::Result<std::string> acp_notification_frame(const Json& payload);

}  // namespace server::api_types
