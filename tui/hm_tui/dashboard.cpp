#include "hm_tui/dashboard.hpp"

#include "common/task_group.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include "hm_tui/canvas.hpp"
#include "hm_tui/chat_socket.hpp"
#include "hm_tui/render.hpp"
#include "hm_tui/runtime_socket.hpp"
#include "hm_tui/terminal.hpp"
#include "hm_tui/text.hpp"

#include <limits>

namespace hm_tui::dashboard {

using input::Key;
using input::KeyCode;

namespace {

constexpr std::chrono::milliseconds kIdleWait{100};
constexpr int kBatch = 256;
constexpr long kWheelLines = 4;
constexpr std::size_t kPageLines = 10;

bool is_char(const Key& key, char lower) {
  return key.code == KeyCode::Char &&
         (key.ch == static_cast<char32_t>(lower) || key.ch == static_cast<char32_t>(lower - 'a' + 'A'));
}

void chat_key(app::TuiApp& app, const Key& key) {
  const bool alt = key.modifiers & input::kAlt;
  const bool control = key.modifiers & input::kControl;
  const bool shift = key.modifiers & input::kShift;
  switch (key.code) {
    case KeyCode::Backspace:
      app.delete_chat_char();
      return;
    case KeyCode::Delete:
      app.delete_chat_forward_char();
      return;
    case KeyCode::Enter:
      if (shift || alt) {
        app.insert_chat_text("\n");
        return;
      }
      if (app.slash_popup_open()) app.accept_slash_selection(false);
      app.submit_chat_input();
      return;
    case KeyCode::Tab:
      if (app.slash_popup_open()) app.accept_slash_selection(true);
      return;
    case KeyCode::Left:
      alt ? app.move_chat_cursor_word_left() : app.move_chat_cursor_left();
      return;
    case KeyCode::Right:
      alt ? app.move_chat_cursor_word_right() : app.move_chat_cursor_right();
      return;
    case KeyCode::Up:
      app.slash_popup_open() ? app.slash_select_prev() : app.chat_up();
      return;
    case KeyCode::Down:
      app.slash_popup_open() ? app.slash_select_next() : app.chat_down();
      return;
    case KeyCode::Home:
      app.move_chat_cursor_home();
      return;
    case KeyCode::End:
      app.move_chat_cursor_end();
      return;
    case KeyCode::PageUp:
      app.scroll_back(kPageLines);
      return;
    case KeyCode::PageDown:
      app.scroll_forward(kPageLines);
      return;
    case KeyCode::Esc:
      app.escape_pressed();
      return;
    case KeyCode::Char:
      break;
    default:
      return;  // BackTab, Insert, function keys
  }
  if (control) {
    if (is_char(key, 'a')) app.move_chat_cursor_home();
    else if (is_char(key, 'e')) app.move_chat_cursor_end();
    else if (is_char(key, 'k')) app.delete_chat_to_end();
    else if (is_char(key, 'u')) app.clear_chat_input();
    else if (is_char(key, 'w')) app.delete_chat_word();
    return;
  }
  std::string text;
  text::append_utf8(text, key.ch);
  app.insert_chat_text(text);
}

// Typing does not reach the input line while a popup is open.
void popup_key(app::TuiApp& app, const Key& key, EventOutcome& out) {
  switch (key.code) {
    case KeyCode::Enter:
      out.popup_enter = true;
      return;
    case KeyCode::Up:
      app.popup_move_up();
      return;
    case KeyCode::Down:
      app.popup_move_down();
      return;
    case KeyCode::Esc:
      app.popup_back();
      return;
    default:
      return;
  }
}

}  // namespace

EventOutcome handle_terminal_event(app::TuiApp& app, const input::Event& event) {
  EventOutcome out;
  if (const auto* paste = std::get_if<input::Paste>(&event)) {
    app.insert_chat_text(paste->text);
  } else if (const auto* mouse = std::get_if<input::Mouse>(&event)) {
    if (app.popup) return out;
    if (mouse->kind == input::MouseKind::WheelUp) out.scroll = kWheelLines;
    else if (mouse->kind == input::MouseKind::WheelDown) out.scroll = -kWheelLines;
  } else if (const auto* key = std::get_if<Key>(&event)) {
    if (key->kind != input::KeyKind::Press) return out;
    if ((key->modifiers & input::kControl) && is_char(*key, 'c')) {
      out.quit = app.confirm_exit_request();
      return out;
    }
    if (app.popup) popup_key(app, *key, out);
    else chat_key(app, *key);
  }
  return out;
}

boost::asio::awaitable<EventOutcome> handle_terminal_event(app::TuiApp& app, const input::Event& event,
                                                           transport::HttpTransport& transport) {
  EventOutcome out = handle_terminal_event(app, event);
  if (out.popup_enter) {
    auto enter = app.popup_enter(transport);
    co_await std::move(enter);
  }
  if (app.popup_request) {
    auto open = app.open_requested_popup(transport);
    co_await std::move(open);
  }
  co_return out;
}

boost::asio::awaitable<common::Result<void>> run_dashboard(std::shared_ptr<transport::SharedEndpoint> endpoint,
                                                           transport::HttpTransport& transport,
                                                           config::LaunchContext context) {
  auto entered = terminal::Terminal::enter();
  if (!entered.ok()) co_return common::failure(transport::tui_error(entered.error()));
  std::unique_ptr<terminal::Terminal> term = std::move(*entered);

  app::TuiApp app(endpoint->endpoint());
  auto sync = app.sync_launcher_context(transport, std::move(context));
  co_await std::move(sync);

  // The chat socket task on a strand of its own: the loop below blocks its
  // thread while it waits for the terminal. Leaving cancels it (the group's
  // end).
  auto executor = co_await boost::asio::this_coro::executor;
  common::TaskGroup sockets(boost::asio::make_strand(executor), "hm-tui sockets");
  auto [chat_tx, chat_rx] = common::sync::channel<chat_socket::ChatClientMessage>();
  auto [event_tx, event_rx] = common::sync::channel<chat_socket::ChatSocketEvent>();
  app.chat_sender = std::move(chat_tx);
  sockets.spawn(chat_socket::run_chat_socket(endpoint, std::move(chat_rx), std::move(event_tx),
                                             app.reconnect_signal.subscribe()));
  auto [runtime_tx, runtime_rx] = common::sync::channel<runtime_socket::RuntimeSocketEvent>();
  sockets.spawn(runtime_socket::run_runtime_sockets(endpoint, std::move(runtime_tx), app.reconnect_signal.subscribe()));

  for (;;) {
    for (auto& event : event_rx.take_ready(std::numeric_limits<std::size_t>::max()))
      app.apply_chat_socket_event(std::move(event));
    for (auto& event : runtime_rx.take_ready(std::numeric_limits<std::size_t>::max()))
      app.apply_runtime_socket_event(std::move(event));
    app.expire_exit();
    const auto [width, height] = term->size();
    canvas::Canvas frame(width, height);
    const render::FrameInfo info = render::render(frame, app);
    if (info.scroll_top) app.chat_scroll = std::min(app.chat_scroll, *info.scroll_top);
    auto drawn = term->draw(frame);
    if (!drawn.ok()) co_return common::failure(transport::tui_error(drawn.error()));

    auto ready = term->poll(kIdleWait);
    if (!ready.ok()) co_return common::failure(transport::tui_error(ready.error()));
    if (!*ready) continue;

    long scroll = 0;
    bool quit = false;
    for (int handled = 0; handled < kBatch;) {
      auto event = term->read();
      if (!event.ok()) co_return common::failure(transport::tui_error(event.error()));
      ++handled;
      auto handled_event = handle_terminal_event(app, *event, transport);
      const EventOutcome outcome = co_await std::move(handled_event);
      scroll += outcome.scroll;
      if (outcome.quit) {
        quit = true;
        break;
      }
      auto more = term->poll(std::chrono::milliseconds(0));
      if (!more.ok()) co_return common::failure(transport::tui_error(more.error()));
      if (!*more) break;
    }
    if (scroll > 0) app.scroll_back(static_cast<std::size_t>(scroll));
    else if (scroll < 0) app.scroll_forward(static_cast<std::size_t>(-scroll));
    if (quit) co_return common::Result<void>::success();
  }
}

}  // namespace hm_tui::dashboard
