// The input decoder against the bytes terminals send: what tmux writes for
// its key names, xterm's other spellings of the same keys, bracketed paste,
// SGR mouse reports, and every sequence cut between reads.

#include "hm_tui/input.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace hm_tui::input {
namespace {

Key key(KeyCode code, std::uint8_t modifiers = 0, char32_t ch = 0) {
  Key k;
  k.code = code;
  k.ch = ch;
  k.modifiers = modifiers;
  return k;
}
Key ch(char32_t c, std::uint8_t modifiers = 0) { return key(KeyCode::Char, modifiers, c); }

std::vector<Event> decode_whole(std::string_view bytes) {
  Decoder d;
  d.feed(bytes);
  d.flush();
  std::vector<Event> out;
  while (auto e = d.next()) out.push_back(std::move(*e));
  return out;
}

// One byte per read, with no flush until the end: a sequence cut anywhere
// must come out as the same events.
std::vector<Event> decode_bytewise(std::string_view bytes) {
  Decoder d;
  std::vector<Event> out;
  for (char c : bytes) {
    d.feed(std::string_view(&c, 1));
    while (auto e = d.next()) out.push_back(std::move(*e));
  }
  d.flush();
  while (auto e = d.next()) out.push_back(std::move(*e));
  return out;
}

struct Case {
  const char* what;
  std::string bytes;
  std::vector<Event> events;
};

TEST(Decoder, TerminalBytesBecomeKeysPastesAndMouseEvents) {
  Mouse wheel_up{MouseKind::WheelUp, 0, 9, 4, 0};
  Mouse wheel_down{MouseKind::WheelDown, 0, 0, 0, kControl};
  Mouse left_press{MouseKind::Press, 0, 2, 1, 0};
  Mouse left_release{MouseKind::Release, 0, 2, 1, 0};
  Key release = ch('a');
  release.kind = KeyKind::Release;
  const std::vector<Case> cases = {
      // tmux's key names as send-keys writes them.
      {"text", "ab", {ch('a'), ch('b')}},
      {"Enter", "\r", {key(KeyCode::Enter)}},
      {"M-Enter", "\x1b\r", {key(KeyCode::Enter, kAlt)}},
      {"Tab and BTab", "\t\x1b[Z", {key(KeyCode::Tab), key(KeyCode::BackTab, kShift)}},
      {"BSpace", "\x7f", {key(KeyCode::Backspace)}},
      {"C-h is Backspace", "\x08", {key(KeyCode::Backspace)}},
      {"C-c C-w C-a", "\x03\x17\x01", {ch('c', kControl), ch('w', kControl), ch('a', kControl)}},
      {"C-j is not Enter", "\n", {ch('j', kControl)}},
      {"C-Space", std::string("\0", 1), {ch(' ', kControl)}},
      {"M-x", "\x1bx", {ch('x', kAlt)}},
      {"arrows",
       "\x1b[A\x1b[B\x1b[C\x1b[D",
       {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
      {"M-Left and C-Right", "\x1b[1;3D\x1b[1;5C", {key(KeyCode::Left, kAlt), key(KeyCode::Right, kControl)}},
      {"S-Up", "\x1b[1;2A", {key(KeyCode::Up, kShift)}},
      {"Home End of tmux", "\x1b[1~\x1b[4~", {key(KeyCode::Home), key(KeyCode::End)}},
      {"DC IC PPage NPage",
       "\x1b[3~\x1b[2~\x1b[5~\x1b[6~",
       {key(KeyCode::Delete), key(KeyCode::Insert), key(KeyCode::PageUp), key(KeyCode::PageDown)}},
      {"F1 F5 F12",
       "\x1bOP\x1b[15~\x1b[24~",
       {key(KeyCode::Function, 0, 1), key(KeyCode::Function, 0, 5), key(KeyCode::Function, 0, 12)}},
      {"UTF-8", "日é", {ch(U'日'), ch(U'é')}},
      {"invalid UTF-8 is U+FFFD",
       "\xff"
       "a",
       {ch(0xFFFD), ch('a')}},
      // xterm's other spellings.
      {"Home End of xterm",
       "\x1b[H\x1b[F\x1b[7~\x1b[8~",
       {key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End)}},
      {"application cursor keys", "\x1bOA\x1bOD\x1bOH", {key(KeyCode::Up), key(KeyCode::Left), key(KeyCode::Home)}},
      {"Alt as ESC before a cursor key", "\x1b\x1b[D", {key(KeyCode::Left, kAlt)}},
      {"Meta bit", "\x1b[1;9D", {key(KeyCode::Left, kAlt)}},
      {"modifyOtherKeys Shift+Enter", "\x1b[27;2;13~", {key(KeyCode::Enter, kShift)}},
      {"CSI u Shift+Enter and Ctrl+C", "\x1b[13;2u\x1b[99;5u", {key(KeyCode::Enter, kShift), ch('c', kControl)}},
      {"CSI u shifted letter", "\x1b[97;2u", {ch('A', kShift)}},
      {"CSI u release", "\x1b[97;1:3u", {release}},
      {"focus", "\x1b[I\x1b[O", {Focus{true}, Focus{false}}},
      {"replies are no keys",
       "\x1b[?1;2c"
       "a",
       {ch('a')}},
      // Bracketed paste: controls and sequences inside are text.
      {"paste", "\x1b[200~a\r\nb\rc\x1b[201~", {Paste{"a\r\nb\rc"}}},
      {"paste holding ESC", "\x1b[200~x\x1b[Ay\x1b[201~z", {Paste{"x\x1b[Ay"}, ch('z')}},
      {"empty paste", "\x1b[200~\x1b[201~", {Paste{""}}},
      // Ctrl+C is no text: it ends a paste whose end marker never came.
      {"Ctrl+C inside a paste",
       "\x1b[200~ab\x03"
       "c",
       {Paste{"ab"}, ch('c', kControl), ch('c')}},
      // SGR mouse.
      {"wheel", "\x1b[<64;10;5M\x1b[<81;1;1M", {wheel_up, wheel_down}},
      {"button", "\x1b[<0;3;2M\x1b[<0;3;2m", {left_press, left_release}},
      {"X10 mouse", "\x1b[M\x60\x2a\x25", {wheel_up}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_whole(c.bytes), c.events) << c.what;
    EXPECT_EQ(decode_bytewise(c.bytes), c.events) << c.what << " (split reads)";
  }
}

TEST(Decoder, AnEscThatNothingFollowsIsEscOnlyOnceTheReadsStop) {
  Decoder d;
  d.feed("\x1b");
  EXPECT_FALSE(d.next());
  EXPECT_TRUE(d.pending());
  d.feed("[");
  EXPECT_FALSE(d.next());
  d.feed("A");
  EXPECT_EQ(d.next(), Event(key(KeyCode::Up)));

  d.feed("\x1b");
  d.flush();
  EXPECT_EQ(d.next(), Event(key(KeyCode::Esc)));
  EXPECT_FALSE(d.pending());
  // Two Escs pressed apart.
  EXPECT_EQ(decode_whole("\x1b\x1b"), (std::vector<Event>{key(KeyCode::Esc), key(KeyCode::Esc)}));
  // A cut UTF-8 character stays held until the reads stop.
  d.feed("\xe6\x97");
  EXPECT_FALSE(d.next());
  d.flush();
  EXPECT_EQ(d.next(), Event(ch(0xFFFD)));
}

TEST(Decoder, APasteStaysOpenAcrossPausesAndIsBounded) {
  Decoder d;
  d.feed("\x1b[200~one");
  d.flush();
  EXPECT_FALSE(d.next());
  EXPECT_TRUE(d.pending());
  d.feed(" two\x1b[20");
  d.flush();
  EXPECT_FALSE(d.next());
  d.feed("1~");
  EXPECT_EQ(d.next(), Event(Paste{"one two"}));

  d.feed("\x1b[200~");
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 6; ++i) d.feed(chunk);
  d.feed("\x1b[201~!");
  auto paste = d.next();
  ASSERT_TRUE(paste);
  EXPECT_EQ(std::get<Paste>(*paste).text.size(), Decoder::kMaxPaste);
  EXPECT_EQ(d.next(), Event(ch('!')));
}

TEST(Decoder, APasteWhoseEndNeverComesEndsWithWhatItHolds) {
  // Its held tail (it might have been the end marker's start) is text too,
  // and the keys after it are keys again.
  Decoder d;
  d.feed("\x1b[200~one\x1b[20");
  EXPECT_FALSE(d.next());
  d.end_paste();
  EXPECT_EQ(d.next(), Event(Paste{"one\x1b[20"}));
  EXPECT_FALSE(d.pending());
  d.feed("x");
  EXPECT_EQ(d.next(), Event(ch('x')));
  // Nothing open: nothing happens.
  d.end_paste();
  EXPECT_FALSE(d.next());
}

TEST(Decoder, NoiseEndsWithoutSwallowingTheKeysAfterIt) {
  // An endless CSI is dropped once it is longer than any key; a control
  // byte inside one breaks it off.
  std::string noise = "\x1b[";
  noise.append(200, '1');
  noise += "a";
  const auto events = decode_whole(noise);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Event(ch('a')));
  EXPECT_EQ(decode_whole("\x1b[1\r"), (std::vector<Event>{key(KeyCode::Enter)}));
}

}  // namespace
}  // namespace hm_tui::input
