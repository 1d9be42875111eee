#pragma once

// The full-screen program's one state object: the launcher preferences read
// at start, the local choice of agent, profile, workspace and session (seeded
// from a launch), the transcript, the input line with its history and the
// slash-command selection, and the exit confirmation. Owned and changed by
// the dashboard loop alone; the renderer only reads it.

#include "hm_client/endpoint.hpp"
#include "hm_client/launcher/types.hpp"
#include "hm_tui/chat.hpp"
#include "hm_tui/config.hpp"
#include "hm_tui/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hm_tui::app {

using Clock = std::chrono::steady_clock;

// Which producer wrote the status message; a later success of the same
// producer clears only its own message.
enum class StatusSource { Channels = 0, Tunnels = 1, AgentHosts = 2, Sessions = 3, Settings = 5, Chat = 6, Status = 8 };

// What the screens read of the chat socket's state; the chat socket fills it.
struct ChatStatus {
  std::optional<std::string> session_id;
  std::optional<std::string> default_agent;
  bool busy = false;
};

struct AgentPickerSnapshot {
  std::optional<hm_client::launcher::types::LauncherPreferencesResponse> preferences;
};

class TuiApp {
 public:
  static constexpr std::size_t kHistoryLimit = 200;

  TuiApp() = default;
  explicit TuiApp(const hm_client::endpoint::ServerEndpoint&) {}

  // The choices the picker works on; none means "not chosen anywhere".
  std::optional<std::string> effective_agent() const;
  std::optional<std::string> effective_profile() const;
  std::optional<std::string> effective_workspace() const;
  void seed_launch_context(const config::LaunchContext& context);
  bool agent_config_editable() const;
  // Ctrl+C: true when a second press came within 2 s of the first.
  bool confirm_exit_request(Clock::time_point now = Clock::now());
  // The loop's check: an armed exit lapses after 2 s.
  void expire_exit(Clock::time_point now = Clock::now());
  // Esc outside popups: clears the input while no turn runs.
  void escape_pressed();
  // One read of the launcher preferences (a failure stays silent), then the
  // launch context.
  boost::asio::awaitable<void> sync_launcher_context(transport::HttpTransport& transport,
                                                     config::LaunchContext context);

  // The input editor; cursors are byte indexes on character boundaries.
  void insert_chat_text(std::string_view text);
  void delete_chat_char();
  void delete_chat_forward_char();
  void delete_chat_word();
  void delete_chat_to_end();
  void clear_chat_input();
  void move_chat_cursor_left();
  void move_chat_cursor_right();
  void move_chat_cursor_word_left();
  void move_chat_cursor_word_right();
  void move_chat_cursor_home();
  void move_chat_cursor_end();
  void chat_up();
  void chat_down();
  bool slash_popup_open() const;
  void slash_select_prev();
  void slash_select_next();
  void accept_slash_selection(bool with_space);
  void record_input_history(std::string_view text);
  // Enter: until the chat socket carries it, the line only goes to the
  // history (a plain line, trimmed; never a command) and the input empties.
  void submit_chat_input();
  void scroll_back(std::size_t lines);
  void scroll_forward(std::size_t lines);

  // The welcome screen is up while nothing has happened in the chat.
  bool shows_welcome() const;

  std::optional<std::size_t> history_index;
  ChatStatus chat;
  AgentPickerSnapshot picker;
  std::vector<chat::ChatMessage> messages;
  std::string chat_input;
  std::vector<std::string> input_history;
  std::string saved_input;
  std::optional<std::string> selected_agent;
  std::optional<std::string> selected_profile;
  std::optional<std::string> selected_workspace;
  std::optional<std::string> selected_session;
  std::optional<std::string> status_message;
  std::optional<std::string> hint;
  std::optional<Clock::time_point> turn_started_at;
  std::optional<Clock::time_point> exit_armed_at;
  std::size_t input_cursor = 0;
  std::size_t chat_scroll = 0;
  std::size_t slash_selected = 0;
  bool start_new_session = false;
  bool chat_started = false;
  std::optional<StatusSource> status_source;

 private:
  std::size_t cursor() const;
  void edited();
};

}  // namespace hm_tui::app
