#pragma once

// Shared by the terminal tests: an io_context run by a few threads, and waits
// with a time limit.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace hm_test::pty {

// Polls `done` until it holds or `limit` passes; its last answer.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class Pool {
 public:
  explicit Pool(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        io_.run();
        ++finished_;
      });
  }
  // Waits for the tasks still running (a session's pumps end once its child
  // is gone); stops the rest after a while. A stopped io_context must not be
  // destroyed while a task still waits on a channel that a plain thread may
  // complete later.
  ~Pool() {
    work_.reset();
    wait_until([this] { return finished_ == threads_.size(); }, std::chrono::seconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class Awaitable>
  auto run(Awaitable a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> finished_{0};
};

}  // namespace hm_test::pty
