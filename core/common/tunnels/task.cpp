#include "common/tunnels/task.hpp"

#include "common/cancellation.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace common::tunnels::task {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> tunnel_task_logger() { return logging::get("common::tunnels"); }

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// `task` until it ends or the abort cuts it short; the group's own stop
// reaches it too.
asio::awaitable<void> abortable(Cancellation abort, asio::awaitable<void> task) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto running = abort.bind(std::move(task), asio::cancellation_type::all);
  try {
    co_await std::move(running);
  } catch (const boost::system::system_error& e) {
    // An aborted tunnel is done; any other end is the group's to see.
    if (!abort.requested() || !is_cancellation(e)) throw;
  }
}

}  // namespace

asio::awaitable<void> run_tunnel(std::shared_ptr<manager::TunnelManager> manager,
                                 std::shared_ptr<const TunnelBackend> backend, config::ConfigHandle config,
                                 std::uint64_t generation) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const std::string name(backend->name());
  std::weak_ptr<manager::TunnelManager> weak = manager;
  ApprovalCallback approval = [weak, name, generation](std::string url) {
    if (auto m = weak.lock()) m->set_awaiting_approval(name, std::move(url), generation);
  };
  std::optional<TunnelStarted> started;
  std::optional<std::string> failure;
  try {
    auto start = backend->start_web_tunnel(*config, std::move(approval));
    auto result = co_await std::move(start);
    started.emplace(std::move(result));
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    tunnel_task_logger()->warn("[tunnel] {} failed to start: {}", name, *failure);
    manager->set_failed(name, std::move(*failure), generation);
    co_return;
  }
  manager->set_url(name, started->url, generation);
  if (auto id = started->guard.registry_id()) manager->set_registry_id(name, *id, generation);
  auto waiting = started->guard.wait();
  auto ended = co_await std::move(waiting);
  if (!ended) co_return;
  tunnel_task_logger()->warn("[tunnel] {}", *ended);
  manager->set_failed(name, std::move(*ended), generation);
}

bool start_tunnel(TaskGroup& group, const std::shared_ptr<manager::TunnelManager>& manager,
                  std::shared_ptr<const TunnelBackend> backend, config::ConfigHandle config) {
  const auto provider = TunnelProvider::from_config(backend->name());
  Cancellation abort;
  // Registered before the task runs, so that no report can come first.
  const std::uint64_t generation = manager->register_tunnel(provider, status::AbortHandle([abort] { abort.cancel(); }));
  auto body = run_tunnel(manager, std::move(backend), std::move(config), generation);
  if (group.spawn(abortable(abort, std::move(body)))) return true;
  manager->kill(provider.name());
  return false;
}

bool start_tunnel(TaskGroup& group, const std::shared_ptr<manager::TunnelManager>& manager, TunnelProvider provider,
                  config::ConfigHandle config) {
  auto backend = backend_for(provider);
  if (!backend) return false;
  return start_tunnel(group, manager, std::move(backend), std::move(config));
}

}  // namespace common::tunnels::task
