#pragma once

// The tunnel-provider catalog ("tunnels.json"), in catalog order.

#include "common/record.hpp"
#include "common/resources/catalog.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::resources {

struct TunnelOverride {
  std::optional<std::string> spawn_error_hint;
};

struct TunnelDef {
  std::string id;
  std::string display_name;
  std::optional<std::string> program;  // absent: the provider starts no program
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> dependency_id;  // the installer manifest's item providing `program`
  std::optional<std::string> spawn_error_hint;
  std::optional<KeyedBy<TunnelOverride>> platform_overrides;  // by platform name
};

void read_record(const record::Value& v, TunnelOverride& out);
void read_record(const record::Value& v, TunnelDef& out);

// Reads a tunnel catalog text; fails with "Failed to parse tunnels.json: <reader error>".
std::vector<TunnelDef> parse_tunnels(std::string_view text);

namespace detail {
const std::vector<TunnelDef>& tunnels_catalog();
}

inline constexpr Catalog<std::vector<TunnelDef>, &detail::tunnels_catalog> kTunnels{};

// The advice to show when the tunnel's program cannot be started: the current
// platform's override when it has a hint, else the entry's own hint, if any.
std::optional<std::string_view> tunnel_spawn_error_hint(const TunnelDef& tunnel);

}  // namespace common::resources
