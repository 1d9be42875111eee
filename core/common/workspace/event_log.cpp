#include "common/workspace/event_log.hpp"

#include "common/blocking.hpp"
#include "common/storage/jsonl_unreadable.hpp"

namespace common::workspace::event_log {

namespace fs = std::filesystem;
namespace jsonl = storage::jsonl;

struct EventLog::State {
  std::filesystem::path path;
  bool (*is_record)(std::string_view);
  sync::Mutex lock;
  // Written under the lock only.
  bool tail_checked = false;

  void check_tail() {
    if (tail_checked) return;
    jsonl::set_aside_torn_tail(path, is_record);
    tail_checked = true;
  }
};

EventLog::EventLog(std::filesystem::path path, bool (*is_record)(std::string_view))
    : state_(std::make_shared<State>(State{std::move(path), is_record, {}, false})) {}

const std::filesystem::path& EventLog::path() const noexcept { return state_->path; }

boost::asio::awaitable<void> EventLog::append_line(std::string line, bool durable) const {
  auto guard = co_await state_->lock.lock();
  auto held = std::make_shared<sync::Mutex::Guard>(std::move(guard));
  auto work = [held, state = state_, line = std::move(line), durable] {
    state->check_tail();
    jsonl::append_line(state->path, line, durable);
    return true;
  };
  co_await blocking::run(work);
}

boost::asio::awaitable<void> EventLog::read_lines(std::function<void(std::uint64_t, std::string_view)> on_line) const {
  auto guard = co_await state_->lock.lock();
  auto held = std::make_shared<sync::Mutex::Guard>(std::move(guard));
  auto work = [held, state = state_, on_line = std::move(on_line)] {
    // Every load looks, since a torn last line would fail it.
    jsonl::set_aside_torn_tail(state->path, state->is_record);
    state->tail_checked = true;
    // A line the reader refuses (a newer release's kind or value, a damaged
    // line) or that is not UTF-8 is skipped with one warning and stays in
    // the file: one line must not stop every conversation.
    const fs::path& path = state->path;
    jsonl::for_each_line(
        path,
        [&](std::uint64_t number, std::string_view text) {
          try {
            on_line(number, text);
          } catch (const jsonl::JsonlError& e) {
            if (e.kind() != jsonl::JsonlError::Kind::Deserialize) throw;
            jsonl::warn_unreadable_line(path, number, text, describe(e.cause()));
          }
        },
        [&](std::uint64_t number, std::string_view bytes) {
          jsonl::warn_unreadable_line(path, number, bytes, jsonl::InvalidUtf8().what());
        });
    return true;
  };
  co_await blocking::run(work);
}

StoreLoadError::StoreLoadError(Kind kind, std::exception_ptr source)
    : Error(describe(source)), kind_(kind), source_(std::move(source)) {}

}  // namespace common::workspace::event_log
