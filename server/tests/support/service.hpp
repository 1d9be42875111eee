#pragma once

// The local service started for real in a test: a temporary home and data
// directory, a dashboard folder, a free port and a runtime of two threads.

#include "common/process/supervisor.hpp"
#include "server/daemon.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace hm_test {

template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  T value = co_await std::move(task);
  std::optional<T> out(std::move(value));
  co_return out;
}

class ServiceTest : public TempHomeTest {
 protected:
  ServiceTest();
  ~ServiceTest() override;

  // Runs a task on the service's runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    } else {
      return std::move(*boost::asio::co_spawn(io_, optional_of(std::move(task)), boost::asio::use_future).get());
    }
  }

  // Starts the service on a free port (or `port`); fails the test when the
  // start fails.
  void start(server::StartOptions options = {}, std::optional<std::uint16_t> port = std::nullopt);
  // The start's own result, for tests of failed starts.
  common::Result<std::unique_ptr<server::RunningDaemon>> try_start(const std::filesystem::path& web_dist,
                                                                   server::StartOptions options = {});
  void stop();

  std::string bearer() const { return "Bearer " + daemon_->token().value(); }

  struct TerminalSession {
    std::string session_id;
    pid_t pid = 0;  // the terminal's child
  };
  // A terminal session of the running service whose command sleeps.
  TerminalSession start_sleeping_terminal();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::filesystem::path web_dist_;
  std::uint16_t port_ = 0;
  // The service's supervisor, of the test's own rather than the process-wide one.
  std::shared_ptr<common::process::supervisor::Supervisor> supervisor_;
  std::optional<server::ServerDaemon> daemon_;
  std::unique_ptr<server::RunningDaemon> running_;
};

}  // namespace hm_test
