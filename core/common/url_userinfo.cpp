#include "common/url_userinfo.hpp"
#include "common/percent.hpp"

namespace common::url_userinfo {

namespace {

// Where a URL ends in running text.
bool ends_url(char c) {
  switch (c) {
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

bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  for (char c : text)
    if (!is_digit(c)) return false;
  return true;
}

bool is_port(std::string_view text) { return !text.empty() && text.size() <= 5 && all_digits(text); }

// Labels of letters, digits, "-" and "_" (and any non-ASCII byte) between
// dots, with an optional final dot.
bool is_name(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return false;
  std::size_t label = 0;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_' || u >= 0x80) {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

bool is_localhost(std::string_view name) {
  if (name.size() != 9) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "localhost"[i]) return false;
  }
  return true;
}

// Whether `text` is plainly a host and not the start of a login: a bracketed
// IPv6 address, "localhost" or a dotted name (IPv4 addresses among them),
// each with an optional port, or any name with a port.
bool plainly_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : text.substr(1, close - 1)) {
      bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    auto rest = text.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
  }
  auto colon = text.find(':');
  auto name = text.substr(0, colon);
  if (!is_name(name)) return false;
  if (colon != std::string_view::npos) return is_port(text.substr(colon + 1));
  return name.find('.') != std::string_view::npos || is_localhost(name);
}

// The offset in `run` (what follows "://" up to the end of the URL) of the
// "@" that ends its login, if there is one. A login may hold "/", "?", "#"
// and "@" (a pasted token), so it ends at the last "@" of the run, unless
// the text before the first "/", "?" or "#" reads plainly as an authority:
// a host, or a login and a host. An "@" after that is part of the path,
// query or fragment.
std::size_t login_end(std::string_view run) {
  auto delimiter = run.begin();
  while (delimiter != run.end() && !ends_authority(*delimiter)) ++delimiter;
  auto head = run.substr(0, static_cast<std::size_t>(delimiter - run.begin()));
  auto at = head.rfind('@');
  // "file:///..." has no authority at all.
  if (head.empty() || (at == std::string_view::npos && plainly_host(head))) return std::string_view::npos;
  if (at != std::string_view::npos && plainly_host(head.substr(at + 1))) return at;
  return run.rfind('@');
}

}  // namespace

std::string mask(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this offset is in `out`
  std::size_t scan = 0;
  for (;;) {
    auto scheme_end = text.find("://", scan);
    if (scheme_end == std::string_view::npos) break;
    auto start = scheme_end + 3;
    auto end = start;
    while (end < text.size() && !ends_url(text[end])) ++end;
    auto at = login_end(text.substr(start, end - start));
    if (at == std::string_view::npos) {
      scan = start;  // a URL given in this one's path or query has its own login
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out.append("***");
    copied = start + at;
    scan = copied;
  }
  out.append(text.substr(copied));
  return out;
}

SplitLogin split_login(std::string_view url) {
  SplitLogin out{std::string(url), std::nullopt, std::nullopt};
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return out;
  const auto start = scheme_end + 3;
  const auto at = login_end(url.substr(start));
  if (at == std::string_view::npos) return out;
  const std::string_view login = url.substr(start, at);
  const auto colon = login.find(':');
  out.user = percent::decode(login.substr(0, colon));
  if (colon != std::string_view::npos) out.password = percent::decode(login.substr(colon + 1));
  out.url = std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
  return out;
}

}  // namespace common::url_userinfo
