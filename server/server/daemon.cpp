#include "server/daemon.hpp"

#include "common/blocking.hpp"
#include "common/cancellation.hpp"
#include "common/channels/ingress.hpp"
#include "common/channels/manager.hpp"
#include "common/channels/prompt/turns.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/launch_sessions/listing.hpp"
#include "common/logging.hpp"
#include "common/owner_strand.hpp"
#include "common/plugins/channel.hpp"
#include "common/previews.hpp"
#include "common/process/registry.hpp"
#include "common/process/supervisor.hpp"
#include "common/search/runtime.hpp"
#include "common/task_group.hpp"
#include "common/tunnels/task.hpp"
#include "common/workspace/manager/manager.hpp"
#include "common/workspace/threads/runtime/starter.hpp"
#include "server/mcp.hpp"

#include <fcntl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace logging = common::logging;

struct ChannelSide {
  std::shared_ptr<common::channels::ChannelManager> manager;
  std::shared_ptr<common::channels::transport_websocket::WebChannelManager> web;
  // The input loop and the browser-chat owner.
  std::shared_ptr<common::TaskGroup> loops;
};

namespace {

auto daemon_logger() { return logging::get("server::daemon"); }

// Waits until `group` has no task or `limit` has passed; whether it emptied.
// Awaited through `common::serially`: the runtime may have several threads.
asio::awaitable<bool> emptied_within(std::shared_ptr<common::TaskGroup> group, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  co_await (group->wait_empty() || timer.async_wait(asio::use_awaitable));
  co_return group->size() == 0;
}

// Runs one step of a stop for at most `limit`; a step still running then is
// cancelled hard and given up to kStopStepLimit more to end, so that what it
// stops is not torn down under it by the steps that follow. Only a step that
// ignores even that is left running (with what it holds), and the stop goes on.
asio::awaitable<void> bounded(const std::string& step, std::chrono::milliseconds limit, asio::awaitable<void>& work) {
  auto ex = co_await asio::this_coro::executor;
  // On a strand of its own: the runtime may have several threads.
  asio::any_io_executor strand = asio::make_strand(ex);
  auto group = std::make_shared<common::TaskGroup>(strand, step);
  group->spawn(std::move(work));
  auto waiting = common::serially(emptied_within(group, limit));
  if (co_await std::move(waiting)) co_return;
  daemon_logger()->warn("{}", logging::with_fields("stop step did not end in time", {logging::display("step", step)}));
  group->cancel(asio::cancellation_type::terminal);
  auto ending = common::serially(emptied_within(group, kStopStepLimit));
  if (co_await std::move(ending)) co_return;
  daemon_logger()->warn(
      "{}", logging::with_fields("stop step still running after its cancel", {logging::display("step", step)}));
}

asio::awaitable<void> end_children_and_previews() {
  auto work = [] {
    common::process::registry::ChildRegistry::global()->kill_all();
    common::previews::cleanup_registered_previews();
    return true;
  };
  co_await common::blocking::run(work);
}

// The agents' own session stores as the thread manager asks for them.
class AgentSessionStores final : public common::workspace::manager::NativeSessionStore {
 public:
  asio::awaitable<common::Result<std::vector<common::workspace::manager::LaunchSession>>> list_for_agent_workspace(
      std::string agent_id, std::filesystem::path cwd, std::size_t limit, bool include_archived) const override {
    auto listing = common::launch_sessions::list_native_for_agent_workspace_with_archived_async(
        std::move(agent_id), std::move(cwd), limit, include_archived);
    auto listed = co_await std::move(listing);
    std::vector<common::workspace::manager::LaunchSession> out;
    out.reserve(listed.size());
    for (auto& session : listed)
      out.push_back({std::move(session.session_id), std::move(session.profile_id), std::move(session.title),
                     session.updated_at, session.archived});
    co_return out;
  }
};

// The manager's owner tasks and the runtimes it builds live in `tasks`.
std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> start_threads(
    common::TaskGroup& tasks, std::shared_ptr<common::process::supervisor::Supervisor> supervisor,
    common::workspace::threads::runtime::AgentStarter starter) {
  common::workspace::manager::WorkspaceThreadManager::Options options;
  options.starter = starter ? std::move(starter)
                            : common::workspace::threads::runtime::supervised_agent_starter(std::move(supervisor));
  auto threads = common::workspace::manager::WorkspaceThreadManager::new_default(tasks, std::move(options));
  threads->set_native_session_store(std::make_shared<const AgentSessionStores>());
  return threads;
}

// One host after another: each stop ends an agent's process tree, and the
// threads themselves stay open for the next start.
asio::awaitable<void> stop_thread_hosts(std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads) {
  auto runtimes = co_await threads->runtimes().runtimes();
  for (const auto& runtime : runtimes) co_await runtime->shutdown_host();
}

asio::awaitable<void> stop_search(std::shared_ptr<common::search::SearchToolRuntime> runtime) {
  co_await runtime->shutdown();
}

asio::awaitable<void> stop_terminals(std::shared_ptr<common::pty::manager::PtySessionManager> manager) {
  co_await manager->stop();
}

// A hard stop: a tunnel's task ends at once when asked, and the thread
// runtimes' hosts have stopped in a step of their own by then.
asio::awaitable<void> stop_tasks(std::shared_ptr<common::TaskGroup> tasks) {
  co_await tasks->stop(std::chrono::milliseconds(0));
}

asio::awaitable<void> stop_web(std::shared_ptr<web_server::WebServer> web, std::chrono::milliseconds grace) {
  co_await web->stop(grace);
}

// The channel manager with the built-in "web" and "tui" channels, both
// delivering through one browser-chat queue, and the loops around it.
std::shared_ptr<ChannelSide> start_channel_side(
    const asio::any_io_executor& ex, std::shared_ptr<common::process::supervisor::Supervisor> supervisor,
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads,
    common::channels::prompt::handler::CommandServices services, std::chrono::milliseconds ingress_shutdown_limit) {
  namespace ws = common::channels::transport_websocket;
  namespace lanes = common::channels::prompt::ingress;
  auto side = std::make_shared<ChannelSide>();
  auto make_ingress = [threads, services, ingress_shutdown_limit](
                          common::TaskGroup& tasks, const common::channels::plugin_host::PluginHost& host) {
    return lanes::start_ingress(tasks, host, std::make_shared<lanes::PromptTurns>(host, threads, services),
                                lanes::IngressOptions{ingress_shutdown_limit});
  };
  auto created = common::channels::ChannelManager::create(ex, std::move(supervisor), make_ingress);
  side->manager = std::move(created.manager);
  side->loops = std::make_shared<common::TaskGroup>(asio::make_strand(ex), "channel loops");
  side->web = std::make_shared<ws::WebChannelManager>(ws::WebChannelManager::create(*side->loops));
  side->manager->start_internal_plugin("web", *side->web);
  side->manager->start_internal_plugin("tui", *side->web);
  side->loops->spawn(common::channels::run_input_loop(std::move(created.inputs), side->manager->ingress()));
  return side;
}

// Each configured channel whose plug-in is installed, in settings order.
asio::awaitable<void> register_configured_channels(std::shared_ptr<ChannelSide> side,
                                                   common::config::ConfigHandle config) {
  auto discover = [] { return common::plugins::channel::discover(); };
  auto plugins = co_await common::blocking::run(discover);
  for (const auto& name : config->channel_names()) {
    auto found = plugins.find(name);
    if (found == plugins.end()) {
      daemon_logger()->warn("{}",
                            logging::with_fields("no plugin found, skipping", {logging::display("channel", name)}));
      continue;
    }
    bool registered = co_await side->manager->register_plugin(name, found->second, *config);
    (void)registered;
  }
}

asio::awaitable<void> stop_loops(std::shared_ptr<common::TaskGroup> loops) { co_await loops->stop(kStopStepLimit / 2); }

asio::awaitable<void> shut_down_ingress(std::shared_ptr<common::channels::ChannelManager> manager) {
  co_await manager->ingress().shutdown();
}

asio::awaitable<void> shut_down_channels(std::shared_ptr<common::channels::ChannelManager> manager) {
  co_await manager->shutdown_all();
  co_await manager->stop(kStopStepLimit / 2);
}

// The loops first, so nothing more reaches the ingress; then the ingress,
// every plug-in process and the host. Each wait is bounded, so a plug-in
// that ignores its signals cannot hold the exit. The ingress gives up on
// turns still running at its own limit (the thread hosts' stop ends them),
// so that the plug-ins are still shut down in order after it.
asio::awaitable<void> stop_channel_side(std::shared_ptr<ChannelSide> side, std::chrono::milliseconds ingress_limit) {
  {
    auto work = stop_loops(side->loops);
    co_await bounded("channel input loop and browser-chat owner", kStopStepLimit, work);
  }
  {
    auto work = shut_down_ingress(side->manager);
    co_await bounded("conversation ingress", ingress_limit + kStopStepLimit, work);
  }
  auto work = shut_down_channels(side->manager);
  co_await bounded("channel manager", kStopStepLimit, work);
}

}  // namespace

