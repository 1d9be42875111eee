#include "hollowmere_desktop/profiles/launcher/codex.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace hollowmere_desktop::profiles::launcher::codex {

namespace {

// The five characters a basic string escapes here; every other one, other
// control characters included, is copied as it is.
constexpr std::array<std::pair<char, std::string_view>, 5> kEscapes{{
    {'\t', "\\t"},
    {'\n', "\\n"},
    {'\r', "\\r"},
    {'"', "\\\""},
    {'\\', "\\\\"},
}};

}  // namespace

std::string toml_string(std::string_view text) {
  if (text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
  std::string out = "\"";
  for (char c : text) {
    const auto* escape = std::find_if(kEscapes.begin(), kEscapes.end(), [c](const auto& e) { return e.first == c; });
    if (escape != kEscapes.end()) {
      out += escape->second;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void push_config_arg(std::vector<std::string>& args, std::string_view key, std::string_view value) {
  args.emplace_back("-c");
  args.push_back(std::string(key) + "=" + std::string(value));
}

}  // namespace hollowmere_desktop::profiles::launcher::codex
