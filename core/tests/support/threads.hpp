/*
 * Runs coroutines on real threads and real time, while the test's own thread starts them and waits
 * for results through futures or by polling.
 */
#pragma once

// An io_context run by a few threads, as the programs run theirs.

#include "support/wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace hm_test {

class Threads {
 public:
  // The work guard exists before the threads start; without it run() would return at once for lack
  // of work.
  explicit Threads(int count = 3) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Dropping the guard lets run() return once no work is left. Nothing is cancelled, so started
  // tasks must end by themselves.
  ~Threads() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the caller, so with one thread a call from inside a handler would wait forever.
    return start(std::move(task)).get();
  }
  bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually(condition, limit, std::chrono::milliseconds(2));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace hm_test
