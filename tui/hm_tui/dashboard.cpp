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

#include <algorithm>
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

bool plain_char(const Key& key, char32_t ch) {
  return key.code == KeyCode::Char && key.ch == ch && !(key.modifiers & (input::kControl | input::kAlt));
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
    // While the command list shows, these move in it as in every list.
    case KeyCode::Home:
      app.slash_popup_open() ? app.slash_select_at(0) : app.move_chat_cursor_home();
      return;
    case KeyCode::End:
      app.slash_popup_open() ? app.slash_select_at(std::numeric_limits<long>::max()) : app.move_chat_cursor_end();
      return;
    case KeyCode::PageUp:
      app.slash_popup_open() ? app.slash_select_by(-render::kSlashRows) : app.scroll_back(kPageLines);
      return;
    case KeyCode::PageDown:
      app.slash_popup_open() ? app.slash_select_by(render::kSlashRows) : app.scroll_forward(kPageLines);
      return;
    case KeyCode::Esc:
      app.escape_pressed();
      return;
    case KeyCode::Char:
      break;
    default:
      return;  // BackTab, Insert, function keys
  }
  // As in other terminal programs, "?" on an empty line shows the keys.
  if (plain_char(key, U'?') && app.chat_input.empty()) {
    app.open_overlay(app::OverlayKind::Keys);
    return;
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

// Typing does not reach the input line while a popup is open; while its
// filter is typed, characters go to the filter.
void popup_key(app::TuiApp& app, const Key& key) {
  auto& popup = *app.popup;
  if (popup.filtering) {
    if (key.code == KeyCode::Enter) {
      popup.filtering = false;
    } else if (key.code == KeyCode::Esc) {
      app.popup_back();
    } else if (key.code == KeyCode::Backspace) {
      if (!popup.filter.empty()) popup.filter.erase(text::prev_boundary(popup.filter, popup.filter.size()));
      app.clamp_popup_selection();
    } else if (key.code == KeyCode::Char && !(key.modifiers & (input::kControl | input::kAlt))) {
      if (popup.filter.size() < 200) text::append_utf8(popup.filter, key.ch);
      app.clamp_popup_selection();
    } else if (key.code == KeyCode::Up) {
      app.popup_move_up();
    } else if (key.code == KeyCode::Down) {
      app.popup_move_down();
    }
    return;
  }
  switch (key.code) {
    case KeyCode::Enter:
      app.popup_enter();
      return;
    case KeyCode::Up:
      app.popup_move_up();
      return;
    case KeyCode::Down:
      app.popup_move_down();
      return;
    case KeyCode::PageUp:
      app.popup_move_by(-static_cast<long>(kPageLines));
      return;
    case KeyCode::PageDown:
      app.popup_move_by(static_cast<long>(kPageLines));
      return;
    case KeyCode::Home:
      app.popup_move_to_end(false);
      return;
    case KeyCode::End:
      app.popup_move_to_end(true);
      return;
    case KeyCode::Esc:
      app.popup_back();
      return;
    default:
      break;
  }
  if (plain_char(key, U'k')) app.popup_move_up();
  else if (plain_char(key, U'j')) app.popup_move_down();
  else if (plain_char(key, U'q')) app.popup_back();
  else if (plain_char(key, U'?')) app.open_overlay(app::OverlayKind::Keys);
  else if (plain_char(key, U'/') && popup.level == app::PopupLevel::Items) popup.filtering = true;
}

// The overlay takes every key: the list keys scroll it, the rest close it.
void overlay_key(app::TuiApp& app, const Key& key) {
  auto& scroll = app.overlay->scroll;
  if (key.code == KeyCode::Up || plain_char(key, U'k')) scroll = scroll > 0 ? scroll - 1 : 0;
  else if (key.code == KeyCode::Down || plain_char(key, U'j')) ++scroll;
  else if (key.code == KeyCode::PageUp) scroll = scroll > kPageLines ? scroll - kPageLines : 0;
  else if (key.code == KeyCode::PageDown) scroll += kPageLines;
  else if (key.code == KeyCode::Home) scroll = 0;
  else if (key.code == KeyCode::End) scroll = std::numeric_limits<std::size_t>::max() / 2;
  else app.overlay.reset();
}

}  // namespace

