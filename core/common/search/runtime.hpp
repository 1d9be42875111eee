#pragma once

// The handle through which the program runs web searches: the search helper
// started once under the supervisor (never restarted), a bounded queue of
// requests to it, and the helper's answers matched to their callers by id.
// Any number of tasks may search at once; requests are pipelined.

#include "common/clock.hpp"
#include "common/config/view.hpp"
#include "common/process/supervisor.hpp"
#include "common/search/records.hpp"
#include "common/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace common::search {

// Commands waiting for the helper's task; a caller beyond them waits for room.
inline constexpr std::size_t kQueueCapacity = 64;

struct RuntimeLimits {
  // How long the start waits for the helper's task to run.
  Clock::duration ready = std::chrono::seconds(5);
  // How long a search waits for its answer once queued.
  Clock::duration search = std::chrono::seconds(30);
};

// One request to the helper's task, and where its outcome goes.
struct SearchCommand {
  WebSearchRequest request;
  sync::ReplySender<SearchOutcome> reply;
  // Set by a caller that stopped waiting: its request leaves the pending
  // requests, so a helper that never answers cannot grow them without end.
  std::shared_ptr<std::atomic<bool>> abandoned;
};

namespace detail {
struct QueueClosed {};
struct OutputLine {
  std::string line;
};
struct OutputEnded {};
struct OutputFailed {
  std::string error;
};
// The helper's task takes everything from one queue in arrival order: the
// callers' commands and what the helper's output gave.
using BridgeEvent = std::variant<SearchCommand, QueueClosed, OutputLine, OutputEnded, OutputFailed>;

// The queue's room: how many commands wait, and a notice each time the
// task takes one (or ends).
struct Room {
  std::mutex mutex;
  std::size_t queued = 0;
  bool closed = false;
  sync::Watch<std::uint64_t> taken{0};
};
}  // namespace detail

class SearchToolRuntime {
 public:
  // Absent when no source is enabled, no helper is found, or the helper's
  // task did not run within the ready limit (each logged). The helper is
  // registered with `supervisor` under "hm-search-tool".
  static boost::asio::awaitable<std::shared_ptr<SearchToolRuntime>> spawn_if_enabled(
      config::SearchToolConfig config, std::shared_ptr<process::supervisor::Supervisor> supervisor,
      RuntimeLimits limits = {});

  // The helper's answer or the SearchError that took its place.
  boost::asio::awaitable<SearchOutcome> search(WebSearchRequest request);
  // Stops the helper; a failure is only logged. Later searches fail.
  boost::asio::awaitable<void> shutdown();

  process::supervisor::ProcessId process_id() const { return id_; }

  // The last holder going closes the queue: the helper's task then answers
  // what is pending and ends.
  ~SearchToolRuntime();
  SearchToolRuntime(const SearchToolRuntime&) = delete;
  SearchToolRuntime& operator=(const SearchToolRuntime&) = delete;

 private:
  SearchToolRuntime(sync::Sender<detail::BridgeEvent> queue, std::shared_ptr<detail::Room> room,
                    process::supervisor::ProcessId id, std::shared_ptr<process::supervisor::Supervisor> supervisor,
                    RuntimeLimits limits)
      : queue_(std::move(queue)),
        room_(std::move(room)),
        id_(id),
        supervisor_(std::move(supervisor)),
        limits_(limits) {}

  sync::Sender<detail::BridgeEvent> queue_;
  std::shared_ptr<detail::Room> room_;
  process::supervisor::ProcessId id_;
  std::weak_ptr<process::supervisor::Supervisor> supervisor_;
  RuntimeLimits limits_;
};

}  // namespace common::search
