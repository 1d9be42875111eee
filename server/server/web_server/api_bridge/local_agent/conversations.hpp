#pragma once

// The conversations of the local agent API that outlive one request: each
// keeps a live agent with its session, the one response id that may continue
// it and the instructions it was started with, and admits one turn at a time.
// The registry belongs to one run of the service: its sweeper runs in the
// service's task group, and a stop shuts every kept agent down.
//
// Lock order: the registry's lock before a conversation's; no lock is held
// while an agent is shut down or awaited.

#include "common/agent/runtime.hpp"
#include "common/cancellation.hpp"
#include "common/clock.hpp"
#include "common/routing.hpp"
#include "common/stable_hash.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace server::web_server::api_bridge::local_agent {

class TurnEventForwarder;  // turn.hpp

// How long a newer request waits for the turn it displaced before it resets
// the conversation's agent.
inline constexpr std::chrono::seconds kDisplacementWait{35};
inline constexpr std::chrono::seconds kSweepPeriod{60};
inline constexpr std::size_t kMaxConversations = 32;
inline constexpr std::chrono::seconds kIdleAgentStop{300};
inline constexpr std::chrono::seconds kIdleEviction{7200};

// Conversation keys and fingerprints are hashed alike in every run.
using common::stable_hash;
std::uint64_t instructions_fingerprint(std::span<const hm_ai_api_bridge::universal::model::ContentBlock> instructions);

// One agent process of a conversation, with the forwarder it was started with.
struct AgentGeneration {
  std::shared_ptr<common::agent::runtime::Agent> agent;
  std::shared_ptr<TurnEventForwarder> forwarder;
};

// The admitted turn's marker. `displaced` is raised once a newer request
// takes over (or the marker is dropped by a reset), `finished` once the turn
// has ended for the conversation, which ends the newer request's wait.
struct InFlightTurn {
  std::uint64_t serial = 0;
  common::Cancellation displaced;
  common::Cancellation finished;
};

struct ConversationState {
  std::optional<std::uint64_t> fingerprint;
  std::optional<std::string> session_id;
  std::optional<std::string> latest_response_id;
  std::optional<common::Clock::time_point> last_used;
  std::optional<AgentGeneration> agent;
  std::optional<InFlightTurn> in_flight;
};

class Conversation;

// Held by the running turn; its drop ends the turn for the conversation.
class TurnGuard {
 public:
  TurnGuard(std::shared_ptr<Conversation> conversation, std::uint64_t serial, common::Cancellation finished);
  TurnGuard(TurnGuard&&) noexcept = default;
  TurnGuard& operator=(TurnGuard&&) = delete;
  ~TurnGuard();

 private:
  std::shared_ptr<Conversation> conversation_;
  std::uint64_t serial_ = 0;
  common::Cancellation finished_;
};

struct Admission {
  TurnGuard guard;
  common::Cancellation displaced;
};

class Conversation : public std::enable_shared_from_this<Conversation> {
 public:
  Conversation(std::string key, std::string agent_id, std::string profile_id, std::filesystem::path workspace);

  const std::string key;
  const std::string agent_id;
  const std::string profile_id;
  const std::filesystem::path workspace;
  const common::routing::RouteKey route;

  std::optional<AgentGeneration> live_agent() const;
  void clear_dead_agent();
  void set_agent(std::optional<AgentGeneration> generation);
  std::optional<std::string> session_id() const;
  void set_session_id(std::optional<std::string> id);
  std::optional<std::string> latest_response_id() const;
  bool instructions_changed(std::uint64_t fingerprint) const;
  void set_instructions_fingerprint(std::uint64_t fingerprint);
  common::Clock::time_point last_used() const;
  bool busy() const;

  // Displaces a running turn (waiting for it up to kDisplacementWait, then
  // resetting the agent) and admits the caller's.
  boost::asio::awaitable<Admission> begin_turn();

  enum class ResetForm { Instructions, Admission };
  boost::asio::awaitable<void> reset_session(ResetForm form);
  boost::asio::awaitable<void> shutdown_agent_if_idle();

  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  ConversationState& state() { return state_; }

 private:
  friend class TurnGuard;
  friend class ConversationRegistry;
  void end_turn(std::uint64_t serial);

  mutable std::mutex mutex_;
  ConversationState state_;
  std::uint64_t next_serial_ = 1;
};

class ConversationRegistry {
 public:
  enum class Lookup { Found, NotFound, Superseded };

  std::shared_ptr<Conversation> resolve_keyed(std::string_view header_key, std::string_view agent_id,
                                              std::string_view profile_id, const std::filesystem::path& workspace);
  std::shared_ptr<Conversation> create_for_response(std::string_view agent_id, std::string_view profile_id,
                                                    const std::filesystem::path& workspace,
                                                    std::string_view response_id);
  std::pair<Lookup, std::shared_ptr<Conversation>> lookup_response(std::string_view response_id) const;
  void advance_response_id(Conversation& conversation, std::string new_id);

  // A new conversation beyond kMaxConversations evicts the idle ones used
  // longest ago, as the sweeper would, so that a burst between two sweeps
  // cannot keep more agents; their agents wait here for stop_evicted().
  boost::asio::awaitable<void> stop_evicted();

  // One tick of the sweeper at `now`: evictions beyond kMaxConversations
  // and after kIdleEviction, agents of conversations idle kIdleAgentStop.
  boost::asio::awaitable<void> sweep(common::Clock::time_point now);
  // Ticks at once, then every kSweepPeriod, until cancelled or the registry
  // is gone; it holds the registry (and what owns it) only during a tick.
  static boost::asio::awaitable<void> run_sweeper(std::weak_ptr<ConversationRegistry> registry);
  // Takes every kept agent out and shuts it down.
  boost::asio::awaitable<void> shutdown_all();

  std::size_t size() const;
  bool holds(std::string_view key) const;

 private:
  // With `mutex_` held, before one more conversation is added.
  void make_room_locked();

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Conversation>, std::less<>> conversations_;
  std::map<std::string, std::string, std::less<>> responses_;
  std::vector<std::shared_ptr<Conversation>> evicted_;
};

std::string keyed_conversation_key(std::string_view header_key, std::string_view agent_id, std::string_view profile_id,
                                   const std::filesystem::path& workspace);

}  // namespace server::web_server::api_bridge::local_agent
