#include "common/tunnels.hpp"

#include "common/unicode.hpp"

#include <array>
#include <string>
#include <utility>

namespace common::tunnels {

namespace {
constexpr std::array<std::pair<TunnelProvider::Value, std::string_view>, 5> kNames{{
    {TunnelProvider::None, "none"},
    {TunnelProvider::Localtunnel, "localtunnel"},
    {TunnelProvider::Ngrok, "ngrok"},
    {TunnelProvider::Cloudflare, "cloudflare"},
    {TunnelProvider::Tailscale, "tailscale"},
}};
}  // namespace

TunnelProvider TunnelProvider::from_config(std::string_view text) {
  std::string key = unicode::to_lower(unicode::trim(text));
  for (const auto& [value, name] : kNames)
    if (key == name) return value;
  return None;
}

std::string_view TunnelProvider::name() const {
  for (const auto& [value, name] : kNames)
    if (value == value_) return name;
  return "none";
}

}  // namespace common::tunnels
