/*
 * Changes the terminal app's state in answer to keys and to replies of the service. Choices made
 * in this run come before the saved preferences when the agent, profile and workspace are worked
 * out. Work for the service waits in a queue, and each request ends in a function that is applied
 * to the app after its wait. The chat input is a string with a byte offset as cursor; edits go
 * through a cursor rounded to a character boundary and then drop the history position and the
 * slash selection.
 */
#include "hm_tui/app.hpp"

#include "common/unicode.hpp"
#include "hm_tui/text.hpp"

#include <algorithm>
#include <limits>

namespace hm_tui::app {

namespace {

// False at the end of the text, so callers may pass the cursor as it is.
bool white_at(std::string_view text, std::size_t at) {
  return at < text.size() && text::is_white_space(text::decode(text, at).ch);
}

// Steps back a whole character before testing, because white space can take more than one byte.
bool white_before(std::string_view text, std::size_t at) {
  return at > 0 && white_at(text, text::prev_boundary(text, at));
}

// Counts characters, not bytes, so that a column means the same on lines with multi-byte text.
// Both ends should be character boundaries.
std::size_t char_count(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; i = text::next_boundary(text, i)) ++n;
  return n;
}

}  // namespace

std::optional<std::string> TuiApp::effective_agent() const {
  if (selected_agent) return selected_agent;
  if (picker.preferences) return picker.preferences->selected_agent;
  return std::nullopt;
}

// The order is the choice made here, the profile saved for the effective agent, then the general
// default. An agent entry without a profile falls through to that default.
std::optional<std::string> TuiApp::effective_profile() const {
  if (selected_profile) return selected_profile;
  if (!picker.preferences) return std::nullopt;
  const auto& prefs = *picker.preferences;
  if (auto agent = effective_agent()) {
    auto entry = prefs.agent_preferences.find(*agent);
    if (entry != prefs.agent_preferences.end() && entry->second.profile_id) return entry->second.profile_id;
  }
  return prefs.default_profile_id;
}

std::string TuiApp::shown_profile() const { return effective_profile().value_or(kDirectProfile); }

std::optional<std::string> TuiApp::effective_workspace() const {
  if (selected_workspace) return selected_workspace;
  // A workspace chosen for the agent before, else the folder the program
  // was started in, as the agents' own command lines work in theirs.
  if (!picker.preferences) return started_in;
  const auto& prefs = *picker.preferences;
  auto agent = effective_agent();
  if (!agent) return started_in;
  auto entry = prefs.agent_preferences.find(*agent);
  // An entry without a workspace counts the same as no entry.
  if (entry == prefs.agent_preferences.end() || !entry->second.workspace) return started_in;
  return entry->second.workspace;
}

void TuiApp::seed_launch_context(const config::LaunchContext& context) {
  started_in = context.started_in;
  // Without a launch target only the start folder is taken over, and the selections stay as they
  // were.
  if (!context.launch_target) return;
  selected_agent = context.launch_target;
  selected_profile = context.profile_id;
  selected_workspace = context.cwd;
  selected_session = context.session_id;
  start_new_session = !context.session_id.has_value();
}

bool TuiApp::agent_config_editable() const {
  const bool user_message = std::any_of(messages.begin(), messages.end(), [](const chat::ChatMessage& m) {
    return m.kind == chat::ChatMessageKind::User;
  });
  // Any sign of a conversation locks the settings, even a user message that has no session id yet.
  // Notices alone do not.
  return !chat_started && !selected_session && !chat.session_id && !user_message && !chat.turn_active;
}

// The first request arms the exit and a second within two seconds confirms it. Armed at 10 s, a
// request at 12 s returns true, while one at 13 s arms it anew and returns false.
bool TuiApp::confirm_exit_request(Clock::time_point now) {
  if (exit_armed_at && now >= *exit_armed_at && now - *exit_armed_at <= std::chrono::seconds(2)) {
    exit_armed_at.reset();
    return true;
  }
  exit_armed_at = now;
  status_message.reset();
  status_source.reset();
  hint.reset();
  return false;
}

// The exact opposite of the window in confirm_exit_request: at two seconds sharp the exit is still
// armed. A time before the arming also clears it.
void TuiApp::expire_exit(Clock::time_point now) {
  if (exit_armed_at && (now < *exit_armed_at || now - *exit_armed_at > std::chrono::seconds(2))) exit_armed_at.reset();
}

