/*
 * Reads the tunnel catalog into TunnelDef records, parsing the built-in text once on first use,
 * and picks the start-failure hint that fits the running platform.
 */
#include "common/resources/tunnels.hpp"

#include "common/resources/tunnels_json.hpp"

namespace common::resources {

void read_record(const record::Value& v, TunnelOverride& out) {
  record::Fields("TunnelOverride").opt("spawn_error_hint", out.spawn_error_hint).read(v);
}

void read_record(const record::Value& v, TunnelDef& out) {
  record::Fields("TunnelDef")
      .req("id", out.id)
      .req("display_name", out.display_name)
      .opt("program", out.program)
      .opt("args", out.args)
      .opt("dependency_id", out.dependency_id)
      .opt("spawn_error_hint", out.spawn_error_hint)
      .opt("platform_overrides", out.platform_overrides)
      .read(v);
}

std::vector<TunnelDef> parse_tunnels(std::string_view text) {
  return detail::parse_catalog<std::vector<TunnelDef>>(text, "tunnels.json");
}

const std::vector<TunnelDef>& detail::tunnels_catalog() {
  static const Built<std::vector<TunnelDef>> built([] { return parse_tunnels(tunnels_json()); });
  return built.get();
}

// The returned view points into `tunnel`, so the entry must outlive it.
std::optional<std::string_view> tunnel_spawn_error_hint(const TunnelDef& tunnel) {
  if (tunnel.platform_overrides) {
    auto it = tunnel.platform_overrides->find(kCurrentPlatform);
    // An override without a hint does not hide the entry's own: an empty override for this
    // platform and an entry hint "x" give "x".
    if (it != tunnel.platform_overrides->end() && it->second.spawn_error_hint) return *it->second.spawn_error_hint;
  }
  if (tunnel.spawn_error_hint) return *tunnel.spawn_error_hint;
  return std::nullopt;
}

}  // namespace common::resources
