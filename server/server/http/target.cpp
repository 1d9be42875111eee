#include "server/http/target.hpp"

#include "common/percent.hpp"
#include "common/secrets.hpp"

#include <array>
#include <vector>

namespace server::http::target {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Visible ASCII without the delimiters that cannot appear in a path.
constexpr bool path_byte(unsigned char c) { return c > 0x20 && c < 0x7f && c != '#' && c != '?'; }

// The bytes a path that needs no resolving holds: path_byte() but "%". A
// table, as every byte of every target is looked at.
constexpr auto kAsItIs = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < table.size(); ++c) table[c] = path_byte(static_cast<unsigned char>(c)) && c != '%';
  return table;
}();

// Whether the path would come out of normalise() as it went in: no escape,
// no "." or ".." segment, no empty one but a last (a trailing slash). Most
// targets are, and they are taken as they are, without the copies and the
// list of segments that resolving them takes.
bool already_normal(std::string_view path) {
  for (const char ch : path)
    if (!kAsItIs[static_cast<unsigned char>(ch)]) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    const auto end = rest.find('/');
    const std::string_view segment = rest.substr(0, end);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && end != std::string_view::npos) return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return true;
}

}  // namespace

std::optional<Target> normalise(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  Target out;
  std::string_view path = raw;
  if (auto q = raw.find('?'); q != std::string_view::npos) {
    path = raw.substr(0, q);
    std::string_view query = raw.substr(q + 1);
    for (unsigned char c : query)
      if (c <= 0x20 || c >= 0x7f || c == '#') return std::nullopt;
    out.query = std::string(query);
  }
  if (already_normal(path)) {
    out.path = std::string(path);
    return out;
  }

  // Escapes first, so that an encoded dot or slash run is seen for what it is.
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (!path_byte(c)) return std::nullopt;
    if (c != '%') {
      decoded.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = common::percent::hex_digit(path[i + 1]);
    const int lo = common::percent::hex_digit(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    if (unreserved(byte)) {
      decoded.push_back(static_cast<char>(byte));
    } else {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      decoded.push_back('%');
      decoded.push_back(kDigits[byte >> 4]);
      decoded.push_back(kDigits[byte & 0xf]);
    }
    i += 2;
  }

  // Segments, with empty ones (from "//") and "." dropped and ".." taking the
  // previous one away.
  std::vector<std::string_view> segments;
  std::string_view rest(decoded);
  bool trailing_slash = false;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    const auto end = rest.find('/');
    const std::string_view segment = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const bool last = rest.empty();
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else if (segment == "." || segment.empty()) {
      trailing_slash = last && !segments.empty();
    } else {
      segments.push_back(segment);
      trailing_slash = false;
    }
  }
  out.path.reserve(decoded.size());
  for (auto segment : segments) {
    out.path.push_back('/');
    out.path.append(segment);
  }
  if (out.path.empty() || trailing_slash) out.path.push_back('/');
  return out;
}

// Every parameter whose name is a secret name ("token", "Token", "key", ...)
// is masked, not only "token".
std::string redacted(std::string_view path, const std::optional<std::string>& query) {
  std::string out(path);
  if (!query) return out;
  out.push_back('?');
  out.append(common::secrets::masked_query(*query));
  return out;
}

}  // namespace server::http::target
