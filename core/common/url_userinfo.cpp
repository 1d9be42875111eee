#include "common/url_userinfo.hpp"

namespace common::url_userinfo {

namespace {

// Where an authority ends: the path, query or fragment, or something that
// cannot be part of a URL in running text.
bool ends_authority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '\'':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string mask(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    auto start = scheme_end + 3;
    auto end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    auto at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out.append("***");
      out.append(text.substr(start + at, end - start - at));
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace common::url_userinfo
