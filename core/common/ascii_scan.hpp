#pragma once

// Byte classes of protocol and log text: header names and values, tokens
// and log lines pass here on every request. A class that most words hold
// none of is looked for eight bytes at a time, so that a word is passed over
// in a few instructions and only a word that may hold one is looked at byte
// by byte; a token's bytes are looked up in a table.

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace common::ascii_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The eight bytes at `p`, the first in the word's low byte.
inline std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Each gives the high bit of every byte of `w` in its class, and may give it
// also to a byte above a true one (a borrow runs upward): the lowest bit set
// is always a true one, and a word with none of the class gives nothing.

// Bytes below `n`, for an `n` of at most 0x80.
constexpr std::uint64_t below(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
// Bytes equal to `b`.
constexpr std::uint64_t equal(std::uint64_t w, unsigned char b) {
  const std::uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighs;
}
// Bytes of 0x80 and above.
constexpr std::uint64_t high(std::uint64_t w) { return w & kHighs; }

// The first byte of `text` for which `is_byte` holds, or the text's size;
// `may_hold` says of a word whether it may hold one.
template <class MayHold, class IsByte>
std::size_t find_first(std::string_view text, MayHold may_hold, IsByte is_byte) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (may_hold(load(text.data() + i)) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if (is_byte(static_cast<unsigned char>(text[j]))) return j;
  }
  for (; i < text.size(); ++i)
    if (is_byte(static_cast<unsigned char>(text[i]))) return i;
  return text.size();
}

// A control character a log line writes as an escape: below 0x20 but the
// tab, or DEL.
constexpr bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
constexpr std::uint64_t may_hold_control(std::uint64_t w) { return below(w, 0x20) | equal(w, 0x7f); }
inline bool holds_control(std::string_view text) {
  return find_first(text, may_hold_control, is_control) != text.size();
}

// Visible ASCII or the tab: what a header value that carries a key or a
// host may hold.
constexpr bool is_visible(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }
constexpr std::uint64_t may_hold_invisible(std::uint64_t w) { return below(w, 0x20) | equal(w, 0x7f) | high(w); }
inline bool visible(std::string_view text) {
  return find_first(text, may_hold_invisible, [](unsigned char c) { return !is_visible(c); }) == text.size();
}

// A token's bytes (a method's, a header name's): letters, digits and
// "!#$%&'*+-.^_`|~".
inline constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
constexpr bool is_token_byte(unsigned char c) { return kTokenBytes[c]; }
// A non-empty text of token bytes only.
constexpr bool token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace common::ascii_scan
