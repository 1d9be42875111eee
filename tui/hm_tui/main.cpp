#include "hm_tui/main.hpp"

#include "hm_tui/config.hpp"
#include "hm_tui/dashboard.hpp"
#include "hm_tui/data.hpp"
#include "hm_tui/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace hm_tui::main {

namespace {

// co_spawn's future needs a default-constructible value, which a Result is not:
// the result is handed out through a slot instead.
template <class T>
boost::asio::awaitable<void> into(boost::asio::awaitable<common::Result<T>> work,
                                  std::optional<common::Result<T>>& slot) {
  auto result = co_await std::move(work);
  slot.emplace(std::move(result));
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
  if (snapshot.usage_today)
    text += "usage today: " + hm_client::usage::summary_line(snapshot.usage_today->total) + "\n";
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
    std::optional<common::Result<void>> ended;
    auto running =
        boost::asio::co_spawn(io, into(dashboard::run_dashboard(shared, http, config::LaunchContext::current()), ended),
                              boost::asio::use_future);
    running.get();
    work.reset();
    join();
    if (!ended->ok()) return fail(transport::tui_error(ended->error()));
    return 0;
  }
  std::optional<common::Result<data::DashboardSnapshot>> snapshot;
  auto fetching = boost::asio::co_spawn(io, into(data::fetch_snapshot(http), snapshot), boost::asio::use_future);
  fetching.get();
  work.reset();
  join();
  if (!snapshot->ok()) return fail(transport::tui_error(snapshot->error()));
  out << once_text(shared->endpoint(), snapshot->value());
  out.flush();
  return 0;
}

}  // namespace hm_tui::main
