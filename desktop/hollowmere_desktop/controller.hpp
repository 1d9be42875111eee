#pragma once

// The one object that starts and stops the local service of the desktop
// process. The running service sits in one slot behind a one-permit lock, so
// at most one start or stop runs at a time and a stop finds either nothing or
// one whole running service.

#include "common/result.hpp"
#include "common/sync.hpp"
#include "server/daemon.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <vector>

namespace hollowmere_desktop {

class DaemonController {
 public:
  // `supervisor` watches the service's long-lived children; the process-wide
  // one when empty.
  // `lanes`: io contexts of one thread each that share the service's
  // connections (server::StartOptions::lanes).
  DaemonController(std::filesystem::path dashboard_dir, std::shared_ptr<server::ServerDaemon> daemon,
                   std::shared_ptr<common::process::supervisor::Supervisor> supervisor = {},
                   std::vector<boost::asio::any_io_executor> lanes = {});

  // Success at once when a service runs; otherwise the service's start, its
  // error text on failure (the slot then stays empty).
  boost::asio::awaitable<common::Result<void>> start();
  // Nothing when stopped; otherwise the service's whole stop. Never fails.
  boost::asio::awaitable<void> stop();
  // stop() then start(); the lock is let go in between.
  boost::asio::awaitable<common::Result<void>> restart();

  const std::shared_ptr<server::ServerDaemon>& daemon() const { return daemon_; }
  const std::filesystem::path& dashboard_dir() const { return dashboard_dir_; }

 private:
  std::filesystem::path dashboard_dir_;
  std::shared_ptr<server::ServerDaemon> daemon_;
  std::shared_ptr<common::process::supervisor::Supervisor> supervisor_;
  std::vector<boost::asio::any_io_executor> lanes_;
  common::sync::Mutex lock_;
  std::unique_ptr<server::RunningDaemon> running_;  // only under lock_
};

}  // namespace hollowmere_desktop