void TuiApp::escape_pressed() {
  // While a turn runs, the typed text is kept and only the turn is cancelled.
  if (turn_started_at || chat.turn_active) {
    send_chat_command({hm_client::events::chat::client::Cancel{}});
    return;
  }
  clear_chat_input();
}

namespace {

boost::asio::awaitable<Applied> read_preferences(transport::HttpTransport& transport) {
  auto request = data::fetch_launcher_preferences(transport);
  auto preferences = co_await std::move(request);
  // The app is not touched here. The change travels back as a function, and after a failed read
  // this lambda keeps the former preferences.
  Applied applied = applied_with(std::move(preferences), [](TuiApp& app, auto& preferences) {
    if (!preferences.ok()) return;
    app.picker.preferences = std::move(*preferences);
    app.clear_status_of(StatusSource::Settings);
  });
  co_return applied;
}

}  // namespace

void TuiApp::start_launcher_context(config::LaunchContext context) {
  // Seeded at once, so the launch choices already hold while the preferences are still being
  // fetched.
  seed_launch_context(context);
  requests.push_back({"launcher preferences", [](transport::HttpTransport& t) { return read_preferences(t); }, true});
}

boost::asio::awaitable<void> TuiApp::sync_launcher_context(transport::HttpTransport& transport,
                                                           config::LaunchContext context) {
  start_launcher_context(std::move(context));
  co_await run_requests(transport);
}

boost::asio::awaitable<void> TuiApp::run_requests(transport::HttpTransport& transport) {
  while (!requests.empty()) {
    // Moved out and popped before the wait, so the queue may change meanwhile; requests added
    // during it are picked up by the loop. The local keeps the callable alive until its task has
    // ended.
    ServiceRequest request = std::move(requests.front());
    requests.pop_front();
    auto running = request.run(transport);
    Applied applied = co_await std::move(running);
    applied(*this);
  }
}

std::optional<std::string> TuiApp::waiting_text() const {
  if (waiting_for.empty()) return std::nullopt;
  std::string text = "waiting for the service: " + waiting_for.front();
  // With three waiting, the first is named and " (and 2 more)" follows.
  if (waiting_for.size() > 1) text += " (and " + std::to_string(waiting_for.size() - 1) + " more)";
  return text;
}

// Editing starts from this and not from input_cursor, since inserting or erasing inside a
// multi-byte character would break the text.
std::size_t TuiApp::cursor() const { return text::floor_boundary(chat_input, input_cursor); }

// After an edit the next chat_up saves the new text and starts again from the latest entry. The
// slash selection returns to the first row because the matches may have changed.
void TuiApp::edited() {
  history_index.reset();
  slash_selected = 0;
}

void TuiApp::insert_chat_text(std::string_view text) {
  const std::string normalized = chat::normalize_input_text(text);
  const std::size_t at = cursor();
  chat_input.insert(at, normalized);
  // Advances by the normalized size, which can differ from that of the given text.
  input_cursor = at + normalized.size();
  edited();
}

void TuiApp::delete_chat_char() {
  const std::size_t at = cursor();
  if (at > 0) {
    const std::size_t from = text::prev_boundary(chat_input, at);
    chat_input.erase(from, at - from);
    input_cursor = from;
  } else {
    input_cursor = 0;
  }
  edited();
}

void TuiApp::delete_chat_forward_char() {
  const std::size_t at = cursor();
  input_cursor = at;
  if (at < chat_input.size()) chat_input.erase(at, text::next_boundary(chat_input, at) - at);
  edited();
}

// Skips the blanks before the cursor (b), then the word before them (e), and erases from there. In
// "foo bar" with the cursor at 7, b is 7 and e is 4, which leaves "foo ".
void TuiApp::delete_chat_word() {
  const std::size_t c = cursor();
  std::size_t b = c;
  while (b > 0 && white_before(chat_input, b)) b = text::prev_boundary(chat_input, b);
  std::size_t e = b;
  while (e > 0 && !white_before(chat_input, e)) e = text::prev_boundary(chat_input, e);
  // The word reaches the start of the text, so everything before the cursor goes and the character
  // under it stays.
  if (b == 0 || e == 0) {
    chat_input.erase(0, c);
    input_cursor = 0;
  } else {
    // A blank under the cursor goes with the word, so its neighbours are not left two blanks
    // apart: "a bc d" with the cursor at 4 erases bytes 2 to 5 and gives "a d".
    const std::size_t end = white_at(chat_input, c) ? text::next_boundary(chat_input, c) : c;
    chat_input.erase(e, end - e);
    input_cursor = e;
  }
  edited();
}

