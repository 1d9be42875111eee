#include "hm_tui/main.hpp"

#include "hm_tui/config.hpp"
#include "hm_tui/dashboard.hpp"
#include "hm_tui/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace hm_tui::main {

namespace {

boost::asio::awaitable<std::optional<data::DashboardSnapshot>> fetch_once(transport::HttpTransport& transport,
                                                                          std::optional<transport::TuiError>& error) {
  auto fetch = data::fetch_snapshot(transport);
  auto snapshot = co_await std::move(fetch);
  if (!snapshot.ok()) {
    error = transport::tui_error(snapshot.error());
    co_return std::nullopt;
  }
  std::optional<data::DashboardSnapshot> out(std::move(*snapshot));
  co_return out;
}

boost::asio::awaitable<std::optional<transport::TuiError>> full_screen(
    std::shared_ptr<transport::SharedEndpoint> shared, transport::HttpTransport& http, config::LaunchContext context) {
  auto run = dashboard::run_dashboard(std::move(shared), http, std::move(context));
  auto ended = co_await std::move(run);
  if (ended.ok()) co_return std::nullopt;
  std::optional<transport::TuiError> error(transport::tui_error(ended.error()));
  co_return error;
}

}  // namespace

std::string once_text(const hm_client::endpoint::ServerEndpoint& endpoint, const data::DashboardSnapshot& snapshot) {
  std::string text = "endpoint: " + endpoint.base_url + "\n";
  if (snapshot.service) {
    const auto& s = *snapshot.service;
    text += "service: " + s.service + " " + s.version + " mode=" + s.mode + " port=" + std::to_string(s.port) + "\n";
  }
  text += "channels: " + std::to_string(snapshot.channels.size()) +
          " tunnels: " + std::to_string(snapshot.tunnels.size()) +
          " agents: " + std::to_string(snapshot.agents.size()) +
          " sessions: " + std::to_string(snapshot.sessions.size()) + "\n";
  return text;
}

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  auto fail = [&err](const std::exception& error) {
    err << config::kProgram << ": " << error.what() << "\n";
    err.flush();
    return 2;
  };
  config::Parsed parsed = config::parse_args(argc, argv);
  if (!parsed.args) return parsed.exit_status;
  const config::Args& args = *parsed.args;

  auto resolved = config::resolve_endpoint_with_refresh(args, config::RuntimeEnv::current());
  if (!resolved.ok()) return fail(resolved.error());
  auto shared =
      std::make_shared<transport::SharedEndpoint>(resolved->endpoint, resolved->refresh_path, resolved->refresh_port);
  transport::HttpTransport http(shared);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  // The dashboard loop holds one thread while it waits for the terminal; the
  // socket tasks run on the others.
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&io] { io.run(); });
  auto join = [&runners] {
    for (auto& runner : runners) runner.join();
  };
  if (!args.once) {
    auto ended =
        boost::asio::co_spawn(io, full_screen(shared, http, config::LaunchContext::current()), boost::asio::use_future);
    const std::optional<transport::TuiError> error = ended.get();
    work.reset();
    join();
    if (error) return fail(*error);
    return 0;
  }
  std::optional<transport::TuiError> error;
  auto snapshot = boost::asio::co_spawn(io, fetch_once(http, error), boost::asio::use_future).get();
  work.reset();
  join();
  if (!snapshot) return fail(*error);
  out << once_text(shared->endpoint(), *snapshot);
  out.flush();
  return 0;
}

}  // namespace hm_tui::main
