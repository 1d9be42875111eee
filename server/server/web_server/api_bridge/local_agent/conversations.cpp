#include "server/web_server/api_bridge/local_agent/conversations.hpp"

#include "common/unicode.hpp"
#include "server/web_server/api_bridge/local_agent/turn.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace server::web_server::api_bridge::local_agent {

namespace asio = boost::asio;
using common::Clock;

namespace {

// Whole seconds from `then` to `now`; zero when `then` is later.
std::int64_t idle_seconds(Clock::time_point then, Clock::time_point now) {
  if (then >= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

asio::awaitable<void> shut_down(std::optional<AgentGeneration> generation) {
  if (generation && generation->agent) co_await generation->agent->shutdown();
}

asio::awaitable<void> sleep_for(Clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  common::Timer timer(executor);
  timer.expires_after(limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits until `finished` is raised or `limit` passes; whether it was raised.
// The caller's own cancellation ends the wait as it ends any other.
asio::awaitable<bool> wait_finished(const common::Cancellation& finished, Clock::duration limit) {
  try {
    auto sleeping = finished.bind(sleep_for(limit));
    co_await std::move(sleeping);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted || !finished.requested()) throw;
  }
  co_return finished.requested();
}

}  // namespace

std::uint64_t instructions_fingerprint(std::span<const hm_ai_api_bridge::universal::model::ContentBlock> instructions) {
  std::string text;
  try {
    text = hm_ai_api_bridge::universal::model::to_text(instructions);
  } catch (const std::exception&) {
    text.clear();
  }
  return stable_hash(text);
}

std::string keyed_conversation_key(std::string_view header_key, std::string_view agent_id, std::string_view profile_id,
                                   const std::filesystem::path& workspace) {
  std::string key = "hdr";
  for (std::string_view part : {agent_id, profile_id}) {
    key.push_back('\0');
    key.append(part);
  }
  key.push_back('\0');
  key.append(common::unicode::from_utf8_lossy(workspace.native()));
  key.push_back('\0');
  key.append(header_key);
  return key;
}

// ---------------------------------------------------------------------------

TurnGuard::TurnGuard(std::shared_ptr<Conversation> conversation, std::uint64_t serial, common::Cancellation finished)
    : conversation_(std::move(conversation)), serial_(serial), finished_(std::move(finished)) {}

TurnGuard::~TurnGuard() {
  if (!conversation_) return;
  finished_.cancel();
  conversation_->end_turn(serial_);
}

Conversation::Conversation(std::string key_text, std::string agent, std::string profile, std::filesystem::path cwd)
    : key(std::move(key_text)),
      agent_id(std::move(agent)),
      profile_id(std::move(profile)),
      workspace(std::move(cwd)),
      route(common::routing::RouteKey::make("api", "conv_" + std::to_string(stable_hash(key)))) {}

std::optional<AgentGeneration> Conversation::live_agent() const {
  std::lock_guard guard(mutex_);
  if (state_.agent && state_.agent->agent && state_.agent->agent->is_live()) return state_.agent;
  return std::nullopt;
}

void Conversation::clear_dead_agent() {
  std::optional<AgentGeneration> dropped;
  std::lock_guard guard(mutex_);
  if (state_.agent && !(state_.agent->agent && state_.agent->agent->is_live())) dropped.swap(state_.agent);
}

void Conversation::set_agent(std::optional<AgentGeneration> generation) {
  std::lock_guard guard(mutex_);
  std::swap(state_.agent, generation);
}

std::optional<std::string> Conversation::session_id() const {
  std::lock_guard guard(mutex_);
  return state_.session_id;
}

void Conversation::set_session_id(std::optional<std::string> id) {
  std::lock_guard guard(mutex_);
  state_.session_id = std::move(id);
}

std::optional<std::string> Conversation::latest_response_id() const {
  std::lock_guard guard(mutex_);
  return state_.latest_response_id;
}

bool Conversation::instructions_changed(std::uint64_t fingerprint) const {
  std::lock_guard guard(mutex_);
  return state_.fingerprint && *state_.fingerprint != fingerprint;
}

void Conversation::set_instructions_fingerprint(std::uint64_t fingerprint) {
  std::lock_guard guard(mutex_);
  state_.fingerprint = fingerprint;
}

Clock::time_point Conversation::last_used() const {
  std::lock_guard guard(mutex_);
  return state_.last_used.value_or(Clock::now());
}

bool Conversation::busy() const {
  std::lock_guard guard(mutex_);
  return state_.in_flight.has_value();
}

void Conversation::end_turn(std::uint64_t serial) {
  std::optional<InFlightTurn> dropped;
  {
    std::lock_guard guard(mutex_);
    // A turn that outlived its displacement leaves the newer turn's marker.
    if (state_.in_flight && state_.in_flight->serial == serial) dropped.swap(state_.in_flight);
    state_.last_used = Clock::now();
  }
  if (dropped) dropped->displaced.cancel();
}

asio::awaitable<Admission> Conversation::begin_turn() {
  for (;;) {
    std::optional<InFlightTurn> running;
    {
      std::lock_guard guard(mutex_);
      if (!state_.in_flight) {
        InFlightTurn fresh{next_serial_++, common::Cancellation(), common::Cancellation()};
        auto displaced = fresh.displaced;
        auto finished = fresh.finished;
        const auto serial = fresh.serial;
        state_.in_flight = std::move(fresh);
        state_.last_used = Clock::now();
        co_return Admission{TurnGuard(shared_from_this(), serial, std::move(finished)), std::move(displaced)};
      }
      running = state_.in_flight;
    }
    running->displaced.cancel();
    const bool ended = co_await wait_finished(running->finished, kDisplacementWait);
    if (!ended) {
      auto reset = reset_session(ResetForm::Admission);
      co_await std::move(reset);
    }
  }
}

asio::awaitable<void> Conversation::reset_session(ResetForm form) {
  std::optional<AgentGeneration> taken;
  std::optional<InFlightTurn> dropped;
  {
    std::lock_guard guard(mutex_);
    taken.swap(state_.agent);
    if (form == ResetForm::Instructions) {
      state_.session_id.reset();
      state_.fingerprint.reset();
    } else {
      dropped.swap(state_.in_flight);
    }
  }
  if (dropped) dropped->displaced.cancel();
  dropped.reset();
  co_await shut_down(std::move(taken));
}

asio::awaitable<void> Conversation::shutdown_agent_if_idle() {
  std::optional<AgentGeneration> taken;
  {
    std::lock_guard guard(mutex_);
    if (!state_.in_flight) taken.swap(state_.agent);
  }
  co_await shut_down(std::move(taken));
}

// ---------------------------------------------------------------------------

std::shared_ptr<Conversation> ConversationRegistry::resolve_keyed(std::string_view header_key,
                                                                  std::string_view agent_id,
                                                                  std::string_view profile_id,
                                                                  const std::filesystem::path& workspace) {
  auto key = keyed_conversation_key(header_key, agent_id, profile_id, workspace);
  std::lock_guard guard(mutex_);
  if (auto found = conversations_.find(key); found != conversations_.end()) return found->second;
  make_room_locked();
  auto made = std::make_shared<Conversation>(key, std::string(agent_id), std::string(profile_id), workspace);
  conversations_.emplace(std::move(key), made);
  return made;
}

std::shared_ptr<Conversation> ConversationRegistry::create_for_response(std::string_view agent_id,
                                                                        std::string_view profile_id,
                                                                        const std::filesystem::path& workspace,
                                                                        std::string_view response_id) {
  std::string key = "resp";
  key.push_back('\0');
  key.append(response_id);
  auto made = std::make_shared<Conversation>(key, std::string(agent_id), std::string(profile_id), workspace);
  std::lock_guard guard(mutex_);
  if (!conversations_.contains(key)) make_room_locked();
  conversations_.insert_or_assign(key, made);
  responses_.insert_or_assign(std::string(response_id), key);
  return made;
}

std::pair<ConversationRegistry::Lookup, std::shared_ptr<Conversation>> ConversationRegistry::lookup_response(
    std::string_view response_id) const {
  std::lock_guard guard(mutex_);
  auto key = responses_.find(response_id);
  if (key == responses_.end()) return {Lookup::NotFound, nullptr};
  auto conversation = conversations_.find(key->second);
  if (conversation == conversations_.end()) return {Lookup::NotFound, nullptr};
  if (conversation->second->latest_response_id() == response_id) return {Lookup::Found, conversation->second};
  return {Lookup::Superseded, nullptr};
}

void ConversationRegistry::advance_response_id(Conversation& conversation, std::string new_id) {
  std::lock_guard guard(mutex_);
  std::optional<std::string> old;
  {
    std::lock_guard inner(conversation.mutex_);
    old = std::exchange(conversation.state_.latest_response_id, new_id);
  }
  if (old) responses_.erase(*old);
  responses_.insert_or_assign(std::move(new_id), conversation.key);
}

void ConversationRegistry::make_room_locked() {
  while (conversations_.size() >= kMaxConversations) {
    std::shared_ptr<Conversation> oldest;
    Clock::time_point oldest_use{};
    std::optional<std::string> latest;
    for (const auto& [key, conversation] : conversations_) {
      std::lock_guard inner(conversation->mutex_);
      // A busy conversation stays, as in a sweep: its turn holds its agent.
      if (conversation->state_.in_flight) continue;
      const auto used = conversation->state_.last_used.value_or(Clock::now());
      if (oldest && used >= oldest_use) continue;
      oldest = conversation;
      oldest_use = used;
      latest = conversation->state_.latest_response_id;
    }
    if (!oldest) return;
    conversations_.erase(oldest->key);
    if (latest) responses_.erase(*latest);
    evicted_.push_back(std::move(oldest));
  }
}

asio::awaitable<void> ConversationRegistry::stop_evicted() {
  std::vector<std::shared_ptr<Conversation>> taken;
  {
    std::lock_guard guard(mutex_);
    taken.swap(evicted_);
  }
  for (auto& conversation : taken) co_await conversation->shutdown_agent_if_idle();
}

asio::awaitable<void> ConversationRegistry::sweep(Clock::time_point now) {
  std::vector<std::shared_ptr<Conversation>> stop;
  {
    std::lock_guard guard(mutex_);
    std::vector<std::pair<Clock::time_point, std::shared_ptr<Conversation>>> snapshot;
    snapshot.reserve(conversations_.size());
    for (const auto& [key, conversation] : conversations_)
      snapshot.emplace_back(conversation->last_used(), conversation);
    std::stable_sort(snapshot.begin(), snapshot.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t excess = snapshot.size() > kMaxConversations ? snapshot.size() - kMaxConversations : 0;
    for (std::size_t position = 0; position < snapshot.size(); ++position) {
      auto& conversation = snapshot[position].second;
      std::optional<std::string> latest;
      bool evict = false;
      bool idle = false;
      {
        std::lock_guard inner(conversation->mutex_);
        if (conversation->state_.in_flight) continue;
        const auto idle_for = idle_seconds(conversation->state_.last_used.value_or(now), now);
        if (position < excess || idle_for >= kIdleEviction.count()) {
          evict = true;
          latest = conversation->state_.latest_response_id;
        } else if (idle_for >= kIdleAgentStop.count()) {
          idle = true;
        }
      }
      if (evict) {
        conversations_.erase(conversation->key);
        if (latest) responses_.erase(*latest);
      }
      if (evict || idle) stop.push_back(conversation);
    }
  }
  for (auto& conversation : stop) co_await conversation->shutdown_agent_if_idle();
  co_await stop_evicted();
}

asio::awaitable<void> ConversationRegistry::run_sweeper(std::weak_ptr<ConversationRegistry> registry) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto executor = co_await asio::this_coro::executor;
  common::Timer timer(executor);
  auto next = Clock::now();
  for (;;) {
    {
      auto held = registry.lock();
      if (!held) co_return;
      co_await held->sweep(Clock::now());
    }
    next += kSweepPeriod;
    // Missed ticks are not made up: one sweep a minute is all it needs.
    if (next < Clock::now()) next = Clock::now() + kSweepPeriod;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> ConversationRegistry::shutdown_all() {
  std::vector<std::shared_ptr<Conversation>> all;
  {
    std::lock_guard guard(mutex_);
    for (auto& [key, conversation] : conversations_) all.push_back(conversation);
    all.insert(all.end(), evicted_.begin(), evicted_.end());
    evicted_.clear();
    conversations_.clear();
    responses_.clear();
  }
  for (auto& conversation : all) {
    std::optional<AgentGeneration> taken;
    {
      std::lock_guard guard(conversation->mutex_);
      taken.swap(conversation->state_.agent);
    }
    co_await shut_down(std::move(taken));
  }
}

std::size_t ConversationRegistry::size() const {
  std::lock_guard guard(mutex_);
  return conversations_.size();
}

bool ConversationRegistry::holds(std::string_view key) const {
  std::lock_guard guard(mutex_);
  return conversations_.contains(key);
}

}  // namespace server::web_server::api_bridge::local_agent
