#include "hollowmere_desktop/controller.hpp"

namespace hollowmere_desktop {

DaemonController::DaemonController(std::filesystem::path dashboard_dir, std::shared_ptr<server::ServerDaemon> daemon,
                                   std::shared_ptr<common::process::supervisor::Supervisor> supervisor,
                                   std::vector<boost::asio::any_io_executor> lanes)
    : dashboard_dir_(std::move(dashboard_dir)),
      daemon_(std::move(daemon)),
      supervisor_(std::move(supervisor)),
      lanes_(std::move(lanes)) {}

boost::asio::awaitable<common::Result<void>> DaemonController::start() {
  auto guard = co_await lock_.lock();
  if (running_) co_return common::Result<void>::success();
  // The call's arguments are built outside the co_await (g++ 12 destroys
  // such temporaries twice, docs/stack.md).
  server::StartOptions options;
  options.supervisor = supervisor_;
  options.lanes = lanes_;
  auto starting = daemon_->start_background(dashboard_dir_, std::move(options));
  auto started = co_await std::move(starting);
  if (!started) co_return common::failure(started.error());
  running_ = std::move(started).value();
  co_return common::Result<void>::success();
}

boost::asio::awaitable<void> DaemonController::stop() {
  auto guard = co_await lock_.lock();
  auto running = std::move(running_);
  if (!running) co_return;
  co_await running->stop();
}

boost::asio::awaitable<common::Result<void>> DaemonController::restart() {
  co_await stop();
  auto started = co_await start();
  co_return started;
}

}  // namespace hollowmere_desktop
