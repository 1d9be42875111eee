#include "common/plugins/channel.hpp"

#include <algorithm>

namespace common::plugins::channel {

PluginMap discover() {
  PluginMap all = discover_plugins();
  std::erase_if(all, [](const auto& entry) { return entry.second.manifest.kind != "channel"; });
  return all;
}

std::optional<DiscoveredPlugin> find(std::string_view id) {
  PluginMap map = discover();
  auto it = map.find(std::string(id));
  if (it == map.end()) return std::nullopt;
  return std::move(it->second);
}

std::optional<DiscoveredPlugin> find_user(std::string_view id) { return find(id); }

std::vector<DiscoveredPluginSummary> list_summaries() {
  std::vector<DiscoveredPluginSummary> out;
  for (const auto& [id, plugin] : discover()) out.push_back(DiscoveredPluginSummary::from(plugin));
  // By the id as written (the map is keyed by the trimmed one); std::string
  // compares bytes as unsigned, shorter prefixes first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace common::plugins::channel
