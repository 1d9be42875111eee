#pragma once

#include <cstdint>
#include <string_view>

namespace common::tunnels {

// Which tunnel provider the settings select. A small value class so that the
// settings text maps through TunnelProvider::from_config.
class TunnelProvider {
 public:
  enum Value : std::uint8_t { None, Localtunnel, Ngrok, Cloudflare, Tailscale };

  constexpr TunnelProvider(Value value = None) : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }              // NOLINT: usable in switch

  // Trimmed and lower-cased (full Unicode): "localtunnel", "ngrok",
  // "cloudflare", "tailscale"; any other text, the empty one included, is None.
  static TunnelProvider from_config(std::string_view text);

  // "none", "localtunnel", "ngrok", "cloudflare", "tailscale".
  std::string_view name() const;

 private:
  Value value_;
};

}  // namespace common::tunnels
