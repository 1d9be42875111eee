#pragma once

// What the benchmarks of the local service share: a runtime of a few
// threads, a free loopback port, and a task's value made optional so that
// co_spawn can hand back a type without a default.

#include "common/process/registry.hpp"
#include "common/process/supervisor.hpp"
#include "server/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hm_bench {

class Runtime {
 public:
  // `hint`: as the io context's concurrency hint; the desktop program runs
  // its one thread with 1. `lanes`: io contexts of one thread each that the
  // service's connections are shared with, as the desktop program has one.
  explicit Runtime(unsigned threads, int hint = BOOST_ASIO_CONCURRENCY_HINT_DEFAULT, unsigned lanes = 0)
      : io_(hint), work_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < lanes; ++i) {
      Lane* lane = lanes_.emplace_back(std::make_unique<Lane>()).get();
      threads_.emplace_back([lane] { lane->io.run(); });
    }
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    for (auto& lane : lanes_) lane->work.reset();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  std::vector<boost::asio::any_io_executor> lanes() const {
    std::vector<boost::asio::any_io_executor> executors;
    for (const auto& lane : lanes_) executors.push_back(lane->io.get_executor());
    return executors;
  }

 private:
  struct Lane {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{boost::asio::make_work_guard(io)};
  };
  // Before the runtime's context: what the runtime holds of their sockets
  // goes first.
  std::vector<std::unique_ptr<Lane>> lanes_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  T value = co_await std::move(task);
  std::optional<T> out(std::move(value));
  co_return out;
}

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io,
                                          boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// A dashboard folder of one page in the run's data directory.
inline std::filesystem::path dashboard_folder() {
  const auto web = std::filesystem::path(std::getenv("HOLLOWMERE_DATA_DIR")) / "web";
  std::filesystem::create_directories(web);
  std::ofstream(web / "index.html") << "<!doctype html>";
  return web;
}

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Connects to 127.0.0.1:port and opens the socket at `target`; false when either fails.
inline boost::asio::awaitable<bool> open_socket(WsStream& ws, std::uint16_t port, std::string target) {
  namespace asio = boost::asio;
  auto [connect_ec] = co_await boost::beast::get_lowest_layer(ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return false;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto [handshake_ec] = co_await ws.async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
  co_return !handshake_ec;
}

// The local service on a free port, with a supervisor of the run's own so
// that nothing of it outlives the run.
class BenchService {
 public:
  BenchService(Runtime& runtime, const std::filesystem::path& web, server::StartOptions options = {})
      : runtime_(runtime), port_(free_port()), daemon_(port_) {
    // The caller's own, when what it starts must run under the same one.
    supervisor_ = options.supervisor
                      ? options.supervisor
                      : common::process::supervisor::Supervisor::create(
                            runtime.io().get_executor(), common::process::registry::ChildRegistry::global());
    options.supervisor = supervisor_;
    if (options.lanes.empty()) options.lanes = runtime.lanes();
    auto started = boost::asio::co_spawn(runtime.io(), optional_of(daemon_.start_background(web, std::move(options))),
                                         boost::asio::use_future)
                       .get();
    if (started && started->ok()) running_ = std::move(**started);
  }

  bool started() const { return running_ != nullptr; }
  std::uint16_t port() const { return port_; }
  const server::ServerDaemon& daemon() const { return daemon_; }
  server::RunningDaemon& running() { return *running_; }

  void stop_service() { boost::asio::co_spawn(runtime_.io(), running_->stop(), boost::asio::use_future).get(); }
  void stop_supervisor() { boost::asio::co_spawn(runtime_.io(), supervisor_->stop(), boost::asio::use_future).get(); }

 private:
  Runtime& runtime_;
  std::uint16_t port_;
  server::ServerDaemon daemon_;
  std::shared_ptr<common::process::supervisor::Supervisor> supervisor_;
  std::unique_ptr<server::RunningDaemon> running_;
};

}  // namespace hm_bench
