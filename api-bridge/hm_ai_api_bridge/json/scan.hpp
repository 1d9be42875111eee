#pragma once

// A hand reader of the small JSON objects a stream sends for nearly every
// piece (a chat chunk, a responses event): texts, small integers and
// literals in one pass, without a parser. It decides only what it is sure
// of: on anything else (a nested value where none is read, a float, a key
// with an escape, a surrogate escape, ill-formed UTF-8, text past the
// object) its reads say no, and the caller reads the text with the record
// reader, which then gives the record or the error it always gave.

#include "hm_ai_api_bridge/json.hpp"

#include "common/percent.hpp"
#include "common/utf8.hpp"

#include <simdjson.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace hm_ai_api_bridge::json::scan {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Well-formed UTF-8 (as the parser checks it) and the blanks before the
  // root skipped.
  bool begin() {
    if (!simdjson::validate_utf8(p_, static_cast<size_t>(end_ - p_))) return false;
    ws();
    return true;
  }
  // Nothing but blanks after the root.
  bool at_end() {
    ws();
    return p_ == end_;
  }

  // Marks a member a record names as met: false the second time (a named
  // member given twice is the record reader's to refuse).
  static bool once(unsigned& seen, int bit) {
    if (seen & (1u << bit)) return false;
    seen |= 1u << bit;
    return true;
  }

  // Compact text, as nearly every chunk comes, has no blanks to skip: one
  // test of the next byte decides that.
  [[gnu::always_inline]] void ws() {
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool peek(char c) const { return p_ < end_ && *p_ == c; }
  [[gnu::always_inline]] bool eat(char c) {
    ws();
    if (!peek(c)) return false;
    ++p_;
    ws();
    return true;
  }

  // { "key": value, ... } with on_key reading each value.
  template <class F>
  bool object(F&& on_key) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!raw_key(key) || !eat(':') || !on_key(key)) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }

  // Moves past the bytes a JSON string holds as they are (no quotation
  // mark, backslash or control character), a word at a time.
  void skip_plain() {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, sizeof w);
      uint64_t quote = w ^ (ones * '"');
      uint64_t backslash = w ^ (ones * '\\');
      uint64_t hits =
          (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
      if (hits) {
        // The lowest marked byte is the first one that ends the run (a
        // byte is marked wrongly only above one marked rightly): the short
        // texts of keys and ids end within their first word.
        static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
        p_ += std::countr_zero(hits) / 8;
        return;
      }
      p_ += 8;
    }
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
  }

  bool raw_key(std::string_view& key) {
    if (!peek('"')) return false;
    const char* start = ++p_;
    skip_plain();
    if (p_ == end_ || *p_ != '"') return false;
    key = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  // A text into `out`, or only checked without it.
  bool string(std::string* out) {
    if (!peek('"')) return false;
    ++p_;
    if (out) out->clear();
    const char* run = p_;
    while (p_ < end_) {
      skip_plain();
      if (p_ == end_) break;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, static_cast<size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      std::string ignored;
      std::string& text = out ? *out : ignored;
      text.append(run, static_cast<size_t>(p_ - run));
      if (end_ - p_ < 2) return false;
      char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          text += e;
          break;
        case 'b':
          text += '\b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            int h = common::percent::hex_digit(p_[i]);
            if (h < 0) return false;
            cp = cp << 4 | static_cast<uint32_t>(h);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are the record reader's
          p_ += 4;
          common::utf8::append(text, cp);
          break;
        }
        default:
          return false;
      }
      run = p_;
    }
    return false;
  }

  bool opt_string(std::optional<std::string>& out) {
    if (peek('n')) {
      out.reset();
      return literal("null");
    }
    // Read in place: a read that fails gives up the whole record.
    return string(&out.emplace());
  }

  // A literal ends where the next token begins.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return ends_token();
  }
  bool ends_token() const {
    return p_ == end_ || *p_ == ',' || *p_ == '}' || *p_ == ']' || *p_ == ' ' || *p_ == '\n' || *p_ == '\r' ||
           *p_ == '\t';
  }

  // An integer of at most 18 digits, without sign for `out`.
  bool integer(bool allow_sign, uint64_t* out) {
    if (allow_sign && peek('-')) ++p_;
    const char* start = p_;
    uint64_t n = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') n = n * 10 + static_cast<uint64_t>(*p_++ - '0');
    size_t digits = static_cast<size_t>(p_ - start);
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0') || !ends_token()) return false;
    if (out) *out = n;
    return true;
  }

  bool opt_u64(std::optional<uint64_t>& out) {
    if (peek('n')) {
      out.reset();
      return literal("null");
    }
    uint64_t n = 0;
    if (!integer(false, &n)) return false;
    out = n;
    return true;
  }

  // A member no record names, checked and dropped.
  bool skip_scalar() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        return string(nullptr);
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      default:
        return integer(true, nullptr);
    }
  }

  // A value no record names, kept as the record reader captures it: a
  // scalar, or an empty array or object.
  bool raw_value(Raw& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        // A text without escapes is written back as it came.
        const char* start = p_;
        if (!string(nullptr)) return false;
        std::string_view source(start, static_cast<size_t>(p_ - start));
        if (source.find('\\') == std::string_view::npos) {
          out = Raw::trusted(std::string(source));
          return true;
        }
        p_ = start;
        std::string text;
        if (!string(&text)) return false;
        out = Raw::string(text);
        return true;
      }
      case 'n':
        out = Raw::null();
        return literal("null");
      case 't':
        out = Raw::trusted("true");
        return literal("true");
      case 'f':
        out = Raw::trusted("false");
        return literal("false");
      case '[':
      case '{': {
        char close = *p_ == '[' ? ']' : '}';
        std::string text{*p_, close};
        if (!eat(*p_) || !peek(close)) return false;
        ++p_;
        if (!ends_token()) return false;
        out = Raw::trusted(std::move(text));
        return true;
      }
      default: {
        const char* start = p_;
        if (!integer(true, nullptr)) return false;
        out = Raw::trusted(std::string(start, static_cast<size_t>(p_ - start)));
        return true;
      }
    }
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace hm_ai_api_bridge::json::scan