EventOutcome handle_terminal_event(app::TuiApp& app, const input::Event& event) {
  EventOutcome out;
  if (const auto* paste = std::get_if<input::Paste>(&event)) {
    app.insert_chat_text(paste->text);
  } else if (const auto* mouse = std::get_if<input::Mouse>(&event)) {
    if (app.popup || app.overlay) return out;
    if (mouse->kind == input::MouseKind::WheelUp) out.scroll = kWheelLines;
    else if (mouse->kind == input::MouseKind::WheelDown) out.scroll = -kWheelLines;
  } else if (const auto* key = std::get_if<Key>(&event)) {
    if (key->kind != input::KeyKind::Press) return out;
    if ((key->modifiers & input::kControl) && is_char(*key, 'c')) {
      out.quit = app.confirm_exit_request();
      return out;
    }
    if (app.overlay) overlay_key(app, *key);
    else if (app.popup) popup_key(app, *key);
    else chat_key(app, *key);
  }
  if (app.popup_request) app.open_requested_popup();
  return out;
}

namespace {

// The app's requests, one at a time in the order they were made (a
// preference write and a later read of the same preferences must not
// cross), each answer handed back to the loop.
boost::asio::awaitable<void> serve_requests(transport::HttpTransport& transport,
                                            common::sync::Receiver<app::ServiceRequest> requests,
                                            common::sync::Sender<app::Applied> answers) {
  for (;;) {
    auto next = requests.recv();
    auto request = co_await std::move(next);
    if (!request) co_return;
    auto running = request->run(transport);
    app::Applied applied = co_await std::move(running);
    if (!answers.send(std::move(applied))) co_return;
  }
}

void start_requests(app::TuiApp& app, common::sync::Sender<app::ServiceRequest>& requests) {
  while (!app.requests.empty()) {
    app::ServiceRequest request = std::move(app.requests.front());
    app.requests.pop_front();
    // The first one waiting is under way; a read behind it answers for
    // every later copy of itself (a key held down while the service hangs).
    const bool queued = app.waiting_for.size() > 1 && std::find(app.waiting_for.begin() + 1, app.waiting_for.end(),
                                                                request.what) != app.waiting_for.end();
    if (request.read && queued) continue;
    app.waiting_for.push_back(request.what);
    if (!requests.send(std::move(request))) app.waiting_for.pop_back();
  }
}

}  // namespace

boost::asio::awaitable<common::Result<void>> run_dashboard(std::shared_ptr<transport::SharedEndpoint> endpoint,
                                                           transport::HttpTransport& transport,
                                                           config::LaunchContext context) {
  auto entered = terminal::Terminal::enter();
  if (!entered.ok()) co_return common::failure(transport::tui_error(entered.error()));
  std::unique_ptr<terminal::Terminal> term = std::move(*entered);

  app::TuiApp app(endpoint->endpoint());
  app.start_launcher_context(std::move(context));

  // The socket tasks and the requests on a strand of their own: the loop
  // below blocks its thread while it waits for the terminal. Leaving cancels
  // them (the group's end).
  auto executor = co_await boost::asio::this_coro::executor;
  common::TaskGroup sockets(boost::asio::make_strand(executor), "hm-tui sockets");
  auto [request_tx, request_rx] = common::sync::channel<app::ServiceRequest>();
  auto [answer_tx, answer_rx] = common::sync::channel<app::Applied>();
  sockets.spawn(serve_requests(transport, std::move(request_rx), std::move(answer_tx)));
  auto [chat_tx, chat_rx] = common::sync::channel<chat_socket::ChatClientMessage>();
  auto [event_tx, event_rx] = common::sync::channel<chat_socket::ChatSocketEvent>();
  app.chat_sender = std::move(chat_tx);
  sockets.spawn(chat_socket::run_chat_socket(endpoint, std::move(chat_rx), std::move(event_tx),
                                             app.reconnect_signal.subscribe()));
  auto [runtime_tx, runtime_rx] = common::sync::channel<runtime_socket::RuntimeSocketEvent>();
  sockets.spawn(runtime_socket::run_runtime_sockets(endpoint, std::move(runtime_tx), app.reconnect_signal.subscribe()));

  for (;;) {
    start_requests(app, request_tx);
    for (auto& applied : answer_rx.take_ready(std::numeric_limits<std::size_t>::max())) {
      if (!app.waiting_for.empty()) app.waiting_for.pop_front();
      applied(app);
    }
    for (auto& event : event_rx.take_ready(std::numeric_limits<std::size_t>::max()))
      app.apply_chat_socket_event(std::move(event));
    for (auto& event : runtime_rx.take_ready(std::numeric_limits<std::size_t>::max()))
      app.apply_runtime_socket_event(std::move(event));
    app.expire_exit();
    app.log_status();
    const auto [width, height] = term->size();
    canvas::Canvas frame(width, height);
    const render::FrameInfo info = render::render(frame, app);
    if (info.scroll_top) app.chat_scroll = std::min(app.chat_scroll, *info.scroll_top);
    if (info.overlay_top && app.overlay) app.overlay->scroll = std::min(app.overlay->scroll, *info.overlay_top);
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
      const EventOutcome outcome = handle_terminal_event(app, *event);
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
