#pragma once

// Channel plug-ins: the discovered plug-ins whose kind is exactly "channel".

#include "common/plugins.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace common::plugins::channel {

PluginMap discover();
std::optional<DiscoveredPlugin> find(std::string_view id);
// The same as find(): discovery covers only the user directory.
std::optional<DiscoveredPlugin> find_user(std::string_view id);
// Sorted by id, byte by byte.
std::vector<DiscoveredPluginSummary> list_summaries();

}  // namespace common::plugins::channel
