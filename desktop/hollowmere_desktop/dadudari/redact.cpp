#include "hollowmere_desktop/dadudari/redact.hpp"

#include "common/ascii.hpp"

#include <algorithm>

namespace hollowmere_desktop::dadudari {

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_alnum(char c) { return is_word_char(c) && c != '_'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_quote(char c) { return c == '"' || c == '\''; }

// Where the value after a key that ends at `end` starts, or npos when no
// value follows.
std::size_t value_start(std::string_view text, std::size_t end) {
  std::size_t j = end;
  if (j < text.size() && is_quote(text[j])) ++j;
  std::size_t q = j;
  while (q < text.size() && is_space(text[q])) ++q;
  if (q == text.size()) return std::string_view::npos;
  if (text[q] == ':' || text[q] == '=') {
    ++q;
    while (q < text.size() && is_space(text[q])) ++q;
    return q == text.size() ? std::string_view::npos : q;
  }
  return q > j ? q : std::string_view::npos;
}

// One key's pass over `text`.
std::string mask_after(std::string_view text, std::string_view key) {
  const std::string lower_text = common::ascii::lower(text);
  const std::string lower_key = common::ascii::lower(key);
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  for (;;) {
    const std::size_t s = lower_text.find(lower_key, p);
    if (s == std::string::npos) {
      out.append(text.substr(p));
      return out;
    }
    const std::size_t e = s + lower_key.size();
    // Letters and digits join a key to its neighbours; "_" only after it
    // (tokens, token_type), not before (NPM_TOKEN, access_token).
    const bool bounded = (s == 0 || !is_alnum(text[s - 1])) && (e == text.size() || !is_word_char(text[e]));
    const std::size_t v = bounded ? value_start(text, e) : std::string_view::npos;
    std::size_t first = v;
    std::size_t last = v;
    if (v != std::string_view::npos) {
      if (is_quote(text[v])) {
        first = v + 1;
        last = std::min(text.find(text[v], first), text.size());
      } else {
        last = std::min(text.find_first_of(" \t\n\f\r,;&", v), text.size());
      }
    }
    if (v == std::string_view::npos || last <= first) {
      out.append(text.substr(p, e - p));
      p = e;
      continue;
    }
    out.append(text.substr(p, first - p));
    out.append(kRedactMask);
    p = last;
  }
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& keys) {
  std::string current(text);
  for (const auto& key : keys) {
    const auto trimmed_begin = key.find_first_not_of(" \t\n\f\r\v");
    if (trimmed_begin == std::string::npos) continue;
    const auto trimmed_end = key.find_last_not_of(" \t\n\f\r\v");
    current = mask_after(current, std::string_view(key).substr(trimmed_begin, trimmed_end - trimmed_begin + 1));
  }
  // A bearer credential is a secret whatever the header around it is called.
  return mask_after(current, "bearer");
}

std::string redact_and_cut(std::string_view text, const std::vector<std::string>& keys, std::size_t limit) {
  std::string out = redact(text, keys);
  std::size_t count = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (count == limit) {
      out.resize(i);
      break;
    }
    ++count;
  }
  return out;
}

}  // namespace hollowmere_desktop::dadudari
