// The chat key table: which key reaches which editing operation, and the
// keys that must change nothing.

#include "hm_tui/dashboard.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace hm_tui::dashboard {
namespace {

using input::Key;
using input::KeyCode;

Key key_press(KeyCode code, std::uint8_t modifiers = 0, char32_t ch = 0) {
  Key k;
  k.code = code;
  k.ch = ch;
  k.modifiers = modifiers;
  return k;
}

// Each case starts from typed text, feeds its events in order and compares the text left in the
// box. "/he" ends empty because one Enter both completes and submits. 'U' with Control clears as
// 'u' would, so the case of the letter does not matter there.
TEST(ChatKeys, KeysReachTheirOperations) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<input::Event> events;
    std::string want;
  };
  // Handled like a press, this 'r' would turn "a" into "ar".
  Key repeat = key_press(KeyCode::Char, 0, 'r');
  repeat.kind = input::KeyKind::Repeat;
  const std::vector<Case> cases = {
      {"Ctrl+X, Ctrl+Y, Ctrl+Z insert nothing",
       "a",
       {key_press(KeyCode::Char, input::kControl, 'x'), key_press(KeyCode::Char, input::kControl, 'y'),
        key_press(KeyCode::Char, input::kControl, 'z')},
       "a"},
      {"Alt+X inserts x", "", {key_press(KeyCode::Char, input::kAlt, 'x')}, "x"},
      {"Shift+Enter and Alt+Enter break the line",
       "a",
       {key_press(KeyCode::Enter, input::kShift), key_press(KeyCode::Enter, input::kAlt)},
       "a\n\n"},
      {"a repeat or release changes nothing", "a", {repeat}, "a"},
      {"Ctrl+U clears", "abc", {key_press(KeyCode::Char, input::kControl, 'U')}, ""},
      {"Esc clears while no turn runs", "abc", {key_press(KeyCode::Esc)}, ""},
      {"a paste is text", "", {input::Paste{"a\r\nb"}}, "a\nb"},
      {"Tab without the list and BackTab, Insert, F1 are ignored",
       "a",
       {key_press(KeyCode::Tab), key_press(KeyCode::BackTab), key_press(KeyCode::Insert),
        key_press(KeyCode::Function, 0, 1)},
       "a"},
      {"Enter with the list open completes, then submits", "/he", {key_press(KeyCode::Enter)}, ""},
  };
  for (const auto& c : cases) {
    app::TuiApp app;
    // Goes through the editor instead of setting chat_input, so the cursor ends behind the text
    // and "/he" is seen as typed.
    app.insert_chat_text(c.text);
    for (const auto& event : c.events) EXPECT_FALSE(handle_terminal_event(app, event).quit) << c.what;
    EXPECT_EQ(app.chat_input, c.want) << c.what;
  }
}

// The handler takes no time argument, so the two presses count as a pair only because they follow
// each other at once.
TEST(ChatKeys, CtrlCTwiceQuitsAndTheWheelScrollsByFour) {
  app::TuiApp app;
  EXPECT_FALSE(handle_terminal_event(app, key_press(KeyCode::Char, input::kControl, 'c')).quit);
  // Ctrl+Shift+C arrives as "C" with Control.
  EXPECT_TRUE(handle_terminal_event(app, key_press(KeyCode::Char, input::kControl | input::kShift, 'C')).quit);

  input::Mouse wheel;
  wheel.kind = input::MouseKind::WheelUp;
  // Wheel movement is returned to the caller, positive for up; the page keys below change
  // chat_scroll directly.
  EXPECT_EQ(handle_terminal_event(app, wheel).scroll, 4);
  wheel.kind = input::MouseKind::WheelDown;
  EXPECT_EQ(handle_terminal_event(app, wheel).scroll, -4);
  wheel.kind = input::MouseKind::Press;
  EXPECT_EQ(handle_terminal_event(app, wheel).scroll, 0);

  // chat_scroll is unsigned: a page down from 3 has to stop at 0, since a plain subtraction would
  // wrap to a huge value.
  app.chat_scroll = 3;
  handle_terminal_event(app, key_press(KeyCode::PageDown));
  EXPECT_EQ(app.chat_scroll, 0u);
  // The same at the other end: a page up from two below the maximum stops at the maximum and does
  // not wrap to a small number.
  app.chat_scroll = std::numeric_limits<std::size_t>::max() - 2;
  handle_terminal_event(app, key_press(KeyCode::PageUp));
  EXPECT_EQ(app.chat_scroll, std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace hm_tui::dashboard
