#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace hm_test {

// Polls `condition` until it holds or `limit` passes; the limit is a safety
// net for a broken build, not a figure a test depends on.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

// A real-time pause inside a coroutine.
inline boost::asio::awaitable<void> async_sleep(std::chrono::steady_clock::duration d) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace hm_test
