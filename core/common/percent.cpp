#include "common/percent.hpp"

#include "common/unicode.hpp"

namespace common::percent {

namespace {

std::string decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_blank && text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

}  // namespace

std::string decode(std::string_view text) { return decode(text, false); }

std::string decode_form(std::string_view text) { return decode(text, true); }

std::string form_text(std::string_view text) { return unicode::from_utf8_lossy(decode_form(text)); }

}  // namespace common::percent
