#pragma once

// Shared by the terminal tests: an io_context run by a few threads, waits
// with a time limit, and what of this process a stop could leave behind.

#include "common/process/table.hpp"
#include "common/sync.hpp"
#include "support/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hm_test::pty {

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
    hm_test::eventually([this] { return finished_ == threads_.size(); }, std::chrono::seconds(10));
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

// How many descriptors of this process are the master side of a pseudo-terminal.
inline std::size_t master_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.filename() == "ptmx") ++n;
  }
  return n;
}

// Whether the writer of `state` goes within `limit`.
template <class T>
bool closes(Pool& pool, common::sync::WatchReceiver<T> state, std::chrono::seconds limit = std::chrono::seconds(15)) {
  auto rest = [](common::sync::WatchReceiver<T> rx) -> boost::asio::awaitable<void> {
    while (co_await rx.changed()) {
    }
  };
  auto done = boost::asio::co_spawn(pool.io(), rest(std::move(state)), boost::asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

// What of this process could outlive a stop: its children (zombies too), its
// threads and its open descriptors.
struct Footprint {
  std::set<pid_t> children;
  std::set<std::string> threads;
  std::set<std::string> descriptors;  // "<number> -> <target>"

  static Footprint now() {
    namespace fs = std::filesystem;
    Footprint f;
    for (const auto& [pid, p] : common::process::table::snapshot())
      if (p.parent == ::getpid()) f.children.insert(pid);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) f.threads.insert(entry.path().filename());
    const fs::path listing = "/proc/" + std::to_string(::getpid()) + "/fd";
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      auto target = fs::read_symlink(entry.path(), ec);
      if (ec || target == listing) continue;  // the listing's own descriptor
      f.descriptors.insert(entry.path().filename().string() + " -> " + target.string());
    }
    return f;
  }

  // What `after` holds that this one did not, one line each.
  std::vector<std::string> grown(const Footprint& after) const {
    std::vector<std::string> out;
    for (pid_t pid : after.children)
      if (!children.count(pid)) {
        auto p = common::process::table::read_process(pid);
        out.push_back("child " + std::to_string(pid) + " " + (p ? p->name : std::string("?")));
      }
    for (const auto& t : after.threads)
      if (!threads.count(t)) out.push_back("thread " + t);
    for (const auto& d : after.descriptors)
      if (!descriptors.count(d)) out.push_back("descriptor " + d);
    return out;
  }
};

}  // namespace hm_test::pty
