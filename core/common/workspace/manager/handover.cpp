/*
 * Hands out short codes for handovers through one coroutine that owns all the state. HandoverCodes
 * turns a call into a command with a reply sender, puts it on the channel and waits in answer().
 * run_owner takes the commands one at a time on its strand, which is why HandoverState has no
 * lock.
 */
#include "common/workspace/manager/handover.hpp"

#include "common/check.hpp"
#include "common/logging.hpp"
#include "common/owner_strand.hpp"
#include "common/random.hpp"
#include "common/sync_reply.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace common::workspace::handover {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> handover_logger() { return logging::get("common::workspace::handover"); }

// Codes are ASCII; a non-ASCII character never matches, and Unicode
// upper-casing would turn some ("ſ") into letters that do.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return out;
}

// Both checks guard the owner's lifetime: a failed send means the channel no longer has a
// receiver, an empty reply that the command was dropped unanswered. Neither is reported to the
// caller as an ordinary miss.
template <class T>
asio::awaitable<T> answer(bool sent, sync::Reply<T> reply) {
  HM_CHECK(sent, "handover owner must outlive its command sender");
  std::optional<T> got = co_await sync::reply_if_sent(reply);
  HM_CHECK(got.has_value(), "handover owner must reply");
  co_return std::move(*got);
}

}  // namespace

std::string generate_code() { return random::random_string(kCodeAlphabet, kCodeLength); }

void HandoverState::drop_expired(Clock::time_point now) {
  // The bound is inclusive: a code stored at second 0 is gone at second 120 exactly.
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
}

std::string HandoverState::store(HandoverPayload payload) {
  const auto now = Clock::now();
  drop_expired(now);
  std::string code = generate_code();
  while (entries_.contains(code)) code = generate_code();
  entries_.emplace(code, Entry{std::move(payload), now + kTimeToLive});
  return code;
}

std::optional<HandoverPayload> HandoverState::consume(std::string_view code) {
  const auto now = Clock::now();
  while (!failures_.empty() && now - std::min(failures_.front(), now) >= kFailureWindow) failures_.pop_front();
  if (failures_.size() >= kMaxFailures) {
    handover_logger()->warn(
        logging::with_fields("handover pickup rejected after too many failed attempts",
                             {logging::display("window_secs", std::to_string(kFailureWindow.count())),
                              logging::display("max_attempts", std::to_string(kMaxFailures))}));
    return std::nullopt;
  }
  drop_expired(now);
  // Generated codes are upper-case, so "ab2c" finds "AB2C". Expired entries are already gone here,
  // so a late pickup counts as a failure like an unknown code.
  auto found = entries_.find(ascii_upper(code));
  if (found == entries_.end()) {
    failures_.push_back(now);
    return std::nullopt;
  }
  // Moved out before the erase, which destroys the entry. Earlier failures stay counted after a
  // success.
  HandoverPayload payload = std::move(found->second.payload);
  entries_.erase(found);
  return payload;
}

asio::awaitable<void> run_owner(sync::Receiver<HandoverCommand> commands) {
  // A spawned coroutine reacts only to terminal cancellation by default; this lets it accept
  // partial and total requests too.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const auto executor = co_await asio::this_coro::executor;
  HandoverState state;
  for (;;) {
    std::optional<HandoverCommand> command = co_await commands.recv();
    if (!command) co_return;
    HM_CHECK(on_own_strand(executor), "the handover owner runs on its own strand");
    if (auto* store = std::get_if<commands::Store>(&*command)) {
      // No suspension between taking the command and changing the state, so two commands never
      // interleave.
      store->reply.send(state.store(std::move(store->payload)));
    } else {
      auto& consume = std::get<commands::Consume>(*command);
      consume.reply.send(state.consume(consume.code));
    }
  }
}

HandoverCodes HandoverCodes::start(TaskGroup& tasks) {
  auto [tx, rx] = sync::channel<HandoverCommand>();
  tasks.spawn(asio::make_strand(tasks.executor()), run_owner(std::move(rx)));
  return HandoverCodes(std::move(tx));
}

asio::awaitable<std::string> HandoverCodes::store(HandoverPayload payload) const {
  auto [sender, reply] = sync::reply<std::string>();
  const bool sent = commands_.send(commands::Store{std::move(payload), std::move(sender)});
  auto code = co_await answer(sent, std::move(reply));
  co_return code;
}

asio::awaitable<std::optional<HandoverPayload>> HandoverCodes::consume(std::string code) const {
  auto [sender, reply] = sync::reply<std::optional<HandoverPayload>>();
  const bool sent = commands_.send(commands::Consume{std::move(code), std::move(sender)});
  // Two levels of optional meet here: answer() strips the one for a missing reply, and what
  // remains empty is a refused or unknown code.
  auto payload = co_await answer(sent, std::move(reply));
  co_return payload;
}

}  // namespace common::workspace::handover
