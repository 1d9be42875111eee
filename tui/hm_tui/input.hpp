#pragma once

// The terminal's input bytes as events: keys with their modifiers (the
// legacy control bytes, ESC prefixes for Alt, CSI and SS3 sequences of
// xterm and tmux, modifyOtherKeys and CSI u), bracketed paste and SGR mouse
// reports. Reads may split a sequence anywhere; an ESC that nothing follows
// is the Esc key once the caller says no more bytes are coming.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hm_tui::input {

enum Modifier : std::uint8_t { kShift = 1, kAlt = 2, kControl = 4 };

enum class KeyCode {
  Char,
  Enter,
  Tab,
  BackTab,
  Backspace,
  Delete,
  Insert,
  Esc,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Function,
};

enum class KeyKind { Press, Repeat, Release };

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;  // the character of Char, the number of Function
  std::uint8_t modifiers = 0;
  KeyKind kind = KeyKind::Press;
  bool operator==(const Key&) const = default;
};

struct Paste {
  std::string text;
  bool operator==(const Paste&) const = default;
};

enum class MouseKind { Press, Release, Drag, Moved, WheelUp, WheelDown, WheelLeft, WheelRight };

struct Mouse {
  MouseKind kind = MouseKind::Press;
  int button = 0;  // 0 left, 1 middle, 2 right
  int column = 0;  // 0-based
  int row = 0;
  std::uint8_t modifiers = 0;
  bool operator==(const Mouse&) const = default;
};

struct Focus {
  bool gained = true;
  bool operator==(const Focus&) const = default;
};

using Event = std::variant<Key, Paste, Mouse, Focus>;

class Decoder {
 public:
  // A paste holds at most this many bytes; the rest up to its end marker is
  // dropped, so a runaway paste cannot take the memory.
  static constexpr std::size_t kMaxPaste = 4 * 1024 * 1024;

  void feed(std::string_view bytes);
  std::optional<Event> next();
  // True while the bytes held may be the start of a longer sequence.
  bool pending() const { return !buffer_.empty() || in_paste_; }
  // No more bytes are coming soon: what is held is taken as it stands (an
  // ESC alone is Esc, a cut UTF-8 sequence U+FFFD). An open paste stays open.
  void flush();
  bool in_paste() const { return in_paste_; }
  // The terminal went quiet inside a paste: a start marker whose end never
  // comes (a program that died mid-write, a stray byte sequence) must not
  // take every later key as text, so the paste ends with what it holds.
  void end_paste();

 private:
  void parse(bool final);
  // Bytes consumed by the sequence at the front, 0 when incomplete.
  std::size_t parse_one(bool final);
  std::size_t parse_escape(bool final);
  std::size_t parse_csi(std::size_t start, bool alt);
  std::size_t parse_ss3(std::size_t start, bool alt);
  std::size_t parse_paste();
  void push(Event event) { events_.push_back(std::move(event)); }

  std::string buffer_;
  std::deque<Event> events_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace hm_tui::input