// Erases to the end of the whole input, across line breaks.
void TuiApp::delete_chat_to_end() {
  const std::size_t at = cursor();
  chat_input.erase(at);
  input_cursor = at;
  edited();
}

void TuiApp::clear_chat_input() {
  history_index.reset();
  slash_selected = 0;
  chat_input.clear();
  input_cursor = 0;
}

void TuiApp::move_chat_cursor_left() { input_cursor = text::prev_boundary(chat_input, cursor()); }

void TuiApp::move_chat_cursor_right() { input_cursor = text::next_boundary(chat_input, cursor()); }

// Passes blanks first and then the word, stopping at its start: in "foo bar" from 7 to 4, then to
// 0.
void TuiApp::move_chat_cursor_word_left() {
  std::size_t c = cursor();
  while (c > 0 && white_before(chat_input, c)) c = text::prev_boundary(chat_input, c);
  while (c > 0 && !white_before(chat_input, c)) c = text::prev_boundary(chat_input, c);
  input_cursor = c;
}

// Stops at the end of a word, not at the start of the next: in "foo bar" from 0 to 3, then to 7.
void TuiApp::move_chat_cursor_word_right() {
  std::size_t c = cursor();
  while (c < chat_input.size() && white_at(chat_input, c)) c = text::next_boundary(chat_input, c);
  while (c < chat_input.size() && !white_at(chat_input, c)) c = text::next_boundary(chat_input, c);
  input_cursor = c;
}

void TuiApp::move_chat_cursor_home() { input_cursor = 0; }

void TuiApp::move_chat_cursor_end() { input_cursor = chat_input.size(); }

// At the end of a single-line input, also an empty one, this walks back through the history;
// otherwise it moves the cursor one line up, keeping the column. A recalled entry with several
// lines is therefore moved through by line.
void TuiApp::chat_up() {
  const std::size_t c = cursor();
  const bool single_line = chat_input.find('\n') == std::string::npos;
  if (c == chat_input.size() && single_line) {
    if (input_history.empty()) return;
    if (!history_index) {
      // The draft is saved only on entering the history, so later steps do not overwrite it;
      // chat_down brings it back after the latest entry.
      saved_input = chat_input;
      history_index = input_history.size() - 1;
    } else if (*history_index == 0) {
      return;
    } else {
      --*history_index;
    }
    chat_input = input_history[*history_index];
    input_cursor = chat_input.size();
    return;
  }
  // The search starts before the cursor, and 0 is handled apart because c - 1 would wrap around.
  const std::size_t newline = c == 0 ? std::string::npos : chat_input.rfind('\n', c - 1);
  if (newline == std::string::npos) return;
  const std::size_t line_start = newline + 1;
  const std::size_t column = char_count(chat_input, line_start, c);
  const std::size_t prev_end = newline;
  const std::size_t prev_newline = prev_end == 0 ? std::string::npos : chat_input.rfind('\n', prev_end - 1);
  const std::size_t prev_start = prev_newline == std::string::npos ? 0 : prev_newline + 1;
  // In "hello\nabc" with the cursor at 8, the line starts at 6 and the column is 2, so column 2 is
  // looked up in bytes 0 to 5 and the cursor lands on 2.
  input_cursor = chat::byte_index_for_char_column(chat_input, prev_start, prev_end, column);
}

