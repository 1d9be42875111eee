#pragma once

// Pending handovers: an agent leaves what is needed to continue its session
// under a short code, and a chat redeems the code once within two minutes.
// Failed pickups are limited across all codes, so that four characters
// cannot be guessed by trying.

#include "common/clock.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace common::workspace::handover {

// Upper-case letters without I and O, digits without 0 and 1: nothing a
// user can misread.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kCodeLength = 4;
inline constexpr std::chrono::seconds kTimeToLive{120};
inline constexpr std::chrono::seconds kFailureWindow{60};
inline constexpr std::size_t kMaxFailures = 10;

// Stored and handed out unchanged.
struct HandoverPayload {
  std::string agent_id;
  std::string session_id;
  std::string cwd;
  std::optional<std::string> profile_id;

  bool operator==(const HandoverPayload&) const = default;
};

// kCodeLength characters of kCodeAlphabet from the system's random source.
std::string generate_code();

// Owned by one task; times are common::Clock's.
class HandoverState {
 public:
  // A code no pending handover holds, valid for kTimeToLive.
  std::string store(HandoverPayload payload);
  // The payload once; none for a code unknown, expired or used, and for
  // every pickup while kMaxFailures failures lie within kFailureWindow (a
  // refused pickup is not a failure and leaves the code valid).
  std::optional<HandoverPayload> consume(std::string_view code);

  std::size_t pending() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    HandoverPayload payload;
    Clock::time_point expires;
  };
  void drop_expired(Clock::time_point now);

  std::unordered_map<std::string, Entry> entries_;
  std::deque<Clock::time_point> failures_;
};

namespace commands {
struct Store {
  HandoverPayload payload;
  sync::ReplySender<std::string> reply;
};
struct Consume {
  std::string code;
  sync::ReplySender<std::optional<HandoverPayload>> reply;
};
}  // namespace commands
using HandoverCommand = std::variant<commands::Store, commands::Consume>;

// Serves commands in arrival order until every sender is gone.
boost::asio::awaitable<void> run_owner(sync::Receiver<HandoverCommand> commands);

// The handle of one owner task. The service keeps one for the process; a
// handle of its own per test keeps the failure count of one test out of
// the next.
class HandoverCodes {
 public:
  // The owner runs in `tasks`, which outlives it.
  static HandoverCodes start(TaskGroup& tasks);

  boost::asio::awaitable<std::string> store(HandoverPayload payload) const;
  boost::asio::awaitable<std::optional<HandoverPayload>> consume(std::string code) const;

 private:
  explicit HandoverCodes(sync::Sender<HandoverCommand> commands) : commands_(std::move(commands)) {}
  sync::Sender<HandoverCommand> commands_;
};

}  // namespace common::workspace::handover
