#include "common/whatwg_url.hpp"
#include "common/percent.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace common::whatwg_url {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool whatwg_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The standard's percent-encode sets, each a superset of the C0 control set.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return in_set(c, Set::Query) || c == '\'';
    case Set::Path:
      return in_set(c, Set::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

std::string encode(std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// One part of an IPv4 address in the standard's number forms.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = percent::hex_digit(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xffffffffULL * 256) value = 0xffffffffULL * 256;  // stays "too large"
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  const auto parts = split_dots(host);
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return whatwg_is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  const auto parts = split_dots(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    do {
      piece.insert(piece.begin(), kDigits[v & 0xf]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool is_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!is_special) {
    // An opaque host: the code points a host forbids are refused, the rest
    // kept with the C0 controls and non-ASCII bytes percent-encoded.
    for (unsigned char c : input) {
      if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
          c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
        return std::nullopt;
    }
    return encode(input, Set::C0);
  }
  std::string domain = percent::decode(input);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::nullopt;
    if (u <= 0x20 || u == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
      return std::nullopt;
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string low;
  for (char c : s) low.push_back(lower(c));
  return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

// The path state: segments separated by "/" (and "\" in special URLs), dot
// segments resolved. `text` begins after the path's first separator, or is
// the whole path of a special URL that lacks one.
void parse_path(std::string_view text, bool is_special, std::vector<std::string>& path) {
  auto separator = [is_special](char c) { return c == '/' || (is_special && c == '\\'); };
  while (true) {
    std::size_t end = 0;
    while (end < text.size() && !separator(text[end])) ++end;
    const std::string_view segment = text.substr(0, end);
    const bool more = end < text.size();
    if (is_double_dot(segment)) {
      if (!path.empty()) path.pop_back();
      if (!more) path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!more) path.emplace_back();
    } else {
      path.push_back(encode(segment, Set::Path));
    }
    if (!more) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    if (!path.empty()) out += path.front();
  } else {
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  Url url;
  std::size_t i = 0;
  if (input.empty() || !is_alpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  while (i < input.size() && input[i] != ':') {
    const auto c = static_cast<unsigned char>(input[i]);
    if (!is_alpha(c) && !whatwg_is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(lower(input[i]));
    ++i;
  }
  if (i == input.size()) return std::nullopt;
  std::string_view rest = std::string_view(input).substr(i + 1);
  const bool is_special = special_scheme(url.scheme);

  // The fragment and the query end the text; what comes before is the
  // hierarchical part.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto set_query = [&] {
    if (query) url.query = encode(*query, is_special ? Set::SpecialQuery : Set::Query);
  };

  auto slash = [is_special](char c) { return c == '/' || (is_special && c == '\\'); };
  bool has_authority = false;
  if (url.scheme == "file") {
    if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
      rest.remove_prefix(2);
      has_authority = true;
    } else {
      url.host = std::string();
      if (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
      parse_path(rest, true, url.path);
      set_query();
      return url;
    }
  } else if (is_special) {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    has_authority = true;
  } else if (!rest.empty() && rest.front() == '/') {
    parse_path(rest.substr(1), false, url.path);
    set_query();
    return url;
  } else {
    url.opaque_path = true;
    url.path.push_back(encode(rest, Set::C0));
    if (query) url.query = encode(*query, Set::Query);
    return url;
  }

  if (has_authority) {
    std::size_t auth_end = 0;
    while (auth_end < rest.size() && !slash(rest[auth_end])) ++auth_end;
    std::string_view authority = rest.substr(0, auth_end);
    rest.remove_prefix(auth_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const auto colon = userinfo.find(':');
      url.username = encode(userinfo.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), Set::Userinfo);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::nullopt;
    }

    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      if (authority[k] == ']') in_brackets = false;
      if (authority[k] == ':' && !in_brackets) {
        host = authority.substr(0, k);
        port_text = authority.substr(k + 1);
        break;
      }
    }

    if (host.empty()) {
      if (is_special && url.scheme != "file") return std::nullopt;
      if (port_text) return std::nullopt;
      if (!url.username.empty() || !url.password.empty()) return std::nullopt;
      url.host = std::string();
    } else {
      auto parsed_host = parse_host(host, is_special);
      if (!parsed_host) return std::nullopt;
      url.host = std::move(*parsed_host);
      if (url.scheme == "file" && url.host == "localhost") url.host = std::string();
    }

    if (port_text && !port_text->empty()) {
      if (url.scheme == "file") return std::nullopt;
      std::uint32_t value = 0;
      for (char c : *port_text) {
        if (!whatwg_is_digit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
  }

  if (is_special) {
    // The path start state: a special URL always has a path, at least "/".
    if (!rest.empty()) rest.remove_prefix(1);
    parse_path(rest, true, url.path);
  } else if (!rest.empty()) {
    parse_path(rest.substr(1), false, url.path);
  }
  set_query();
  return url;
}

}  // namespace common::whatwg_url