void TuiApp::chat_down() {
  const std::size_t c = cursor();
  const bool single_line = chat_input.find('\n') == std::string::npos;
  if (c == chat_input.size() && single_line) {
    if (!history_index) return;
    if (*history_index + 1 < input_history.size()) {
      ++*history_index;
      chat_input = input_history[*history_index];
    } else {
      history_index.reset();
      chat_input = std::move(saved_input);
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      saved_input.clear();
    }
    input_cursor = chat_input.size();
    return;
  }
  // Searching from the cursor itself lets a line break under it count as the end of the current
  // line.
  const std::size_t newline = chat_input.find('\n', c);
  if (newline == std::string::npos) return;
  const std::size_t this_newline = c == 0 ? std::string::npos : chat_input.rfind('\n', c - 1);
  const std::size_t line_start = this_newline == std::string::npos ? 0 : this_newline + 1;
  const std::size_t column = char_count(chat_input, line_start, c);
  const std::size_t next_start = newline + 1;
  std::size_t next_end = chat_input.find('\n', next_start);
  if (next_end == std::string::npos) next_end = chat_input.size();
  input_cursor = chat::byte_index_for_char_column(chat_input, next_start, next_end, column);
}

bool TuiApp::slash_popup_open() const { return chat::slash_command_matches(chat_input).has_value(); }

void TuiApp::slash_select_prev() {
  const auto matches = chat::slash_command_matches(chat_input);
  if (!matches) return;
  const std::size_t n = matches->size();
  // The selection may be older than the current matches, so it is limited to the last row before
  // stepping. From row 0 it wraps to the last.
  const std::size_t at = std::min(slash_selected, n - 1);
  slash_selected = at == 0 ? n - 1 : at - 1;
}

void TuiApp::slash_select_next() {
  const auto matches = chat::slash_command_matches(chat_input);
  if (!matches) return;
  const std::size_t n = matches->size();
  slash_selected = slash_selected + 1 >= n ? 0 : slash_selected + 1;
}

void TuiApp::slash_select_at(long row) {
  const auto matches = chat::slash_command_matches(chat_input);
  if (!matches) return;
  const long last = static_cast<long>(matches->size()) - 1;
  // A row outside the list stops at the nearest end and does not wrap, unlike the step by one.
  slash_selected = static_cast<std::size_t>(std::clamp(row, 0L, last));
}

void TuiApp::slash_select_by(long rows) {
  const auto matches = chat::slash_command_matches(chat_input);
  if (!matches) return;
  // With three matches and row 2 selected, moving by -5 asks for row -3, which becomes row 0.
  slash_select_at(static_cast<long>(std::min(slash_selected, matches->size() - 1)) + rows);
}

void TuiApp::accept_slash_selection(bool with_space) {
  const auto matches = chat::slash_command_matches(chat_input);
  if (!matches) return;
  const auto& chosen = (*matches)[std::min(slash_selected, matches->size() - 1)];
  // The command name replaces the whole input, not just the part typed so far.
  chat_input = std::string(chosen.name);
  if (with_space) chat_input += ' ';
  input_cursor = chat_input.size();
  edited();
}

void TuiApp::record_input_history(std::string_view text) {
  // Done before the checks below, so blank or repeated input also ends the browsing of the
  // history.
  history_index.reset();
  saved_input.clear();
  const std::string_view trimmed = common::unicode::trim(text);
  if (trimmed.empty()) return;
  // Only the latest entry is compared, so "a", "b", "a" stays as three entries.
  if (!input_history.empty() && input_history.back() == trimmed) return;
  input_history.emplace_back(trimmed);
  // The oldest entries go first, keeping the latest at the back where chat_up begins.
  if (input_history.size() > kHistoryLimit)
    input_history.erase(input_history.begin(),
                        input_history.begin() + static_cast<std::ptrdiff_t>(input_history.size() - kHistoryLimit));
}

void TuiApp::scroll_back(std::size_t lines) {
  // Compared by subtraction because the sum itself could overflow; a huge step stops at the
  // maximum.
  chat_scroll = lines > std::numeric_limits<std::size_t>::max() - chat_scroll ? std::numeric_limits<std::size_t>::max()
                                                                              : chat_scroll + lines;
}

// Stops at 0, where an unsigned subtraction would wrap: 5 less 8 gives 0.
void TuiApp::scroll_forward(std::size_t lines) { chat_scroll = lines > chat_scroll ? 0 : chat_scroll - lines; }

bool TuiApp::shows_welcome() const {
  // True for an empty list as well, so a fresh app shows the welcome.
  const bool notices_only = std::all_of(messages.begin(), messages.end(), [](const chat::ChatMessage& m) {
    return m.kind == chat::ChatMessageKind::Notice;
  });
  return !popup && !chat_started && !selected_session && !chat.session_id && notices_only;
}

}  // namespace hm_tui::app
