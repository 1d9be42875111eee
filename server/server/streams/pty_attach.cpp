#include "server/streams/pty_attach.hpp"

#include "common/blocking.hpp"
#include "common/logging.hpp"
#include "common/record.hpp"
#include "server/streams/state_socket.hpp"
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
using common::pty::runtime::PtyRunState;
using common::pty::runtime::PtySize;

namespace {

auto pty_attach_logger() { return common::logging::get("server::streams"); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct ResizeMessage {
  std::string type;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

void read_record(const common::record::Value& v, ResizeMessage& out) {
  common::record::Fields("ResizeMessage").req("type", out.type).req("cols", out.cols).req("rows", out.rows).read(v);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A session that left the registry by a deletion; one whose child ended by
// itself leaves it too, and its viewers stay attached (the client just gets
// no more output). The deletion's hang-up may end the child before this
// looks, so the mark, not the state, tells the two apart.
bool deleted(const common::pty::manager::PtySessionManager& manager, const SessionId& id,
             const std::shared_ptr<const std::atomic<bool>>& mark) {
  return !manager.attach_handles(id) && mark && mark->load();
}

// The next change notice of the sessions; never once they are no longer
// announced.
asio::awaitable<void> next_change(common::sync::BroadcastReceiver<common::pty::manager::ChangeNotice>& changes) {
  auto got = co_await changes.recv();
  if (!std::holds_alternative<common::sync::Closed>(got)) co_return;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer never(executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> output_pump(http::WebSocket& socket,
                                  common::sync::BroadcastReceiver<common::pty::session::SharedChunk> output,
                                  std::shared_ptr<common::pty::manager::PtySessionManager> manager, SessionId id,
                                  const common::pty::session::AttachHandles& handles) {
  auto changes = manager->subscribe_changes();
  for (;;) {
    // Looked at before each wait: a deletion that came with a chunk is not
    // lost with the notice.
    if (deleted(*manager, id, handles.deleted)) {
      co_await socket.write(kSessionDeleted, true);
      co_return;
    }
    auto race = output.recv() || next_change(changes);
    auto got = co_await std::move(race);
    std::string frame;
    if (auto* chunk = std::get_if<0>(&got)) {
      frame = as_text(**chunk);
    } else if (auto* lagged = std::get_if<common::sync::Lagged>(&got)) {
      pty_attach_logger()->warn(
          "{}", common::logging::with_fields("pty websocket lagged; replaying scrollback",
                                             {common::logging::display("session_id", id.text()),
                                              common::logging::display("skipped", std::to_string(lagged->missed))}));
      frame = as_text(handles.scrollback->dump());
      if (frame.empty()) continue;
    } else if (std::holds_alternative<std::monostate>(got)) {
      continue;
    } else {
      co_return;
    }
    const bool sent = co_await socket.write(frame, false);
    if (!sent) co_return;
  }
}

asio::awaitable<void> input_pump(http::WebSocket& socket, common::pty::session::AttachHandles handles) {
  for (;;) {
    auto message = co_await socket.read();
    if (!message) co_return;
    if (message->text) {
      if (auto size = parse_resize(message->data)) {
        handles.resize.send(*size);
        continue;
      }
    }
    // One write at a time, so input reaches the terminal in the order sent.
    auto write = [writer = handles.writer, bytes = std::move(message->data)] {
      try {
        writer->write(bytes);
      } catch (const std::exception&) {
        // Input the terminal cannot take is dropped.
      }
      return true;
    };
    co_await common::blocking::run(std::move(write));
  }
}

}  // namespace

std::optional<SessionId> parse_session_id(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 36) return SessionId::parse(text);
  if (text.size() != 32) return std::nullopt;
  for (char c : text)
    if (!is_hex(c)) return std::nullopt;
  std::string hyphenated;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
    hyphenated += text[i];
  }
  return SessionId::parse(hyphenated);
}

common::Result<AttachQuery> read_attach_query(const std::optional<std::string>& query) {
  AttachQuery out;
  bool token_seen = false;
  if (!query) return out;
  std::string_view rest(*query);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const auto eq = part.find('=');
    const std::string key = web_server::auth::form_decode(part.substr(0, eq));
    const std::string value =
        web_server::auth::form_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (key == "session_id") {
      if (out.session_id)
        return common::failure(common::Error("Failed to deserialize query string: duplicate field `session_id`"));
      out.session_id = value;
    } else if (key == "token") {
      if (token_seen)
        return common::failure(common::Error("Failed to deserialize query string: duplicate field `token`"));
      token_seen = true;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<PtySize> parse_resize(std::string_view text) {
  ResizeMessage message;
  try {
    message = common::record::from_text<ResizeMessage>(text);
  } catch (const common::Error&) {
    return std::nullopt;
  }
  if (message.type != "resize") return std::nullopt;
  return PtySize{message.cols, message.rows};
}

asio::awaitable<void> handle_socket_attach(http::WebSocket& socket,
                                           std::shared_ptr<common::pty::manager::PtySessionManager> manager,
                                           SessionId id) {
  auto handles = manager->attach_handles(id);
  if (!handles) {
    co_await socket.write("Session not found", true);
    co_return;
  }
  // Subscribed before the scrollback is copied: nothing falls between them.
  auto output = handles->output->subscribe();
  const auto scrollback = handles->scrollback->dump();
  if (!scrollback.empty()) co_await socket.write(as_text(scrollback), false);
  const auto state = handles->state.get();
  co_await socket.write(common::json::compact(common::pty::runtime::write_record(state)), true);

  auto out = output_pump(socket, std::move(output), manager, id, *handles);
  auto in = input_pump(socket, *handles);
  co_await (std::move(out) || std::move(in));
}

http::Handler attach_handler(web_server::SharedAppState state) {
  return [state = std::move(state)](http::Request& request) -> asio::awaitable<http::Reply> {
    auto query = read_attach_query(request.query);
    if (!query) co_return http::text(http::Status::bad_request, query.error().message());
    if (boost::beast::websocket::is_upgrade(request.message) && !allowed_ws_origin(*state, request.headers()))
      co_return http::empty(http::Status::forbidden);
    std::optional<SessionId> id;
    if (query->session_id) id = parse_session_id(*query->session_id);
    auto manager = state->pty_manager;
    co_return http::Upgrade{[manager, id](http::WebSocket& socket) -> asio::awaitable<void> {
      if (!id) {
        co_await socket.write("Missing or invalid session_id", true);
        co_return;
      }
      co_await handle_socket_attach(socket, manager, *id);
    }};
  };
}

}  // namespace server::streams
