#pragma once

// The full-screen program's one state object: the launcher preferences read
// at start, the local choice of agent, profile, workspace and session (seeded
// from a launch), the chat state and transcript, the input line with its
// history and the slash-command selection, the chat commands and the exit
// confirmation; the dashboard's lists kept current by the state streams, and
// the one open popup (settings or runtime status) with the picker's data.
// Owned and changed by the dashboard loop alone; the renderer only reads it.
// What goes to the chat leaves through the chat socket task's queue; the
// popups' requests are awaited by the loop.

#include "hm_client/endpoint.hpp"
#include "hm_client/launcher/types.hpp"
#include "hm_client/runtime/types.hpp"
#include "hm_client/state/chat.hpp"
#include "hm_tui/chat.hpp"
#include "hm_tui/chat_socket.hpp"
#include "hm_tui/config.hpp"
#include "hm_tui/data.hpp"
#include "hm_tui/runtime_socket.hpp"
#include "hm_tui/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hm_tui::app {

using Clock = std::chrono::steady_clock;

using hm_tui::StatusSource;

using data::AgentPickerSnapshot;

// The profile choice "no managed profile": the service takes it as such in a
// message, and it is written to the preferences as no profile.
inline constexpr const char* kDirectProfile = "direct";

enum class PopupMode { Menu, Category };
enum class PopupLevel { Categories, Items, Detail };

// Menu: opened on the top-level list (/settings, /status); Category: opened
// on the item list of `category` (/agent, /profile, /workspaces, /sessions),
// and leaving that list closes the popup.
struct PopupState {
  PopupMode mode = PopupMode::Menu;
  PopupLevel level = PopupLevel::Categories;
  std::size_t category = 0;
  std::size_t return_index = 0;
  std::size_t selected = 0;
  bool settings = true;  // false: the runtime status popup
  // The item list shows only rows holding `filter` (any case); while
  // `filtering`, typed characters go to it.
  std::string filter;
  bool filtering = false;
};

// A page of text over the screen, scrolled by the list keys: the keys
// themselves, or every status line so far in full.
enum class OverlayKind { Keys, Log };
struct Overlay {
  OverlayKind kind = OverlayKind::Keys;
  std::size_t scroll = 0;
};

// A popup a slash command asked for; the loop opens it (with its requests)
// right after the key.
enum class PopupRequest { Status, Settings, Agents, Profiles, Workspaces, Sessions };

// A preference write of a choice: none, the request, or why none can be made.
using PrefOperation =
    std::variant<std::monostate, hm_client::RequestSpec<hm_client::launcher::types::LauncherPreferencesResponse>,
                 std::string>;

inline constexpr std::size_t kSettingsRows = 5;
inline constexpr std::size_t kStatusRows = 4;
inline constexpr const char* kSettingsReadOnly = "settings are read-only";

inline constexpr const char* kChatTaskGone = "chat websocket task is not running";
inline constexpr const char* kUnreachable = "Daemon unreachable. Type `reconnect` to retry.";

class TuiApp;

// A request to the service whose answer changes the app. The loop runs it
// beside itself, so a service that accepts and never answers stops neither
// drawing nor keys, and applies the answer when it comes; the screen names
// what it waits for meanwhile.
using Applied = std::function<void(TuiApp&)>;
struct ServiceRequest {
  std::string what;  // "launcher preferences", after "waiting for the service: "
  std::function<boost::asio::awaitable<Applied>(transport::HttpTransport&)> run;
  // A read: while one of the same waits its turn, another adds nothing.
  bool read = false;
};

// An Applied that owns `value` (an answer, which may be move-only) and hands
// it to `apply`.
template <class T, class F>
Applied applied_with(T value, F apply) {
  auto held = std::make_shared<T>(std::move(value));
  return [held, apply](TuiApp& app) { apply(app, *held); };
}

class TuiApp {
 public:
  static constexpr std::size_t kHistoryLimit = 200;

  TuiApp() = default;
  explicit TuiApp(const hm_client::endpoint::ServerEndpoint&) {}

