#pragma once

// Text as the terminal shows it: UTF-8 stepping on character boundaries,
// the one sanitiser every drawn text passes (so nothing from the service or
// the user can reach the terminal as a control), and display widths as
// ncursesw places characters (wcwidth in a UTF-8 codeset).

#include <cstddef>
#include <string>
#include <string_view>

namespace hm_tui::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Switches LC_CTYPE to the user's locale, or to C.UTF-8 when that is not
// UTF-8, so wcwidth and ncursesw agree on UTF-8 widths. Idempotent.
void use_utf8_codeset();

struct Decoded {
  char32_t ch;
  std::size_t length;  // bytes taken, at least 1 when text remains
};
// The character at byte `at`; an ill-formed sequence is one U+FFFD per byte
// run, as the lossy decoding counts it.
Decoded decode(std::string_view text, std::size_t at);
void append_utf8(std::string& out, char32_t ch);

// A byte index moved back onto the start of its character, within the text.
std::size_t floor_boundary(std::string_view text, std::size_t at);
std::size_t next_boundary(std::string_view text, std::size_t at);
std::size_t prev_boundary(std::string_view text, std::size_t at);

// C0, DEL, C1 and every character the terminal cannot place become U+FFFD.
bool is_unsafe(char32_t ch);
char32_t sanitised(char32_t ch);
std::string sanitise(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t ch);

// Columns of one character after sanitising: 0, 1 or 2.
int char_width(char32_t ch);
// Columns of a one-line text after sanitising.
std::size_t display_width(std::string_view text);
// ASCII letters in lower case, every other byte as it is.
std::string lowered(std::string_view text);
// The first `count` characters (not bytes) of the text, all when shorter.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace hm_tui::text
