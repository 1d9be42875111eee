#include "common/unicode.hpp"

#include <utf8proc.h>

#include <cstdint>

namespace common::unicode {

namespace {

using cp_t = utf8proc_int32_t;

// One decoded character: its code point (or -1 for a byte that is not valid
// UTF-8) and its length in bytes.
struct Decoded {
  cp_t cp;
  size_t len;
};

Decoded decode_at(std::string_view s, size_t i) {
  cp_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

// Start of the character that ends just before `end`, decoded.
Decoded decode_before(std::string_view s, size_t end, size_t& start) {
  size_t back = 1;
  while (back < 4 && back < end && (static_cast<unsigned char>(s[end - back]) & 0xC0) == 0x80) ++back;
  // Take the longest candidate that decodes to exactly the remaining bytes.
  for (size_t b = back; b >= 1; --b) {
    Decoded d = decode_at(s, end - b);
    if (d.cp >= 0 && d.len == b) {
      start = end - b;
      return d;
    }
  }
  start = end - 1;
  return {-1, 1};
}

// utf8proc has no White_Space property; the set is small and fixed.
bool is_white_space(cp_t c) {
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

bool is_case_ignorable(cp_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  // Word_Break MidLetter, MidNumLet and Single_Quote.
  switch (c) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0xB7:
    case 0x387:
    case 0x55F:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      return false;
  }
}

bool is_cased(cp_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      break;
  }
  // Other_Lowercase / Other_Uppercase letters such as Roman numerals and
  // circled letters have case mappings; the two ordinal indicators do not.
  return c == 0xAA || c == 0xBA || utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
}

// Whether, skipping case-ignorable characters, the next character in the
// given direction is cased.
bool cased_after_ignorables(std::string_view s, size_t from, bool forward) {
  size_t i = from;
  while (forward ? i < s.size() : i > 0) {
    Decoded d;
    if (forward) {
      d = decode_at(s, i);
      i += d.len;
    } else {
      d = decode_before(s, i, i);
    }
    if (d.cp < 0) return false;
    if (!is_case_ignorable(d.cp)) return is_cased(d.cp);
  }
  return false;
}

void append_utf8(std::string& out, cp_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

std::string from_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    size_t k = i + 1;
    if (len > 0 && k < n && at(k) >= lo && at(k) <= hi) {
      ++k;
      while (k < i + len && k < n && at(k) >= 0x80 && at(k) <= 0xBF) ++k;
    }
    if (len > 0 && k == i + len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i = k;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.cp < 0) return false;
    i += d.len;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode_at(text, begin);
    if (d.cp < 0 || !is_white_space(d.cp)) break;
    begin += d.len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start;
    Decoded d = decode_before(text, end, start);
    if (d.cp < 0 || !is_white_space(d.cp) || start < begin) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.cp < 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (d.cp == 0x130) {
      out += "i\xCC\x87";
    } else if (d.cp == 0x3A3) {
      bool final_sigma = cased_after_ignorables(text, i, false) && !cased_after_ignorables(text, i + d.len, true);
      append_utf8(out, final_sigma ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, utf8proc_tolower(d.cp));
    }
    i += d.len;
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    bool blank = d.cp >= 0 && is_white_space(d.cp);
    if (blank && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace common::unicode
