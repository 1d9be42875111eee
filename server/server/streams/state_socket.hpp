#pragma once

// The live state sockets: each pushes the whole list of one domain (tunnels,
// channels, terminal sessions, agent runtimes) when it opens and again after
// every change notice of its source. Notices carry nothing; the list is
// rebuilt from the source every time, never patched. A socket that falls
// behind its source's notices gets one fresh list for all it missed.
//
// Each domain reaches its source through StateSource, so a domain whose
// owner is not running (or not built yet) still answers: an absent source
// lists nothing and never changes.

#include "common/json.hpp"
#include "common/sync.hpp"
#include "server/http/request.hpp"
#include "server/http/websocket.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace server::streams {

struct Changed {};
using Notice = std::variant<Changed, common::sync::Lagged, common::sync::Closed>;

// One socket's view of its source's change notices.
class NoticeReceiver {
 public:
  virtual ~NoticeReceiver() = default;
  // Waits for the next notice; cancellable.
  virtual boost::asio::awaitable<Notice> next() = 0;
};

class StateSource {
 public:
  virtual ~StateSource() = default;
  // A receiver of the notices sent from now on.
  virtual std::unique_ptr<NoticeReceiver> subscribe() const = 0;
  // The domain's rows as one JSON array, in the source's order.
  virtual boost::asio::awaitable<common::Json> list() const = 0;
};

// A broadcast's receiver as notices.
template <class T>
class BroadcastNotices final : public NoticeReceiver {
 public:
  explicit BroadcastNotices(common::sync::BroadcastReceiver<T> receiver) : receiver_(std::move(receiver)) {}
  boost::asio::awaitable<Notice> next() override {
    auto got = co_await receiver_.recv();
    if (auto* lagged = std::get_if<common::sync::Lagged>(&got)) co_return Notice(*lagged);
    if (std::holds_alternative<common::sync::Closed>(got)) co_return Notice(common::sync::Closed{});
    co_return Notice(Changed{});
  }

 private:
  common::sync::BroadcastReceiver<T> receiver_;
};

// The channel monitor's status rows, resent at each of its change notices.
std::shared_ptr<const StateSource> channels_source(std::shared_ptr<const common::channels::ChannelManager> channels);
std::shared_ptr<const StateSource> sessions_source(std::shared_ptr<common::pty::manager::PtySessionManager> manager);
std::shared_ptr<const StateSource> tunnels_source(std::shared_ptr<common::tunnels::manager::TunnelManager> tunnels);
// The live thread runtimes; absent without a manager.
std::shared_ptr<const StateSource> agents_source(
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads);
// Lists "[]" and never changes.
std::shared_ptr<const StateSource> absent_source();

// The dashboard's origins, this service's port and the running tunnels'
// public URLs; also no Origin at all.
bool allowed_ws_origin(const web_server::AppState& state, const http::Fields& headers);

// Builds the list and sends it as one text frame; false only when the socket
// refused the frame (a list that cannot be written is skipped).
boost::asio::awaitable<bool> send_current(http::WebSocket& socket, const StateSource& source);

// The socket's whole life: subscribe, send the list, then resend it on every
// notice until the client goes, a send fails or the source closes. Client
// frames are read and dropped (pings are answered by the socket layer).
boost::asio::awaitable<void> run_ws_loop(http::WebSocket& socket, std::shared_ptr<const StateSource> source,
                                         std::string log_name);

// The handler of one domain: the origin check, then the upgrade.
http::Handler state_socket_handler(web_server::SharedAppState state, std::shared_ptr<const StateSource> source,
                                   std::string log_name);

// Reads client frames until the stream ends; what they hold is dropped.
boost::asio::awaitable<void> drain_client(http::WebSocket& socket);

}  // namespace server::streams
