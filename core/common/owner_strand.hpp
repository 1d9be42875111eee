#pragma once

// The check an owner task makes after each receive: its state is touched by
// one thread at a time only while it runs on the strand it was spawned on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace common {

// `executor` is the task's own (co_await this_coro::executor).
inline bool on_own_strand(const boost::asio::any_io_executor& executor) {
  const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>();
  return strand != nullptr && strand->running_in_this_thread();
}

// The executor beneath the strands `executor` runs on. A strand made from a
// strand runs behind it: every owner and connection a service makes strands
// for would take turns on the one strand its start ran on, each handler
// queued twice and handed between the runtime's threads. A service that
// makes strands of its own makes them from this.
inline boost::asio::any_io_executor unstranded(boost::asio::any_io_executor executor) {
  for (;;) {
    if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
      boost::asio::any_io_executor inner = strand->get_inner_executor();
      executor = std::move(inner);
      continue;
    }
    if (const auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
      return strand->get_inner_executor();
    return executor;
  }
}

}  // namespace common
