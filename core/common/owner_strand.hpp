#pragma once

// The check an owner task makes after each receive: its state is touched by
// one thread at a time only while it runs on the strand it was spawned on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace common {

// `executor` is the task's own (co_await this_coro::executor).
inline bool on_own_strand(const boost::asio::any_io_executor& executor) {
  const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>();
  return strand != nullptr && strand->running_in_this_thread();
}

}  // namespace common
