// The input editor: byte cursors on character boundaries, word and line
// moves, the history, wrapping into the box, and the slash-command list.

#include "hm_tui/app.hpp"
#include "hm_tui/chat.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace hm_tui::app {
namespace {

// Without a cursor argument the app looks as it does after typing: the cursor sits behind the last
// byte, so "日本" gives 6 and not 2. The size is read from chat_input because `text` has been moved
// from by then.
TuiApp with(std::string text, std::optional<std::size_t> cursor = std::nullopt) {
  TuiApp app;
  app.chat_input = std::move(text);
  app.input_cursor = cursor.value_or(app.chat_input.size());
  return app;
}

// Both cursors are byte offsets. `edit` is a std::function, so pointers to member functions and
// lambdas that pass an argument fit the same table.
struct EditCase {
  const char* what;
  std::string text;
  // May point inside a character, as the cases with 4 in "日本" do.
  std::size_t cursor;
  std::function<void(TuiApp&)> edit;
  std::string want_text;
  std::size_t want_cursor;
};

TEST(Editor, EditsKeepTheCursorOnCharacterBoundaries) {
  // The CJK characters here take three bytes each. In "日本" a cursor at 4 counts as 3, so Right
  // goes to 6 and an inserted "x" ends at 4. Up from the end of "日本語\nab" (byte 12) is at column 2
  // and lands on byte 6, two characters into the line above. Ctrl+W at 7 in "foo bar baz" removes
  // the word and one of the blanks around it, so that two blanks do not meet, and leaves the
  // cursor at 4, before "baz".
  const std::vector<EditCase> cases = {
      {"Ctrl+W after a middle word", "foo bar baz", 7, &TuiApp::delete_chat_word, "foo baz", 4},
      {"Ctrl+W at the end", "foo bar", 7, &TuiApp::delete_chat_word, "foo ", 4},
      {"Ctrl+W over trailing blanks only", "foo   ", 6, &TuiApp::delete_chat_word, "", 0},
      {"Ctrl+W in the first word", "foo bar", 2, &TuiApp::delete_chat_word, "o bar", 0},
      {"Ctrl+K", "foo bar", 3, &TuiApp::delete_chat_to_end, "foo", 3},
      {"Backspace after a two-byte character", "café", 5, &TuiApp::delete_chat_char, "caf", 3},
      {"Backspace at the start", "ab", 0, &TuiApp::delete_chat_char, "ab", 0},
      {"Delete at the cursor", "日本", 0, &TuiApp::delete_chat_forward_char, "本", 0},
      {"Delete at the end", "ab", 2, &TuiApp::delete_chat_forward_char, "ab", 2},
      {"Left from the end of 日本", "日本", 6, &TuiApp::move_chat_cursor_left, "日本", 3},
      {"Right over a wide character", "日本", 0, &TuiApp::move_chat_cursor_right, "日本", 3},
      {"a cursor inside a character counts from its start", "日本", 4, &TuiApp::move_chat_cursor_right, "日本", 6},
      {"insert at a cursor inside a character", "日本", 4, [](TuiApp& a) { a.insert_chat_text("x"); }, "日x本", 4},
      {"Alt+Right from the start", "  foo bar", 0, &TuiApp::move_chat_cursor_word_right, "  foo bar", 5},
      {"Alt+Left from the end", "foo bar  ", 9, &TuiApp::move_chat_cursor_word_left, "foo bar  ", 4},
      {"Alt+Left in the first word", "foo", 2, &TuiApp::move_chat_cursor_word_left, "foo", 0},
      {"paste turns CR LF and CR into LF", "", 0, [](TuiApp& a) { a.insert_chat_text("a\r\nb\rc\td"); }, "a\nb\nc\td",
       7},
      {"Up moves to the same column of the line above", "abcd\nxy", 7, &TuiApp::chat_up, "abcd\nxy", 2},
      {"Up to a shorter line lands at its end", "ab\nwxyz", 7, &TuiApp::chat_up, "ab\nwxyz", 2},
      {"Up columns count characters", "日本語\nab", 12, &TuiApp::chat_up, "日本語\nab", 6},
      {"Down from the middle of the first line", "abcd\nxy", 1, &TuiApp::chat_down, "abcd\nxy", 6},
      {"Down at the end of a multi-line text does nothing", "ab\ncd", 5, &TuiApp::chat_down, "ab\ncd", 5},
      {"Up in the middle of a single line does nothing", "abc", 1, &TuiApp::chat_up, "abc", 1},
  };
  for (const auto& c : cases) {
    // Each case gets a new app, so history, popup and cursor state cannot leak from one row into
    // the next.
    TuiApp app = with(c.text, c.cursor);
    c.edit(app);
    EXPECT_EQ(app.chat_input, c.want_text) << c.what;
    // Checked apart from the text: cases such as Left and Up leave the text alone and show their
    // result only here.
    EXPECT_EQ(app.input_cursor, c.want_cursor) << c.what;
  }
}

TEST(Editor, HistoryIsWalkedFromTheEndOfASingleLine) {
  TuiApp app;
  auto [sender, queue] = common::sync::channel<chat_socket::ChatClientMessage>();
  app.chat_sender = sender;
  // Five submits leave two entries: " two " is stored trimmed, the "two" after it repeats the
  // newest entry, and a slash command or blank input is not recorded. The box is emptied each
  // time, whether or not the line was kept.
  for (const char* line : {"one", " two ", "two", "/status", "   "}) {
    app.insert_chat_text(line);
    app.submit_chat_input();
    EXPECT_EQ(app.chat_input, "");
  }
  EXPECT_EQ(app.input_history, (std::vector<std::string>{"one", "two"}));

  // Unsent text must survive the browsing: the first Up puts it aside, and Down past the newest
  // entry brings it back with the cursor at its end.
  app.insert_chat_text("draft");
  app.chat_up();
  EXPECT_EQ(app.chat_input, "two");
  app.chat_up();
  EXPECT_EQ(app.chat_input, "one");
  app.chat_up();  // the oldest stays
  EXPECT_EQ(app.chat_input, "one");
  app.chat_down();
  EXPECT_EQ(app.chat_input, "two");
  app.chat_down();
  EXPECT_EQ(app.chat_input, "draft");
  EXPECT_EQ(app.input_cursor, 5u);
  // An empty index means that no browsing is under way, which is why the next Down changes
  // nothing.
  EXPECT_FALSE(app.history_index);
  app.chat_down();  // not browsing: nothing
  EXPECT_EQ(app.chat_input, "draft");

  // An edit ends the browsing; Up starts again from the newest.
  app.chat_up();
  // The box now holds "two!". Had the index stayed on the newest entry, the next Up would give
  // "one" instead of "two".
  app.insert_chat_text("!");
  EXPECT_FALSE(app.history_index);
  app.chat_up();
  EXPECT_EQ(app.chat_input, "two");

  for (int i = 0; i < 250; ++i) app.record_input_history("line " + std::to_string(i));
  EXPECT_EQ(app.input_history.size(), TuiApp::kHistoryLimit);
  EXPECT_EQ(app.input_history.front(), "line 50");
}

TEST(Editor, TheSlashListNarrowsAndCompletes) {
  // No match result and a result without rows both come out as an empty vector here, so the checks
  // below do not tell them apart.
  auto names = [](std::string_view input) {
    std::vector<std::string> out;
    if (auto matches = chat::slash_command_matches(input))
      for (const auto& m : *matches) out.emplace_back(m.name);
    return out;
  };
  // The full command list; adding or removing a command changes this count.
  EXPECT_EQ(names("/").size(), 13u);
  // The order is not alphabetical, and the row numbers used further down (1 is "/settings") depend
  // on it.
  EXPECT_EQ(names("/s"), (std::vector<std::string>{"/status", "/settings", "/sessions"}));
  EXPECT_TRUE(names("/help x").empty());
  EXPECT_TRUE(names("/x").empty());
  EXPECT_TRUE(names("s").empty());

  // Accepting with true appends a blank: "/resume " is 8 bytes, with the cursor behind the blank.
  // The list is closed afterwards, so a following Enter is no longer taken as a choice from it.
  TuiApp app = with("/res");
  app.accept_slash_selection(true);
  EXPECT_EQ(app.chat_input, "/resume ");
  EXPECT_EQ(app.input_cursor, 8u);
  EXPECT_FALSE(app.slash_popup_open());

  app = with("/s");
  app.slash_select_prev();  // wraps to the last row
  EXPECT_EQ(app.slash_selected, 2u);
  app.slash_select_next();
  EXPECT_EQ(app.slash_selected, 0u);
  // Moves from row 0 to row 1, "/settings". Accepting with false adds no blank, and the highlight
  // returns to 0 for the next list.
  app.slash_select_next();
  app.accept_slash_selection(false);
  EXPECT_EQ(app.chat_input, "/settings");
  EXPECT_EQ(app.slash_selected, 0u);
}

TEST(Editor, TheBoxWrapsByColumnsAndScrollsToTheCursor) {
  using chat::InputLineSegment;
  // Keeps only the text of each segment, for the checks where byte offsets do not matter.
  auto texts = [](const chat::VisibleSegments& v) {
    std::vector<std::string> out;
    for (const auto& s : v.segments) out.push_back(s.text);
    return out;
  };
  // W0 12: ten columns of text after the prompt.
  auto wrapped = chat::input_visible_segments("abcdefghijklmnop", 16, 12, 4);
  EXPECT_EQ(texts(wrapped), (std::vector<std::string>{"abcdefghij", "klmnop"}));
  // The two numbers are the first byte and the byte after the last, so neighbouring segments share
  // 10.
  EXPECT_EQ(wrapped.segments[1], (InputLineSegment{"klmnop", 10, 16}));
  // A cursor behind the last byte (16) belongs to the last segment.
  EXPECT_EQ(wrapped.cursor_segment, 1u);
  // A wide character that would reach column 11 starts the next segment.
  EXPECT_EQ(texts(chat::input_visible_segments("abcdefghi日", 0, 12, 4)),
            (std::vector<std::string>{"abcdefghi", "日"}));
  // Words move whole to the next row; one space past the edge stays on its
  // row; a word longer than a row breaks inside.
  const struct {
    const char* text;
    std::vector<std::string> rows;
  } words[] = {
      {"hello brave world", {"hello ", "brave ", "world"}}, {"hello  world", {"hello  ", "world"}},
      {"abcdefghij klm", {"abcdefghij ", "klm"}},           {"a abcdefghijklm", {"a ", "abcdefghij", "klm"}},
      {"one two three four", {"one two ", "three four"}},
  };
  for (const auto& c : words) EXPECT_EQ(texts(chat::input_visible_segments(c.text, 0, 12, 4)), c.rows) << c.text;
  // "hello " fills six columns and "brave" would need eleven, so the word moves down. Its offsets
  // still refer to the whole text, 6 to 11.
  const auto moved = chat::input_visible_segments("hello brave", 11, 12, 4);
  EXPECT_EQ(moved.segments[1], (InputLineSegment{"brave", 6, 11}));
  EXPECT_EQ(moved.cursor_segment, 1u);
  // Empty lines are segments; a final line break gives an empty last one.
  EXPECT_EQ(texts(chat::input_visible_segments("a\n\nb\n", 0, 40, 4)), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(texts(chat::input_visible_segments("", 0, 40, 4)), (std::vector<std::string>{""}));

  const std::string five = "1\n2\n3\n4\n5";
  // Five rows in a box that shows four: with the cursor on the last row the view starts at row 1,
  // and with the cursor at the start it stays at row 0.
  auto at_end = chat::input_visible_segments(five, five.size(), 40, 4);
  EXPECT_EQ(at_end.first_visible, 1u);
  EXPECT_EQ(chat::input_visible_segments(five, 0, 40, 4).first_visible, 0u);
  // The height is the number of text rows, at least one and at most the limit of 4, plus two: 4 +
  // 2, 1 + 2 and 2 + 2 in these three lines.
  EXPECT_EQ(chat::input_box_height(five, 40, 4), 6);
  EXPECT_EQ(chat::input_box_height("", 40, 4), 3);
  EXPECT_EQ(chat::input_box_height("a\nb", 40, 4), 4);
  // x is the two prompt columns plus one for "5". y counts from the first visible row, so the
  // fifth line is at 3 and not at 4.
  EXPECT_EQ(chat::input_cursor_offset(five, five.size(), 40, 4), (chat::CursorOffset{3, 3}));
  // Columns are display columns: three wide characters are six.
  EXPECT_EQ(chat::input_cursor_offset("日本語", 9, 40, 4), (chat::CursorOffset{8, 0}));
  // The column never leaves the box.
  EXPECT_EQ(chat::input_cursor_offset("abcdefghij", 10, 12, 4), (chat::CursorOffset{11, 0}));
  // Without wrapping there is no edge to hold the column back: 2 + 3 gives 5.
  EXPECT_EQ(chat::input_cursor_offset("abc", 3, chat::kNoWrap, 4), (chat::CursorOffset{5, 0}));
}

TEST(AppState, LaunchContextAndPreferencesDecideTheContext) {
  TuiApp app;
  EXPECT_FALSE(app.effective_agent());
  hm_client::launcher::types::LauncherPreferencesResponse prefs;
  prefs.selected_agent = "claude";
  prefs.default_profile_id = "fallback";
  prefs.agent_preferences["codex"].profile_id = "ds";
  prefs.agent_preferences["codex"].workspace = "/work/codex";
  app.picker.preferences = prefs;
  // "claude" has no entry of its own, so the profile comes from the default; a workspace has no
  // such default and stays empty.
  EXPECT_EQ(app.effective_agent(), "claude");
  EXPECT_EQ(app.effective_profile(), "fallback");
  EXPECT_FALSE(app.effective_workspace());

  config::LaunchContext launch;
  launch.launch_target = "codex";
  launch.cwd = "/here";
  // The launch target outranks the stored "claude", and the launch folder outranks the
  // "/work/codex" preferred for codex.
  app.seed_launch_context(launch);
  EXPECT_EQ(app.effective_agent(), "codex");
  // A launch without a profile leaves the choice to the agent's preference.
  EXPECT_EQ(app.effective_profile(), "ds");
  EXPECT_EQ(app.effective_workspace(), "/here");
  EXPECT_TRUE(app.start_new_session);
  EXPECT_TRUE(app.shows_welcome());
  EXPECT_TRUE(app.agent_config_editable());

  // A session id turns the launch into a resume: no new session is started, the welcome is not
  // shown and the agent settings are locked.
  launch.session_id = "s-1";
  app.seed_launch_context(launch);
  EXPECT_FALSE(app.start_new_session);
  EXPECT_FALSE(app.shows_welcome());
  EXPECT_FALSE(app.agent_config_editable());

  // No launch target: the rest of the context is not read.
  TuiApp untouched;
  config::LaunchContext stray;
  stray.session_id = "s-2";
  untouched.seed_launch_context(stray);
  EXPECT_FALSE(untouched.selected_session);
}

TEST(AppState, ASecondCtrlCWithinTwoSecondsExits) {
  TuiApp app;
  // Times are passed in, so the test needs no sleeping.
  const auto t0 = Clock::now();
  app.status_message = "old";
  EXPECT_FALSE(app.confirm_exit_request(t0));
  EXPECT_FALSE(app.status_message);
  // Exactly two seconds still counts as the second press, and a confirmed exit disarms itself.
  EXPECT_TRUE(app.confirm_exit_request(t0 + std::chrono::seconds(2)));
  EXPECT_FALSE(app.exit_armed_at);

  EXPECT_FALSE(app.confirm_exit_request(t0));
  app.expire_exit(t0 + std::chrono::seconds(3));
  EXPECT_FALSE(app.exit_armed_at);
  // The expiry at three seconds disarmed the first press, so this one arms anew. The next comes
  // 2001 ms later, one too late, and is a first press again.
  EXPECT_FALSE(app.confirm_exit_request(t0 + std::chrono::seconds(3)));
  EXPECT_FALSE(app.confirm_exit_request(t0 + std::chrono::milliseconds(5001)));
}

}  // namespace
}  // namespace hm_tui::app
