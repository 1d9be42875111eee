#pragma once

// The npm `ws` client (tests/peers) as a second process: commands in, events
// out, one JSON object a line (ws_peer.mjs).

#include "common/json.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace hm_test {

class WsPeer {
 public:
  // ws://127.0.0.1:<port><target>; `origin` sent as the Origin header.
  WsPeer(std::uint16_t port, const std::string& target, const std::optional<std::string>& origin = std::nullopt);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // Whether node is installed (the tests skip without it).
  static bool available();

  // The next event; {"event":"timeout"} when none came within the limit, a
  // guard against a hung build rather than a figure the tests rely on.
  common::Json next(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The next event that is a message; its "data".
  std::string next_message();
  void command(const common::Json& command);
  void send(const std::string& data, bool binary = false);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace hm_test
