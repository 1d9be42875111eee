/*
 * Escapes text in two ways: a quoted form for messages and a form-encoded one appended to the
 * caller's buffer. Quoting advances by whole UTF-8 sequences, while form encoding goes byte by
 * byte, so a multi-byte character becomes several %XX groups.
 */
#include "common/quote.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

namespace common {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = utf8::sequence_length(text, i);
    // A length of 0 marks a byte that begins no usable sequence. Only that byte is escaped and the
    // scan resumes right after it, so the text that follows is kept.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
          else out.push_back(static_cast<char>(c));
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string quoted(const std::filesystem::path& path) { return quoted(std::string_view(path.native())); }

void form_encode_into(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: '/' is 0x2F and gives %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace common
