#pragma once

// A chat socket client on the npm `ws` peer: its frames as JSON.

#include "common/json.hpp"
#include "server/streams/ws_peer.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hm_test {

// The next frame as JSON, skipping the open event; any other event (close,
// timeout) as the peer gave it.
inline common::Json chat_frame(WsPeer& peer) {
  for (;;) {
    common::Json event = peer.next();
    if (event["event"] == "open") continue;
    if (event["event"] != "message") return event;
    return common::Json::parse(event["data"].get<std::string>());
  }
}

// Frames up to and with the first that `last` accepts (or a non-frame
// event, which ends the list too).
inline std::vector<common::Json> chat_frames_until(WsPeer& peer, const std::function<bool(const common::Json&)>& last) {
  std::vector<common::Json> frames;
  for (;;) {
    frames.push_back(chat_frame(peer));
    if (frames.back().contains("event") || last(frames.back())) return frames;
  }
}

// Frames until one of `kind`; the ones before it are dropped.
inline common::Json chat_frame_of_kind(WsPeer& peer, std::string_view kind) {
  return chat_frames_until(peer, [&](const common::Json& f) { return f.value("kind", "") == kind; }).back();
}

}  // namespace hm_test
