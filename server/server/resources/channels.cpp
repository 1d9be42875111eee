/*
 * Serves the channel routes of the HTTP API: a listing, a sync, and a stop, start or restart of
 * one kind. handler_for matches a mounted route against a static table and wraps the function
 * found there in a handler holding its own copy of the state. The three per-kind routes share one
 * coroutine, which takes the monitor's method as a pointer to member. Without channels in the
 * state, the listing and the sync still answer ok, while the per-kind routes answer not found.
 */
#include "server/resources/channels.hpp"

#include "common/channels/manager.hpp"
#include "common/channels/monitor.hpp"
#include "server/resources/reply.hpp"

#include <string>
#include <string_view>

namespace server::resources::channels {

namespace asio = boost::asio;
namespace monitor = common::channels::monitor;
using common::Json;

namespace {

using MonitorRequest = asio::awaitable<monitor::LifecycleResult> (monitor::ChannelMonitor::*)(std::string) const;

// The three lifecycle routes differ only in the request and the answer.
asio::awaitable<http::Reply> lifecycle(const web_server::AppState& state, http::Request& request, MonitorRequest ask,
                                       std::string_view done) {
  auto kind_param = path_param(request, "kind");
  if (auto* refused = std::get_if<http::Response>(&kind_param)) co_return std::move(*refused);
  // Moved out of the variant into a string of its own: the monitor gets a copy, and the answer's
  // text still needs it after the await.
  const std::string kind = std::move(std::get<std::string>(kind_param));
  if (!state.channels) co_return http::text(http::Status::not_found, std::string(monitor::kMonitorStopped));
  const monitor::ChannelMonitor& target = *state.channels->monitor();
  monitor::LifecycleResult result = co_await (target.*ask)(kind);
  if (!result.ok()) co_return http::text(http::Status::not_found, result.error().what());
  // For a kind "abc", the stop route answers "Stopped abc".
  co_return http::text(http::Status::ok, std::string(done) + kind);
}

}  // namespace

asio::awaitable<http::Reply> list_channels_handler(const web_server::AppState& state) {
  Json rows = Json::array();
  if (state.channels) {
    auto snapshot = co_await state.channels->monitor()->snapshot();
    for (const auto& row : snapshot) rows.push_back(row.to_json());
  }
  co_return http::json(http::Status::ok, rows);
}

asio::awaitable<http::Reply> sync_channels_handler(const web_server::AppState& state) {
  // Without channels the default-made report is what goes out.
  common::channels::ChannelSyncReport report;
  if (state.channels) report = co_await state.channels->sync_configured_plugins();
  co_return http::json(http::Status::ok, report.to_json());
}

asio::awaitable<http::Reply> stop_channel_handler(const web_server::AppState& state, http::Request& request) {
  // Not a coroutine itself: it hands on the awaitable, which runs nothing until awaited, so
  // `state` and `request` must live until the reply is done.
  return lifecycle(state, request, &monitor::ChannelMonitor::force_stop, "Stopped ");
}
asio::awaitable<http::Reply> start_channel_handler(const web_server::AppState& state, http::Request& request) {
  return lifecycle(state, request, &monitor::ChannelMonitor::start, "Starting ");
}
asio::awaitable<http::Reply> restart_channel_handler(const web_server::AppState& state, http::Request& request) {
  return lifecycle(state, request, &monitor::ChannelMonitor::restart, "Restarting ");
}

std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state) {
  using http::Verb;
  using WithState = asio::awaitable<http::Reply> (*)(const web_server::AppState&);
  using WithBoth = asio::awaitable<http::Reply> (*)(const web_server::AppState&, http::Request&);
  // Each row sets exactly one of the two pointers; with_state is tested first, and a row without
  // it is called through with_both.
  struct Entry {
    Verb method;
    std::string_view path;
    WithState with_state;
    WithBoth with_both;
  };
  static const Entry entries[] = {
      {Verb::get, "/hm/api/channels", list_channels_handler, nullptr},
      {Verb::post, "/hm/api/channels/sync", sync_channels_handler, nullptr},
      {Verb::post, "/hm/api/channels/{kind}/stop", nullptr, stop_channel_handler},
      {Verb::post, "/hm/api/channels/{kind}/start", nullptr, start_channel_handler},
      {Verb::post, "/hm/api/channels/{kind}/restart", nullptr, restart_channel_handler},
  };
  for (const auto& entry : entries) {
    // Compares the route's pattern, not a request's path: "{kind}" has to match literally, braces
    // included.
    if (entry.method != route.method || entry.path != route.path) continue;
    // The coroutine gets only a reference to the state, so the copy captured here has to outlast
    // the reply.
    if (entry.with_state) return http::Handler([state, f = entry.with_state](http::Request&) { return f(*state); });
    return http::Handler([state, f = entry.with_both](http::Request& request) { return f(*state, request); });
  }
  return std::nullopt;
}

}  // namespace server::resources::channels