common::Error bind_web_listener_error(std::uint16_t port, const boost::system::error_code& error) {
  if (error == asio::error::address_in_use)
    return common::Error("Port " + std::to_string(port) +
                         " is still in use. Another Hollowmere instance or a stale previous service may be holding "
                         "it.");
  std::exception_ptr cause = error.category() == boost::system::system_category()
                                 ? std::make_exception_ptr(common::OsError(error.value()))
                                 : std::make_exception_ptr(common::Error(error.message()));
  return common::Error("failed to bind web server port " + std::to_string(port), cause);
}

tcp::acceptor bind_web_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Close-on-exec at once: the window starts WebKit's processes while the
  // service starts, and one that inherited the listener would hold the port
  // past the service's stop.
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw bind_web_listener_error(port, ec);
  return acceptor;
}

ServerDaemon::ServerDaemon(std::uint16_t port)
    : port_(port),
      tunnels_(common::tunnels::manager::TunnelManager::create()),
      pty_registry_(common::pty::session::new_registry()),
      token_(std::make_shared<const AuthToken>(AuthToken::generate())),
      mcp_token_(std::make_shared<const AuthToken>(AuthToken::generate())),
      bridge_token_(std::make_shared<const AuthToken>(AuthToken::generate())),
      local_agent_token_(common::auth::token::load_or_create_local_agent_api_token()) {}

