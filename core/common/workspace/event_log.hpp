#pragma once

// The append-only JSON-lines logs of workspaces and threads: one log file and
// one asynchronous lock shared by every copy of the value. Appends and
// whole-log reads hold the lock from start to end and run on the blocking
// pool; the lock is held there too, so a caller that stops waiting never
// lets a second append into the file while the first is still writing.

#include "common/error.hpp"
#include "common/storage/jsonl.hpp"
#include "common/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::workspace::event_log {

class EventLog {
 public:
  // `is_record` tells a whole record from what a torn append left at the
  // end of the log (see jsonl::set_aside_torn_tail).
  EventLog(std::filesystem::path path, bool (*is_record)(std::string_view));

  const std::filesystem::path& path() const noexcept;

  // Adds one encoded line (ending in a line feed). Before the first append
  // of this process a torn last line is set aside.
  boost::asio::awaitable<void> append_line(std::string line, bool durable) const;

  // The lines of the whole log in file order, after a torn last line was
  // set aside; `on_line` runs on the blocking pool, under the lock.
  boost::asio::awaitable<void> read_lines(std::function<void(std::uint64_t, std::string_view)> on_line) const;

  template <class T>
  boost::asio::awaitable<void> append(const T& record, bool durable = false) const {
    std::string line = storage::jsonl::encode_line(record);
    auto op = append_line(std::move(line), durable);
    co_await std::move(op);
  }

  template <class T>
  boost::asio::awaitable<std::vector<T>> read_all() const {
    // Shared with the job, which runs on if this task is cancelled.
    auto records = std::make_shared<std::vector<T>>();
    std::function<void(std::uint64_t, std::string_view)> on_line = [records, path = path()](std::uint64_t number,
                                                                                            std::string_view text) {
      records->push_back(
          storage::jsonl::deserialize_context(path, number, [&] { return storage::jsonl::decode_line<T>(text); }));
    };
    auto op = read_lines(std::move(on_line));
    co_await std::move(op);
    co_return std::move(*records);
  }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A log that cannot be turned into its projection: the log could not be read
// (a jsonl::JsonlError) or its records do not fold. The text is the text of
// the error it carries, with nothing in front.
class StoreLoadError : public Error {
 public:
  enum class Kind { Read, Fold };
  // `source` is the exception being carried.
  StoreLoadError(Kind kind, std::exception_ptr source);

  Kind kind() const noexcept { return kind_; }
  // The carried error (a JsonlError or the projection's error).
  const std::exception_ptr& source() const noexcept { return source_; }

 private:
  Kind kind_;
  std::exception_ptr source_;
};

// The log's records folded into a Projection (Projection::from_events,
// throwing FoldError on a misfit); either failure becomes a LoadError.
template <class Projection, class Event, class FoldError, class LoadError>
boost::asio::awaitable<Projection> load_projection(const EventLog& log) {
  std::vector<Event> events;
  try {
    auto op = log.read_all<Event>();
    events = co_await std::move(op);
  } catch (const storage::jsonl::JsonlError&) {
    throw LoadError(LoadError::Kind::Read, std::current_exception());
  }
  std::optional<Projection> projection;
  try {
    projection.emplace(Projection::from_events(events));
  } catch (const FoldError&) {
    throw LoadError(LoadError::Kind::Fold, std::current_exception());
  }
  co_return std::move(*projection);
}

}  // namespace common::workspace::event_log