  // The choices the picker works on; none means "not chosen anywhere".
  std::optional<std::string> effective_agent() const;
  std::optional<std::string> effective_profile() const;
  // What the screen shows and what a message or a resume sends: "direct" when
  // no profile is chosen anywhere. The service takes a message's agent only
  // together with its profile, so leaving it out had another agent answer.
  std::string shown_profile() const;
  std::optional<std::string> effective_workspace() const;
  void seed_launch_context(const config::LaunchContext& context);
  bool agent_config_editable() const;
  // Ctrl+C: true when a second press came within 2 s of the first.
  bool confirm_exit_request(Clock::time_point now = Clock::now());
  // The loop's check: an armed exit lapses after 2 s.
  void expire_exit(Clock::time_point now = Clock::now());
  // Esc outside popups: cancels a running turn, else clears the input.
  void escape_pressed();
  // The launch context, then one read of the launcher preferences (a
  // failure stays silent) queued.
  void start_launcher_context(config::LaunchContext context);
  // The same, with the read awaited.
  boost::asio::awaitable<void> sync_launcher_context(transport::HttpTransport& transport,
                                                     config::LaunchContext context);
  // Every queued request run and applied in turn (what the loop does beside
  // itself, for callers that may wait).
  boost::asio::awaitable<void> run_requests(transport::HttpTransport& transport);
  // The text of the status row while requests are unanswered.
  std::optional<std::string> waiting_text() const;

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
  // To a row of the list, or by rows from the chosen one; held at its ends,
  // where Up and Down go round.
  void slash_select_at(long row);
  void slash_select_by(long rows);
  void accept_slash_selection(bool with_space);
  void record_input_history(std::string_view text);
  // Enter: a slash command, the reconnect word, or a message for the agent.
  void submit_chat_input(Clock::time_point now = Clock::now());
  bool run_slash_command(const std::string& command, const std::optional<std::string>& argument);
  bool intercept_reconnect_command(std::string_view line);
  bool send_chat_command(chat_socket::ChatClientMessage message);
  void submit_user_message(const std::string& text);
  void prepare_new_chat_session();
  // `keep_transcript`: the session the screen shows, resumed on a new
  // connection.
  void resume_chat_session(std::string_view id, bool keep_transcript = false);
  void set_chat_mode(std::string_view argument);
  void clear_pending_permission_after_response(std::string hint_text);
  void push_help_message();
  void append_request_echo(const std::string& text);
  void push_notice(std::string text);
  // A notice of the user's own doing: the transcript follows the bottom.
  void push_local_notice(std::string text);

  // One event of the chat socket task, folded into the transcript and the
  // chat state.
  void apply_chat_socket_event(chat_socket::ChatSocketEvent event);
  void upsert_work_message(const std::optional<std::string>& id, std::string text);
  void scroll_back(std::size_t lines);
  void scroll_forward(std::size_t lines);

  // The welcome screen is up while nothing has happened in the chat.
  bool shows_welcome() const;

