#pragma once

// A started turn's queue as the caller's answer: server-sent events in the
// caller's wire format as the turn goes, or one whole answer once it ended.
// Either way the answer holds the turn's cancel handle: a caller who leaves
// cancels the turn.

#include "server/http/request.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/api_bridge/local_agent/turn.hpp"

#include <boost/asio/awaitable.hpp>

namespace server::web_server::api_bridge::local_agent {

http::Reply stream_response_from(StartedTurn turn, BridgeProtocol protocol);
boost::asio::awaitable<http::Reply> completion_response_from(StartedTurn turn, BridgeProtocol protocol);

// The SSE text of one batch of events in the wire format; throws the
// translator's error.
std::string encode_sse(std::vector<UniversalEvent> events, BridgeProtocol protocol,
                       hm_ai_api_bridge::stream::EncodeState& state);

}  // namespace server::web_server::api_bridge::local_agent
