#include "support/service.hpp"

#include "support/http_client.hpp"

#include "common/pty/manager.hpp"
#include "common/pty/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace hm_test {

ServiceTest::ServiceTest() : work_(boost::asio::make_work_guard(io_)) {
  web_dist_ = home() / "web";
  std::filesystem::create_directories(web_dist_ / "assets");
  std::filesystem::create_directories(web_dist_ / "brand");
  write_file(web_dist_ / "index.html", "<!doctype html><title>dashboard</title>");
  write_file(web_dist_ / "assets" / "app.js", "console.log(1)");
  write_file(web_dist_ / "brand" / "logo.svg", "<svg/>");
  write_file(web_dist_ / "favicon.ico", "ico");
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  supervisor_ = common::process::supervisor::Supervisor::create(io_.get_executor(),
                                                                common::process::registry::ChildRegistry::global());
}

ServiceTest::~ServiceTest() {
  stop();
  run(supervisor_->stop());
  work_.reset();
  // The runtime ends by itself once no work is tracked, so an answer still on
  // its way in (a blocking-pool job posting its result) lets go of the
  // runtime before it is freed; a stop at once would free it under that
  // thread. Work that never ends is stopped after a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!io_.stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  io_.stop();
  for (auto& t : threads_) t.join();
}

void ServiceTest::start(server::StartOptions options, std::optional<std::uint16_t> port) {
  if (!options.supervisor) options.supervisor = supervisor_;
  // A free port is free only when it is read: another test program's
  // connection may take it as its own local port before the service binds
  // it, so a port of our choosing is chosen again then.
  for (int attempt = 0;; ++attempt) {
    port_ = port.value_or(free_port());
    daemon_.emplace(port_);
    auto result = run(daemon_->start_background(web_dist_, options));
    const bool taken =
        !result.ok() && std::string_view(result.error().what()).find("is still in use") != std::string_view::npos;
    if (taken && !port && attempt < 4) continue;
    ASSERT_TRUE(result.ok()) << result.error().what();
    running_ = std::move(*result);
    return;
  }
}

common::Result<std::unique_ptr<server::RunningDaemon>> ServiceTest::try_start(const std::filesystem::path& web_dist,
                                                                              server::StartOptions options) {
  if (port_ == 0) port_ = free_port();
  if (!daemon_) daemon_.emplace(port_);
  if (!options.supervisor) options.supervisor = supervisor_;
  return run(daemon_->start_background(web_dist, std::move(options)));
}

void ServiceTest::stop() {
  if (!running_) return;
  run(running_->stop());
  running_.reset();
}

ServiceTest::TerminalSession ServiceTest::start_sleeping_terminal() {
  common::pty::manager::CommandSessionRequest terminal;
  terminal.command = "sleep 600";
  auto session = running_->state()->pty_manager->create_command_session(terminal);
  auto context = daemon_->pty_registry()->find(*common::pty::session::SessionId::parse(session.session_id));
  if (!context) {
    ADD_FAILURE() << "terminal session " << session.session_id << " is not registered";
    return {session.session_id, 0};
  }
  return {session.session_id, context->bridge.child->pid()};
}

}  // namespace hm_test
