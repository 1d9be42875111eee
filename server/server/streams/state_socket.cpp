#include "server/streams/state_socket.hpp"

#include "common/channels/manager.hpp"
#include "common/logging.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/api_types.hpp"
#include "server/resources/runtime.hpp"
#include "server/web_server/auth.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <exception>

namespace server::streams {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

auto state_socket_logger() { return common::logging::get("server::streams"); }

class SessionsSource final : public StateSource {
 public:
  explicit SessionsSource(std::shared_ptr<common::pty::manager::PtySessionManager> manager)
      : manager_(std::move(manager)) {}
  std::unique_ptr<NoticeReceiver> subscribe() const override {
    return std::make_unique<BroadcastNotices<common::pty::manager::ChangeNotice>>(manager_->subscribe_changes());
  }
  asio::awaitable<common::Json> list() const override {
    common::Json rows = common::Json::array();
    for (const auto& summary : manager_->list_sessions())
      rows.push_back(api_types::write_record(api_types::session_list_item_of(summary)));
    co_return rows;
  }

 private:
  std::shared_ptr<common::pty::manager::PtySessionManager> manager_;
};

class TunnelsSource final : public StateSource {
 public:
  explicit TunnelsSource(std::shared_ptr<common::tunnels::manager::TunnelManager> tunnels)
      : tunnels_(std::move(tunnels)) {}
  std::unique_ptr<NoticeReceiver> subscribe() const override {
    return std::make_unique<BroadcastNotices<common::tunnels::manager::TunnelsChanged>>(tunnels_->subscribe_changes());
  }
  asio::awaitable<common::Json> list() const override {
    common::Json rows = common::Json::array();
    for (const auto& tunnel : tunnels_->list())
      rows.push_back(api_types::write_record(api_types::tunnel_runtime_of(tunnel)));
    co_return rows;
  }

 private:
  std::shared_ptr<common::tunnels::manager::TunnelManager> tunnels_;
};

class AgentsSource final : public StateSource {
 public:
  explicit AgentsSource(std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads)
      : threads_(std::move(threads)) {}
  std::unique_ptr<NoticeReceiver> subscribe() const override {
    return std::make_unique<BroadcastNotices<std::monostate>>(threads_->subscribe_changes());
  }
  asio::awaitable<common::Json> list() const override { return resources::runtime::agent_runtime_rows(threads_); }

 private:
  std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads_;
};

class ChannelsSource final : public StateSource {
 public:
  explicit ChannelsSource(std::shared_ptr<const common::channels::monitor::ChannelMonitor> monitor)
      : monitor_(std::move(monitor)) {}
  std::unique_ptr<NoticeReceiver> subscribe() const override {
    return std::make_unique<BroadcastNotices<common::channels::monitor::ChannelsChanged>>(
        monitor_->subscribe_changes());
  }
  // A stopped monitor answers an empty snapshot, which is the list then.
  asio::awaitable<common::Json> list() const override {
    common::Json rows = common::Json::array();
    auto snapshot = co_await monitor_->snapshot();
    for (const auto& row : snapshot) rows.push_back(row.to_json());
    co_return rows;
  }

 private:
  std::shared_ptr<const common::channels::monitor::ChannelMonitor> monitor_;
};

// Waits until cancelled: the socket then lives as long as its client.
class NeverNotices final : public NoticeReceiver {
 public:
  asio::awaitable<Notice> next() override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return Notice(common::sync::Closed{});
  }
};

class AbsentSource final : public StateSource {
 public:
  std::unique_ptr<NoticeReceiver> subscribe() const override { return std::make_unique<NeverNotices>(); }
  asio::awaitable<common::Json> list() const override { co_return common::Json::array(); }
};

asio::awaitable<void> push_changes(http::WebSocket& socket, std::shared_ptr<const StateSource> source,
                                   std::unique_ptr<NoticeReceiver> receiver, std::string log_name) {
  for (;;) {
    Notice notice = co_await receiver->next();
    if (std::holds_alternative<common::sync::Closed>(notice)) co_return;
    if (auto* lagged = std::get_if<common::sync::Lagged>(&notice)) {
      state_socket_logger()->info("[Hollowmere][{}] lagged by {}, sending fresh", log_name, lagged->missed);
      // The notices still queued say nothing the fresh list does not.
      receiver = source->subscribe();
    }
    const bool sent = co_await send_current(socket, *source);
    if (!sent) co_return;
  }
}

}  // namespace

std::shared_ptr<const StateSource> sessions_source(std::shared_ptr<common::pty::manager::PtySessionManager> manager) {
  if (!manager) return absent_source();
  return std::make_shared<SessionsSource>(std::move(manager));
}

std::shared_ptr<const StateSource> tunnels_source(std::shared_ptr<common::tunnels::manager::TunnelManager> tunnels) {
  if (!tunnels) return absent_source();
  return std::make_shared<TunnelsSource>(std::move(tunnels));
}

std::shared_ptr<const StateSource> agents_source(
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads) {
  if (!threads) return absent_source();
  return std::make_shared<AgentsSource>(std::move(threads));
}

std::shared_ptr<const StateSource> channels_source(std::shared_ptr<const common::channels::ChannelManager> channels) {
  if (!channels || !channels->monitor()) return absent_source();
  return std::make_shared<ChannelsSource>(channels->monitor());
}

std::shared_ptr<const StateSource> absent_source() { return std::make_shared<AbsentSource>(); }

bool allowed_ws_origin(const web_server::AppState& state, const http::Fields& headers) {
  std::vector<std::string> urls;
  if (state.tunnels) urls = state.tunnels->public_urls();
  return web_server::auth::headers_have_allowed_dashboard_origin(headers, state.port, urls);
}

asio::awaitable<bool> send_current(http::WebSocket& socket, const StateSource& source) {
  common::Json rows = co_await source.list();
  std::string text;
  try {
    text = common::json::compact(rows);
  } catch (const std::exception& e) {
    state_socket_logger()->debug(
        "{}", common::logging::with_fields("state list not written", {common::logging::display("error", e.what())}));
    co_return true;
  }
  const bool sent = co_await socket.write(text, true);
  co_return sent;
}

asio::awaitable<void> drain_client(http::WebSocket& socket) {
  for (;;) {
    auto message = co_await socket.read();
    if (!message) co_return;
  }
}

asio::awaitable<void> run_ws_loop(http::WebSocket& socket, std::shared_ptr<const StateSource> source,
                                  std::string log_name) {
  // Subscribed before the first list, so a change while it is built still
  // causes a resend.
  auto receiver = source->subscribe();
  const bool sent = co_await send_current(socket, *source);
  if (!sent) co_return;
  auto reader = drain_client(socket);
  auto pusher = push_changes(socket, source, std::move(receiver), std::move(log_name));
  co_await (std::move(reader) || std::move(pusher));
}

http::Handler state_socket_handler(web_server::SharedAppState state, std::shared_ptr<const StateSource> source,
                                   std::string log_name) {
  return [state = std::move(state), source = std::move(source),
          log_name = std::move(log_name)](http::Request& request) -> asio::awaitable<http::Reply> {
    // Not an upgrade: the server's own refusal comes first.
    if (boost::beast::websocket::is_upgrade(request.message) && !allowed_ws_origin(*state, request.headers()))
      co_return http::empty(http::Status::forbidden);
    co_return http::Upgrade{[source, log_name](http::WebSocket& socket) -> asio::awaitable<void> {
      co_await run_ws_loop(socket, source, log_name);
    }};
  };
}

}  // namespace server::streams