  // The popups. Counts and marks read the picker and the dashboard lists.
  std::size_t popup_item_count(bool settings, std::size_t category) const;
  void clamp_popup_selection();
  void popup_move_up();
  void popup_move_down();
  // By `rows` without wrapping (PageUp/PageDown), or to the first or last
  // row (Home/End).
  void popup_move_by(long rows);
  void popup_move_to_end(bool last);
  // The rows Up and Down move over: the categories, or the items the filter
  // leaves (their indexes).
  std::vector<std::size_t> popup_choices() const;
  void popup_back();
  void open_overlay(OverlayKind kind);
  // The overlay's lines for a page `width` wide.
  std::vector<std::string> overlay_lines(std::size_t width) const;
  // The status row's text joins the message log when it changed.
  void log_status();
  std::vector<const hm_client::sessions::types::LaunchSessionInfo*> agent_session_items() const;
  std::string agent_category_value(std::size_t category) const;
  bool agent_item_is_effective(std::size_t category, std::size_t index) const;
  void apply_agent_popup_selection(std::size_t category, std::size_t index);
  void apply_session_popup_selection(std::size_t index);
  PrefOperation agent_popup_pref_operation(std::size_t category) const;
  // Each queues its request; the awaitable forms below also run it.
  void queue_agent_popup_selection(std::size_t category);
  void queue_agent_picker_refresh();
  void queue_status_snapshot_refresh();
  void open_agent_category_popup(std::size_t category);
  void open_settings_popup();
  void open_status_popup();
  // What a slash command asked for, taken and opened.
  void open_requested_popup();
  void popup_enter();
  boost::asio::awaitable<void> sync_agent_popup_selection(std::size_t category, transport::HttpTransport& transport);
  boost::asio::awaitable<void> refresh_agent_picker(transport::HttpTransport& transport);
  boost::asio::awaitable<void> refresh_status_snapshot(transport::HttpTransport& transport);
  boost::asio::awaitable<void> open_requested_popup(transport::HttpTransport& transport);
  boost::asio::awaitable<void> popup_enter(transport::HttpTransport& transport);

  // A list of a state stream replaces the dashboard's, or its error becomes
  // the status message.
  void apply_runtime_socket_event(runtime_socket::RuntimeSocketEvent event);
  void on_runtime_snapshot_updated(StatusSource source);
  // A success of `source` clears a message of its own or of none.
  void clear_status_of(StatusSource source);

  std::optional<std::size_t> history_index;
  hm_client::state::chat::ChatState chat;
  AgentPickerSnapshot picker;
  std::vector<chat::ChatMessage> messages;
  std::string chat_input;
  std::vector<std::string> input_history;
  std::string saved_input;
  std::optional<std::string> selected_agent;
  std::optional<std::string> selected_profile;
  std::optional<std::string> selected_workspace;
  std::optional<std::string> started_in;
  std::optional<std::string> selected_session;
  std::optional<std::string> reconnect_resume_session;
  std::optional<std::string> activity_text;
  std::optional<std::string> status_message;
  std::optional<std::string> hint;
  std::optional<Clock::time_point> last_submit_at;
  std::optional<std::string> last_submit_text;
  std::optional<Clock::time_point> turn_started_at;
  std::optional<Clock::time_point> exit_armed_at;
  std::size_t input_cursor = 0;
  std::size_t chat_scroll = 0;
  std::size_t slash_selected = 0;
  bool chat_connected = false;
  bool reconnect_offered = false;
  bool start_new_session = false;
  bool chat_started = false;
  std::optional<StatusSource> status_source;
  std::optional<PopupState> popup;
  std::optional<PopupRequest> popup_request;
  data::DashboardSnapshot snapshot;
  std::optional<Clock::time_point> last_refresh_at;
  // The sending end of the chat socket task's queue (none before it starts),
  // and the wake-up of socket tasks that gave up.
  std::optional<common::sync::Sender<chat_socket::ChatClientMessage>> chat_sender;
  chat_socket::ReconnectSignal reconnect_signal{0};
  // Requests not yet started, and what the started ones wait for (oldest
  // first; they are answered in that order).
  std::deque<ServiceRequest> requests;
  std::deque<std::string> waiting_for;
  std::optional<Overlay> overlay;
  std::deque<std::string> message_log;
  static constexpr std::size_t kMessageLogLimit = 500;

 private:
  std::size_t cursor() const;
  void edited();
  void clear_status_of_chat();
  // A lost connection or a failed turn: no turn runs any more.
  void lost_turn();
  std::optional<std::string> last_logged_;
  // What the screen showed when a replay began, until it is done.
  std::optional<std::vector<chat::ChatMessage>> replaced_;
  void apply_session_update(const common::Json& payload);
  void apply_chat_event(hm_client::events::chat::ChatEvent& event);
  std::size_t popup_rows() const;
};

// The command word and the rest, trimmed; none when the rest is empty.
std::pair<std::string, std::optional<std::string>> split_slash_command(std::string_view text);

}  // namespace hm_tui::app
