#pragma once

// A projection of an append-only log kept for as long as the file is the one
// it was built from (the same common::FileStamp). A reader that finds the
// file changed re-reads it; an append of ours moves the projection on by the
// one event when the file grew by exactly that event's line, so that nobody
// else's line slipped in.

#include "common/file_stamp.hpp"
#include "common/result.hpp"
#include "common/storage/jsonl.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace common::workspace::manager::log_cache {

template <class Projection>
class LogCache {
 public:
  std::shared_ptr<const Projection> get(const FileStamp& key) const {
    std::lock_guard lock(mutex_);
    return key_ == key ? value_ : nullptr;
  }
  void put(const FileStamp& key, std::shared_ptr<const Projection> value) {
    std::lock_guard lock(mutex_);
    key_ = key;
    value_ = std::move(value);
  }

  // After our own append of `event` (`line_size` bytes) that found the file
  // at `before` and left it at `after`.
  template <class Event>
  void appended(const std::optional<FileStamp>& before, const std::optional<FileStamp>& after, std::size_t line_size,
                const Event& event) {
    std::lock_guard lock(mutex_);
    const bool ours_alone = before && after && key_ == *before && after->exists &&
                            (!before->exists || (before->device == after->device && before->inode == after->inode)) &&
                            after->size == before->size + line_size;
    if (!ours_alone || !value_) {
      key_.reset();
      value_.reset();
      return;
    }
    auto next = std::make_shared<Projection>(*value_);
    try {
      next->apply(event);
    } catch (const std::exception&) {
      // The next read reports the misfit from the log itself.
      key_.reset();
      value_.reset();
      return;
    }
    key_ = *after;
    value_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<FileStamp> key_;
  std::shared_ptr<const Projection> value_;
};

// The store's projection, from the cache when the file is unchanged. The key
// is taken before the read: a line added meanwhile leaves the key older than
// what was read, which costs a re-read next time and is never stale.
template <class Projection, class Store>
boost::asio::awaitable<Result<std::shared_ptr<const Projection>>> load(const Store& store,
                                                                       LogCache<Projection>& cache) {
  const auto key = file_stamp(store.path());
  if (key)
    if (auto hit = cache.get(*key)) co_return hit;
  std::optional<Failure> failed;
  std::shared_ptr<const Projection> loaded;
  try {
    auto op = store.load_projection();
    loaded = std::make_shared<const Projection>(co_await std::move(op));
  } catch (const Error& e) {
    failed.emplace(e);
  }
  if (failed) co_return std::move(*failed);
  if (key) cache.put(*key, loaded);
  co_return loaded;
}

// Appends through the store (its errors thrown) and moves the cache on.
template <class Projection, class Store, class Event>
boost::asio::awaitable<void> append(const Store& store, LogCache<Projection>& cache, const Event& event) {
  const std::size_t line_size = storage::jsonl::encode_line(event).size();
  const auto before = file_stamp(store.path());
  auto op = store.append(event);
  co_await std::move(op);
  cache.appended(before, file_stamp(store.path()), line_size, event);
}

}  // namespace common::workspace::manager::log_cache
