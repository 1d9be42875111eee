#include "hollowmere_desktop/onboarding/plugin_manager.hpp"

#include "common/agent/install.hpp"
#include "common/error.hpp"
#include "common/plugins.hpp"
#include "common/plugins/channel.hpp"
#include "common/process/env.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/onboarding/plugin_install.hpp"
#include "hollowmere_desktop/onboarding/update_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

namespace hollowmere_desktop::onboarding::plugin_manager {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Json;
using common::resources::AgentDef;
using common::resources::PluginDef;

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::string lossy(const fs::path& path) { return common::unicode::from_utf8_lossy(path.string()); }

struct Words {
  std::string kind;
  std::string category;
  std::string installed;
  std::string not_installed;
};

const Words kChatWords{"", "im", "Plugin is installed", "Plugin is not installed"};
const Words kSearchWords{"Search runtime", "search", "Search runtime is installed", "Search runtime is not installed"};

asio::awaitable<ManagedPluginSummary> catalog_row(PluginDef entry, bool check, const Words& words,
                                                  std::optional<common::plugins::DiscoveredPlugin> found) {
  ManagedPluginSummary row;
  row.category = words.category;
  row.id = entry.id;
  row.kind = words.kind.empty() ? entry.kind : words.kind;
  row.name = entry.name;
  row.description = entry.description;
  row.installable = true;
  row.github = entry.github;
  row.installed = found.has_value();
  if (found) {
    if (std::string version = found->installed_version(); !version.empty()) row.version = std::move(version);
    row.source = std::string(common::plugins::source_name(found->source));
    row.path = lossy(fs::absolute(found->entry_path()));
  }
  if (check) {
    try {
      auto asking = github_plugin_version(entry);
      row.latest_version = co_await std::move(asking);
    } catch (const std::exception&) {
      // An unknown published version leaves the row as it is on disk.
    }
  }
  row.message = found ? words.installed : words.not_installed;
  if (!found) {
    row.status = "missing";
    row.actions = {"install"};
  } else if (row.latest_version && row.version && *row.latest_version != *row.version) {
    row.status = "outdated";
    row.actions = {"update"};
  } else {
    row.status = "ok";
    row.actions = {"refresh"};
  }
  co_return row;
}

ManagedPluginSummary discovered_row(std::string category, std::string id, std::string kind, std::string name,
                                    std::string description, std::string version, common::plugins::PluginSource source,
                                    std::string path, std::string message) {
  ManagedPluginSummary row;
  row.category = std::move(category);
  row.id = std::move(id);
  row.kind = std::move(kind);
  row.name = std::move(name);
  row.description = std::move(description);
  row.status = "ok";
  row.installed = true;
  row.installable = false;
  row.version = std::move(version);
  row.source = std::string(common::plugins::source_name(source));
  row.path = std::move(path);
  row.message = std::move(message);
  return row;
}

std::string adapter_bin(const AgentDef& agent) {
  if (agent.acp.bin_name) return *agent.acp.bin_name;
  return common::agent::install::npm_package_bin_name(*agent.acp.npm_package);
}

}  // namespace

Json ManagedPluginSummary::to_json() const {
  Json out = Json::object();
  out["category"] = category;
  out["id"] = id;
  out["kind"] = kind;
  out["name"] = name;
  out["description"] = description;
  out["status"] = status;
  out["installed"] = installed;
  out["installable"] = installable;
  out["version"] = optional_text(version);
  out["latestVersion"] = optional_text(latest_version);
  out["source"] = optional_text(source);
  out["path"] = optional_text(path);
  out["github"] = optional_text(github);
  out["message"] = optional_text(message);
  out["actions"] = actions;
  return out;
}

asio::awaitable<ManagedPluginSummary> im_plugin_from_registry(PluginDef entry, bool check) {
  auto found = common::plugins::channel::find(entry.id);
  auto building = catalog_row(std::move(entry), check, kChatWords, std::move(found));
  ManagedPluginSummary row = co_await std::move(building);
  co_return row;
}

asio::awaitable<ManagedPluginSummary> search_plugin_from_registry(PluginDef entry, bool check) {
  auto found = common::plugins::find_user(entry.id);
  auto building = catalog_row(std::move(entry), check, kSearchWords, std::move(found));
  ManagedPluginSummary row = co_await std::move(building);
  co_return row;
}

