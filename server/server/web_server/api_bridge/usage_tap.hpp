#pragma once

// Where a bridged call's answer passes the bridge, the provider's token
// counts are taken for the usage log: from the universal events the
// translation decodes anyway, or, for an answer passed through unread, from
// the start and the end of its bytes, read later by the log's writer. The
// entry goes to the log when the tap goes, whatever ended the answer.

#include "hm_ai_api_bridge/stream.hpp"
#include "server/usage/log.hpp"
#include "server/web_server/api_bridge/protocol.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // The usage the stop events carry; later counts take the place of earlier ones.
  void see(const std::vector<hm_ai_api_bridge::stream::UniversalEvent>& events);
  // Bytes of an answer passed through unread.
  void see_bytes(std::string_view bytes);

  usage::UsageEntry& entry() { return entry_; }

 private:
  std::shared_ptr<usage::UsageLog> log_;
  usage::UsageEntry entry_;
  BridgeProtocol upstream_;
  bool seen_ = false;
  std::string head_;
  std::string tail_;  // what came after `head_`, its last kKeptBytes at least
  bool bytes_ = false;
};

}  // namespace server::web_server::api_bridge
