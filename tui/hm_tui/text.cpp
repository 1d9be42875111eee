/*
 * Steps through UTF-8, replaces what a terminal must not receive and measures columns. decode is
 * the base: sanitise and display_width walk the text with it, advancing by the length it returns,
 * while the boundary functions look just at continuation bytes. Widths and the control test rest
 * on wcwidth, so they first make sure, once per process, that LC_CTYPE uses UTF-8.
 */
#include "hm_tui/text.hpp"

#include "common/utf8.hpp"

#include <langinfo.h>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <mutex>

namespace hm_tui::text {

namespace {

bool codeset_is_utf8() {
  const char* codeset = ::nl_langinfo(CODESET);
  return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// A locale that is already UTF-8 is left alone; the second check sees the result of the first
// setlocale.
void ensure_codeset() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!codeset_is_utf8()) std::setlocale(LC_CTYPE, "");
    if (!codeset_is_utf8()) std::setlocale(LC_CTYPE, "C.UTF-8");
  });
}

}  // namespace

void use_utf8_codeset() { ensure_codeset(); }

// The lead byte gives the number of bytes to follow, the first payload bits and the smallest value
// that length may encode. For E2 82 AC, ch goes 0x2, 0x82, 0x20AC and the length is 3.
Decoded decode(std::string_view text, std::size_t at) {
  // Length 0 means the end, so a caller that advances by length must test its index first.
  if (at >= text.size()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t ch = 0;
  char32_t min = 0;
  // C0 and C1 could start only overlong forms, and leads above F4 only values beyond U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, ch = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, ch = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, ch = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (at + i >= text.size()) return {kReplacement, i};
    const auto b = static_cast<unsigned char>(text[at + i]);
    // The offending byte is not consumed: E2 41 gives one replacement of length 1, then 'A'.
    if ((b & 0xC0) != 0x80) return {kReplacement, i};
    ch = (ch << 6) | (b & 0x3F);
    // The maximal subpart ends as soon as the second byte rules out a
    // well-formed character (overlong, surrogate, beyond U+10FFFF).
    if (i == 1 && need >= 2) {
      // The missing bits count as zero. ED A0 gives 0x360, shifted to 0xD800, a surrogate, so just
      // the lead byte is taken.
      const char32_t partial = ch << (6 * (need - 1));
      if (partial < min || (partial >= 0xD800 && partial <= 0xDFFF) || partial > 0x10FFFF) return {kReplacement, 1};
    }
  }
  if (ch < min || (ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF) return {kReplacement, i};
  return {ch, i};
}

void append_utf8(std::string& out, char32_t ch) {
  if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) ch = kReplacement;
  common::utf8::append(out, static_cast<std::uint32_t>(ch));
}

std::size_t floor_boundary(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// From inside a character this moves to that character's end, and before the end of the text it
// advances by at least one byte, so loops over it finish.
std::size_t next_boundary(std::string_view text, std::size_t at) {
  at = floor_boundary(text, at);
  if (at >= text.size()) return text.size();
  std::size_t next = at + 1;
  while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
  return next;
}

// In "a€b", index 4 goes back to 1, the start of the three-byte sign, and index 1 to 0.
std::size_t prev_boundary(std::string_view text, std::size_t at) {
  at = floor_boundary(text, at);
  if (at == 0) return 0;
  return floor_boundary(text, at - 1);
}

bool is_unsafe(char32_t ch) {
  if (ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch <= 0x9F)) return true;
  ensure_codeset();
  return ::wcwidth(static_cast<wchar_t>(ch)) < 0;
}

char32_t sanitised(char32_t ch) { return is_unsafe(ch) ? kReplacement : ch; }

// Ill-formed input leaves decode as U+FFFD already. One bad byte becomes three, so the result can
// outgrow the reserve.
std::string sanitise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    append_utf8(out, sanitised(d.ch));
    i += d.length;
  }
  return out;
}

bool is_white_space(char32_t ch) {
  return (ch >= 0x09 && ch <= 0x0D) || ch == 0x20 || ch == 0x85 || ch == 0xA0 || ch == 0x1680 ||
         (ch >= 0x2000 && ch <= 0x200A) || ch == 0x2028 || ch == 0x2029 || ch == 0x202F || ch == 0x205F || ch == 0x3000;
}

int char_width(char32_t ch) {
  if (ch >= 0x20 && ch < 0x7F) return 1;  // the common case, without the C library
  ensure_codeset();
  const int w = ::wcwidth(static_cast<wchar_t>(sanitised(ch)));
  // The fallback of 1 applies when even the replacement character has no width in the locale.
  return w < 0 ? 1 : (w > 2 ? 2 : w);
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at = next_boundary(text, at);
  return std::string(text.substr(0, at));
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    width += static_cast<std::size_t>(char_width(d.ch));
    i += d.length;
  }
  return width;
}

// Bytes of multi-byte characters lie outside A to Z, so UTF-8 stays intact.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace hm_tui::text