ManagedPluginSummary acp_plugin(const AgentDef& agent) {
  const std::string package = *agent.acp.npm_package;
  const std::string bin = adapter_bin(agent);
  ManagedPluginSummary row;
  row.category = "acp";
  row.id = agent.id;
  row.kind = "ACP adapter";
  row.name = agent.display_name + " ACP";
  row.description = "Adapter package " + package;
  row.installable = true;
  row.installed = common::agent::install::npm_package_installed(package, bin);
  if (row.installed) {
    try {
      row.path = lossy(common::process::env::resolve_acp_agent_bin(bin));
    } catch (const std::exception&) {
      // An adapter whose executable cannot be followed still counts as installed.
    }
    row.status = "ok";
    row.actions = {"refresh"};
    row.message = "ACP adapter is installed";
  } else {
    row.status = "missing";
    row.actions = {"install"};
    row.message = "ACP adapter is not installed";
  }
  return row;
}

asio::awaitable<std::vector<ManagedPluginSummary>> build_managed_plugins(bool check) {
  std::vector<ManagedPluginSummary> rows;
  const std::vector<PluginDef> catalog = plugin_install::catalog_entries();
  std::set<std::string> seen;
  for (const PluginDef& entry : catalog) {
    if (entry.kind != "channel") continue;
    seen.insert(entry.id);
    auto building = im_plugin_from_registry(entry, check);
    ManagedPluginSummary row = co_await std::move(building);
    rows.push_back(std::move(row));
  }
  for (const auto& summary : common::plugins::channel::list_summaries()) {
    if (seen.contains(summary.id)) continue;
    rows.push_back(discovered_row("im", summary.id, summary.kind, summary.name, summary.kind + " plugin",
                                  summary.version, summary.source, summary.entry, "Plugin is installed"));
  }
  for (const AgentDef& agent : *common::resources::kAgents) {
    if (!agent.supports_current_platform() || !agent.acp.npm_package) continue;
    rows.push_back(acp_plugin(agent));
  }
  std::set<std::string> seen_search;
  for (const PluginDef& entry : catalog) {
    if (entry.kind != "search") continue;
    seen_search.insert(entry.id);
    auto building = search_plugin_from_registry(entry, check);
    ManagedPluginSummary row = co_await std::move(building);
    rows.push_back(std::move(row));
  }
  for (const auto& [id, plugin] : common::plugins::discover_plugins()) {
    if (plugin.manifest.kind != "search" || seen_search.contains(plugin.manifest.id)) continue;
    rows.push_back(discovered_row("search", plugin.manifest.id, "Search runtime", plugin.manifest.name,
                                  "Host-side web search runtime", plugin.installed_version(), plugin.source,
                                  lossy(fs::absolute(plugin.entry_path())), "Search runtime is installed"));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ManagedPluginSummary& a, const ManagedPluginSummary& b) {
    if (a.category != b.category) return a.category < b.category;
    return a.name < b.name;
  });
  co_return rows;
}

asio::awaitable<ManagedPluginSummary> install_managed_plugin(std::string category, std::string id) {
  if (category == "im") {
    const auto entry = plugin_install::find_catalog_entry(id);
    if (!entry) throw common::Error(fmt::format("unknown IM plugin '{}'", id));
    auto install = plugin_install::run_install_inner(id);
    co_await std::move(install);
    auto building = im_plugin_from_registry(*entry, false);
    ManagedPluginSummary row = co_await std::move(building);
    co_return row;
  }
  if (category == "acp") {
    const AgentDef* agent = common::resources::agent_by_id(id);
    if (!agent) throw common::Error(fmt::format("unknown agent '{}'", id));
    if (!agent->acp.npm_package)
      throw common::Error(fmt::format("agent '{}' does not use an installable ACP adapter", id));
    if (!common::agent::install::npm_package_installed(*agent->acp.npm_package, adapter_bin(*agent))) {
      auto install = common::agent::install::auto_install_npm_agent(*agent->acp.npm_package);
      co_await std::move(install);
    }
    co_return acp_plugin(*agent);
  }
  const auto entry = plugin_install::find_catalog_entry(id);
  if (!entry || entry->kind != "search") throw common::Error(fmt::format("unknown search plugin '{}'", id));
  auto before = search_plugin_from_registry(*entry, false);
  ManagedPluginSummary current = co_await std::move(before);
  if (current.source == "project") co_return current;
  auto install = plugin_install::run_install_inner(id);
  co_await std::move(install);
  auto after = search_plugin_from_registry(*entry, false);
  ManagedPluginSummary row = co_await std::move(after);
  co_return row;
}

}  // namespace hollowmere_desktop::onboarding::plugin_manager
