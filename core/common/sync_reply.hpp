#pragma once

// The one reading of a reply whose sender may go away without sending.

#include "common/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace common::sync {

// The reply, or nothing when its sender went away unsent. What a gone owner
// means (a fault of ours, a default answer, the end of a wait) is the
// caller's to say. The receiver stays the caller's, so a wait cut short by
// cancellation leaves it where it was; awaited at once.
template <class T>
boost::asio::awaitable<std::optional<T>> reply_if_sent(Reply<T>& reply) {
  std::optional<T> got;
  try {
    T value = co_await reply.get();
    got.emplace(std::move(value));
  } catch (const ReplyDropped&) {
  }
  co_return got;
}

}  // namespace common::sync
