#pragma once

// Where a bridged call's answer passes the bridge, the start and the end of
// the provider's bytes are kept for the usage log, whose writer reads the
// token counts from them later, in the provider's own usage fields: nothing
// is parsed on the way to the client. The entry goes to the log when the
// tap goes, whatever ended the answer.

#include "server/usage/log.hpp"
#include "server/web_server/api_bridge/protocol.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server::web_server::api_bridge {

// The counts an answer of `protocol` holds: one JSON body, or an event
// stream (its "data:" lines), later counts taking the place of earlier ones.
usage::Tokens usage_in_answer(BridgeProtocol protocol, std::string_view bytes, bool stream);

// The agent a route scope names ("claude" of "claude-anthropic").
std::optional<std::string> agent_of_scope(const std::optional<std::string>& scope);

class UsageTap {
 public:
  // A passed-through answer keeps this much of its start and of its end.
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  UsageTap(std::shared_ptr<usage::UsageLog> log, usage::UsageEntry entry, BridgeProtocol upstream);
  UsageTap(UsageTap&& other) noexcept;
  UsageTap& operator=(UsageTap&&) = delete;
  UsageTap(const UsageTap&) = delete;
  ~UsageTap();

  // Bytes of the provider's answer, in its order.
  void see_bytes(std::string_view bytes);
  // A streamed call the provider answered with one whole body.
  void answered_whole() { whole_ = true; }

  usage::UsageEntry& entry() { return entry_; }

 private:
  std::shared_ptr<usage::UsageLog> log_;
  usage::UsageEntry entry_;
  BridgeProtocol upstream_;
  std::string head_;
  std::string tail_;  // what came after `head_`, its last kKeptBytes at least
  bool bytes_ = false;
  bool whole_ = false;
};

}  // namespace server::web_server::api_bridge
