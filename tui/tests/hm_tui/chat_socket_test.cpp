// The chat socket task against a port where nothing listens, with short
// pauses: the error line per failed opening, the give-up after five, the
// reconnect signal that starts the attempts over (a message queued meanwhile
// waits; ChatScreen.Slow* sees it delivered). No text names the socket URL,
// which holds the token. Then the error line of each trouble with a frame.

#include "hm_tui/chat_socket.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "hm_tui/fixture.hpp"
#include "support/ports.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <string_view>
#include <variant>

namespace hm_tui::test {
namespace {

namespace cs = chat_socket;
namespace asio = boost::asio;

struct Seen {
  std::vector<std::string> names;
  std::vector<std::string> errors;
};

std::string name_of(const cs::ChatSocketEvent& event) {
  if (std::holds_alternative<cs::socket_event::SocketError>(event)) return "error";
  if (std::holds_alternative<cs::socket_event::Unreachable>(event)) return "unreachable";
  if (std::holds_alternative<cs::socket_event::Connected>(event)) return "connected";
  if (std::holds_alternative<cs::socket_event::Disconnected>(event)) return "disconnected";
  return "event";
}

asio::awaitable<Seen> give_up_and_retry(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  hm_client::endpoint::ServerEndpoint endpoint{"http://127.0.0.1:" + std::to_string(port) + "/hm", "secret-token"};
  auto shared = std::make_shared<transport::SharedEndpoint>(endpoint, std::nullopt, std::nullopt);
  auto [out_tx, out_rx] = common::sync::channel<cs::ChatClientMessage>();
  auto [ev_tx, ev_rx] = common::sync::channel<cs::ChatSocketEvent>();
  cs::ReconnectSignal reconnect(0);
  common::TaskGroup tasks(executor, "test chat socket");
  cs::ChatSocketTiming timing;
  timing.pause = std::chrono::milliseconds(20);
  timing.open_limit = std::chrono::milliseconds(500);
  tasks.spawn(cs::run_chat_socket(shared, std::move(out_rx), std::move(ev_tx), reconnect.subscribe(), timing));
  out_tx.send({hm_client::events::chat::client::Message{"kept"}});

  Seen seen;
  auto record = [&seen](const cs::ChatSocketEvent& event) {
    seen.names.push_back(name_of(event));
    if (auto* e = std::get_if<cs::socket_event::SocketError>(&event)) seen.errors.push_back(e->what());
  };
  for (int i = 0; i < 6; ++i) {
    auto event = co_await ev_rx.recv();
    record(*event);
  }
  // Given up: nothing more until the signal.
  asio::steady_timer quiet(executor, std::chrono::milliseconds(200));
  co_await quiet.async_wait(asio::use_awaitable);
  for (auto& event : ev_rx.take_ready(100)) record(event);
  reconnect.set(1);
  auto again = co_await ev_rx.recv();
  record(*again);
  tasks.cancel(asio::cancellation_type::terminal);
  co_await tasks.wait_empty();
  co_return seen;
}

TEST(ChatSocketTask, FiveFailedOpeningsThenTheReconnectSignal) {
  const std::uint16_t port = hm_test::free_port();
  const Seen seen = hm_test::run_async(boxed(give_up_and_retry(port))).value();
  EXPECT_EQ(seen.names,
            (std::vector<std::string>{"error", "error", "error", "error", "error", "unreachable", "error"}));
  for (const auto& e : seen.errors) {
    EXPECT_TRUE(e.starts_with("failed to connect chat websocket: ")) << e;
    EXPECT_EQ(e.find("secret-token"), std::string::npos) << e;
    EXPECT_EQ(e.find("ws://"), std::string::npos) << e;
  }
}

// A frame that does not read is one error line and the connection goes on;
// a failed read loses the connection. The reader's own error stays beneath
// the line where there is one.
TEST(ChatSocketFrames, EachTroubleIsOneErrorLine) {
  using Kind = cs::FrameItem::Kind;
  const struct {
    const char* what;
    cs::FrameItem item;
    std::string line;
    bool lost;
    bool caused;
    cs::ChatSocketAction action;
  } cases[] = {
      {"not JSON", {Kind::Text, "{"}, "failed to parse chat event: ", false, true, cs::ChatSocketAction::Continue},
      {"a kind of a newer service",
       {Kind::Text, R"({"kind":"brand_new_kind"})"},
       "failed to decode chat event: unknown variant `brand_new_kind`",
       false,
       false,
       cs::ChatSocketAction::Continue},
      {"a failed read",
       {Kind::ReadError, "reset"},
       "chat websocket read failed: reset",
       true,
       false,
       cs::ChatSocketAction::Reconnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = common::sync::channel<cs::ChatSocketEvent>();
    EXPECT_EQ(cs::chat_socket_action_for_frame(c.item, tx), c.action);
    auto told = rx.take_ready(2);
    ASSERT_EQ(told.size(), 1u);
    const auto* error = std::get_if<cs::socket_event::SocketError>(&told[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(std::string_view(error->what()).starts_with(c.line)) << error->what();
    EXPECT_EQ(error->lost, c.lost);
    EXPECT_EQ(error->cause() != nullptr, c.caused);
  }
}

}  // namespace
}  // namespace hm_tui::test
