#include "common/escape.hpp"

#include "common/ascii_scan.hpp"

#include <cstdint>
#include <cstring>

namespace common::escape {

namespace {

enum class Variant { Json, TomlBasic, HtmlScript };

constexpr char kHex[] = "0123456789abcdef";
using ascii_scan::below;
using ascii_scan::equal;

template <Variant V>
constexpr bool needs_escape(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return true;
  if constexpr (V == Variant::TomlBasic) return c == 0x7F;
  if constexpr (V == Variant::HtmlScript) return c == '&' || c == '<' || c == '>';
  return false;
}

// The bytes of eight that may have to be escaped, as the high bit of each:
// finds a byte below 0x20 and one of the variant's own bytes in a whole word
// at once, so that long plain runs are copied without looking at each byte.
// The lowest hit is always a true one (the others may follow from it).
template <Variant V>
std::uint64_t escape_hits(std::uint64_t w) {
  std::uint64_t hits = below(w, 0x20) | equal(w, '"') | equal(w, '\\');
  if constexpr (V == Variant::TomlBasic) hits |= equal(w, 0x7F);
  if constexpr (V == Variant::HtmlScript) hits |= equal(w, '&') | equal(w, '<') | equal(w, '>');
  return hits;
}

// Where in the word loaded at `p` its lowest hit lies (the word's bytes are
// in memory order from its low end).
std::size_t first_hit(std::uint64_t hits) { return static_cast<std::size_t>(__builtin_ctzll(hits)) / 8; }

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
      const std::uint64_t hits = escape_hits<V>(w);
      if (hits == 0) {
        p += 8;
        continue;
      }
      p += first_hit(hits);
    }
    auto c = static_cast<unsigned char>(*p++);
    if (!needs_escape<V>(c)) continue;
    out.append(run, static_cast<std::size_t>(p - 1 - run));
    run = p;
    append_escape(out, c);
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

// The length of the escape json_into writes that starts `rest` (after its
// backslash), or 0 for any other.
std::size_t written_escape(std::string_view rest) {
  if (rest.empty()) return 0;
  switch (rest[0]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 1;
    case 'u': {
      // \u00XX in lower case, for a control character without a name.
      if (rest.size() < 5 || rest.substr(1, 2) != "00") return 0;
      const auto digit = [](char d) {
        return d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : -1;
      };
      const int high = digit(rest[3]);
      const int low = digit(rest[4]);
      if (high < 0 || high > 1 || low < 0) return 0;
      const int c = high * 16 + low;
      return c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' ? 0 : 5;
    }
    default:
      return 0;
  }
}

}  // namespace

bool json_compact_as_written(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  bool in_string = false;
  while (p < end) {
    // Whole words without a quotation mark, a backslash or a byte up to the
    // space, which are all that can change the answer.
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      const std::uint64_t hits = escape_hits<Variant::Json>(w) | equal(w, ' ');
      if (hits == 0) {
        p += 8;
        continue;
      }
      p += first_hit(hits);
    }
    const auto c = static_cast<unsigned char>(*p++);
    if (c == '"') {
      in_string = !in_string;
    } else if (c == '\\') {
      if (!in_string) return false;
      const std::size_t length = written_escape(std::string_view(p, static_cast<std::size_t>(end - p)));
      if (length == 0) return false;
      p += length;
    } else if (c < 0x20 || (c == ' ' && !in_string)) {
      return false;
    }
  }
  return !in_string;
}

void json_into(std::string& out, std::string_view text) { append<Variant::Json>(out, text); }
void toml_basic_into(std::string& out, std::string_view text) { append<Variant::TomlBasic>(out, text); }
void html_script_json_into(std::string& out, std::string_view text) { append<Variant::HtmlScript>(out, text); }

}  // namespace common::escape
