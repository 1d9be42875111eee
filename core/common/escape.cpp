#include "common/escape.hpp"

#include <cstdint>
#include <cstring>

namespace common::escape {

namespace {

enum class Variant { Json, TomlBasic, HtmlScript };

constexpr char kHex[] = "0123456789abcdef";
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `w` equal to `b`, and maybe of bytes above a
// true hit; a word without a hit gives none.
constexpr std::uint64_t equal_bytes(std::uint64_t w, unsigned char b) {
  std::uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x;
}

template <Variant V>
constexpr bool needs_escape(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return true;
  if constexpr (V == Variant::TomlBasic) return c == 0x7F;
  if constexpr (V == Variant::HtmlScript) return c == '&' || c == '<' || c == '>';
  return false;
}

// Whether one of eight bytes may have to be escaped: finds a byte below 0x20
// and one of the variant's own bytes in a whole word at once, so that long
// plain runs are copied without looking at each byte.
template <Variant V>
bool word_needs_escape(std::uint64_t w) {
  std::uint64_t hits = ((w - kOnes * 0x20) & ~w) | equal_bytes(w, '"') | equal_bytes(w, '\\');
  if constexpr (V == Variant::TomlBasic) hits |= equal_bytes(w, 0x7F);
  if constexpr (V == Variant::HtmlScript) hits |= equal_bytes(w, '&') | equal_bytes(w, '<') | equal_bytes(w, '>');
  return (hits & kHighs) != 0;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
  }
}

template <Variant V>
void append(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (!word_needs_escape<V>(w)) {
        p += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(*p++);
    if (!needs_escape<V>(c)) continue;
    out.append(run, static_cast<std::size_t>(p - 1 - run));
    run = p;
    append_escape(out, c);
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

}  // namespace

void json_into(std::string& out, std::string_view text) { append<Variant::Json>(out, text); }
void toml_basic_into(std::string& out, std::string_view text) { append<Variant::TomlBasic>(out, text); }
void html_script_json_into(std::string& out, std::string_view text) { append<Variant::HtmlScript>(out, text); }

}  // namespace common::escape