void ServerDaemon::persist_auth_tokens() const {
  common::auth::token::write_auth_file(port_, *token_, *mcp_token_, *bridge_token_, local_agent_token_.snapshot());
}

common::Result<std::string> ServerDaemon::rotate_local_agent_api_token() {
  AuthToken fresh = AuthToken::generate();
  try {
    common::auth::token::write_auth_file(port_, *token_, *mcp_token_, *bridge_token_, fresh);
  } catch (const common::Error& e) {
    return common::failure(e);
  }
  local_agent_token_.replace(fresh);
  return fresh.value();
}

asio::awaitable<common::Result<std::unique_ptr<RunningDaemon>>> ServerDaemon::start_background(
    std::filesystem::path web_dist, StartOptions options) {
  // The service's owners and connections make strands of their own; made
  // from a strand the caller runs on, they would all take turns on it.
  auto caller = co_await asio::this_coro::executor;
  const asio::any_io_executor ex = common::unstranded(caller);

  auto sweep = [] {
    common::process::registry::orphan_sweep();
    common::previews::cleanup_registered_previews();
    return true;
  };
  co_await common::blocking::run(sweep);

  std::optional<tcp::acceptor> listener;
  try {
    listener.emplace(bind_web_listener(ex, port_));
  } catch (const common::Error& e) {
    co_return common::failure(e);
  }

  auto reload = [] { return common::config::reload(); };
  common::config::ConfigHandle config = co_await common::blocking::run(reload);

  auto persist = [this]() -> std::optional<std::string> {
    try {
      persist_auth_tokens();
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  auto write_error = co_await common::blocking::run(persist);
  if (write_error)
    daemon_logger()->warn(
        "{}", logging::with_fields("failed to write the auth file \u2014 authenticated local clients may be "
                                   "unavailable",
                                   {logging::display("error", *write_error)}));

  auto running = std::unique_ptr<RunningDaemon>(new RunningDaemon());
  running->pty_registry_ = pty_registry_;
  running->tunnels_ = tunnels_;
  auto supervisor = options.supervisor ? options.supervisor : common::process::supervisor::Supervisor::global(ex);
  running->thread_tasks_ = std::make_shared<common::TaskGroup>(asio::make_strand(ex), "threads");
  running->threads_ = start_threads(*running->thread_tasks_, supervisor, std::move(options.thread_agent_starter));
  running->ingress_shutdown_limit_ = options.ingress_shutdown_limit;
  // The process-wide store is not owned by anyone here.
  auto pairing = options.pairing ? options.pairing
                                 : std::shared_ptr<common::auth::pair::PairingStore>(
                                       std::shared_ptr<void>(), &common::auth::pair::PairingStore::global());
  // Chats redeem the codes that agents leave through the MCP tools.
  auto handover = std::make_shared<const common::workspace::handover::HandoverCodes>(
      common::workspace::handover::HandoverCodes::start(*running->thread_tasks_));
  running->channels_ =
      start_channel_side(ex, supervisor, running->threads_, {handover, pairing}, options.ingress_shutdown_limit);
  running->search_ = co_await common::search::SearchToolRuntime::spawn_if_enabled(config->search_tool, supervisor);

  web_server::WebServerParts parts{std::move(*listener)};
  parts.web_dist = web_dist;
  parts.pty_registry = pty_registry_;
  parts.supervisor = supervisor;
  parts.search_runtime = running->search_;
  parts.channels = running->channels_->manager;
  parts.web_channels = running->channels_->web;
  parts.threads = running->threads_;
  parts.config = config;
  parts.token = token_;
  parts.mcp_token = mcp_token_;
  parts.bridge_token = bridge_token_;
  parts.local_agent_token = local_agent_token_;
  parts.host_search_available = config->search_tool.has_enabled_sources();
  parts.replace_provider_web_search = config->replace_provider_web_search;
  parts.service_side = config->service_side;
  parts.pairing = pairing;
  parts.tunnels = tunnels_;
  parts.install_mcp_over_acp = mcp::dispatcher_installer(running->threads_);
  parts.handover = handover;
  parts.mcp_keepalive = options.mcp_keepalive;
  parts.handlers = std::move(options.handlers);
  parts.local_agent_starter = std::move(options.local_agent_starter);
  parts.limits = options.limits;
  parts.lanes = options.lanes;

  // Stopped outside the handler, which cannot wait.
  auto started = common::Result<void>::success();
  try {
    running->web_ = web_server::WebServer::start(ex, std::move(parts));
  } catch (const common::Error& e) {
    started = common::failure(e);
  }
  if (!started) {
    co_await running->stop();
    co_return common::failure(started.error());
  }
  running->pty_manager_ = running->web_->state()->pty_manager;
  co_await register_configured_channels(running->channels_, config);

  const auto provider = config->tunnel_provider;
  if (provider == common::tunnels::TunnelProvider::None) {
    daemon_logger()->debug("tunnel disabled (provider=none)");
  } else {
    daemon_logger()->info(
        "{}", logging::with_fields("tunnel configured", {logging::display("provider", std::string(provider.name()))}));
    running->tunnel_tasks_ = std::make_shared<common::TaskGroup>(asio::make_strand(ex), "tunnel");
    common::tunnels::task::start_tunnel(*running->tunnel_tasks_, tunnels_, provider, config);
  }
  co_return std::move(running);
}

RunningDaemon::~RunningDaemon() = default;

asio::awaitable<void> RunningDaemon::stop() {
  if (stopped_) co_return;
  stopped_ = true;
  // First, so that a search still waiting is answered before anything it
  // serves goes away.
  if (search_) {
    auto work = stop_search(search_);
    co_await bounded("search tool", kStopStepLimit, work);
  }
  if (web_) web_->shutdown();
  if (channels_) co_await stop_channel_side(channels_, ingress_shutdown_limit_);
  if (threads_) {
    auto work = stop_thread_hosts(threads_);
    co_await bounded("thread hosts", kStopStepLimit, work);
  }
  {
    auto work = end_children_and_previews();
    co_await bounded("child processes and previews", kStopStepLimit, work);
  }

  if (pty_registry_ && pty_manager_) {
    for (const auto& [id, context] : pty_registry_->entries()) pty_manager_->delete_session(id);
  }
  if (pty_manager_) {
    auto work = stop_terminals(pty_manager_);
    co_await bounded("terminal sessions", kStopStepLimit, work);
  }
  // The tunnel is aborted now and awaited after the server.
  if (tunnel_tasks_) tunnel_tasks_->cancel(asio::cancellation_type::terminal);
  if (web_) {
    auto work = stop_web(web_, kServerStopGrace);
    co_await bounded("http server", kServerStopGrace + kStopStepLimit, work);
  }
  if (tunnel_tasks_) {
    auto work = stop_tasks(tunnel_tasks_);
    co_await bounded("tunnel", kStopStepLimit, work);
  }
  // Nothing reaches the manager once the server has stopped; what its
  // runtimes still run ends with their group.
  if (thread_tasks_) {
    auto work = stop_tasks(thread_tasks_);
    co_await bounded("thread runtimes", kStopStepLimit, work);
  }
  if (tunnels_) tunnels_->clear();
  if (pty_registry_)
    for (const auto& [id, context] : pty_registry_->entries()) pty_registry_->remove(id);
}

}  // namespace server
