#pragma once

// The managed plug-ins view: agent-protocol adapter packages ("acp"), channel
// plug-ins ("im") and the web-search runtime ("search"), each a row built
// afresh from the catalogs and the disk, with the one action the window
// offers on a row. Nothing is kept between calls.

#include "common/json.hpp"
#include "common/resources/agents.hpp"
#include "common/resources/plugins.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace hollowmere_desktop::onboarding::plugin_manager {

struct ManagedPluginSummary {
  std::string category;  // "acp", "im" or "search"
  std::string id;
  std::string kind;
  std::string name;
  std::string description;
  std::string status;  // "ok", "missing" or "outdated"
  bool installed = false;
  bool installable = false;
  std::optional<std::string> version;
  std::optional<std::string> latest_version;
  std::optional<std::string> source;  // "user" or "project"
  std::optional<std::string> path;
  std::optional<std::string> github;
  std::optional<std::string> message;
  std::vector<std::string> actions;

  // Every member, in the window's order, absent ones as null.
  common::Json to_json() const;
};

// The whole list, sorted by category then name (bytes); `check` asks for the
// published versions of the catalog plug-ins, one after another.
boost::asio::awaitable<std::vector<ManagedPluginSummary>> build_managed_plugins(bool check);

// The rows of one catalog plug-in and of one agent's adapter.
boost::asio::awaitable<ManagedPluginSummary> im_plugin_from_registry(common::resources::PluginDef entry, bool check);
boost::asio::awaitable<ManagedPluginSummary> search_plugin_from_registry(common::resources::PluginDef entry,
                                                                         bool check);
ManagedPluginSummary acp_plugin(const common::resources::AgentDef& agent);

// install_managed_plugin's work for `category` and `id`: the row after it.
// Throws "unknown IM plugin '<id>'", "unknown agent '<id>'", "agent '<id>'
// does not use an installable ACP adapter", "unknown search plugin '<id>'",
// or the install's own error.
boost::asio::awaitable<ManagedPluginSummary> install_managed_plugin(std::string category, std::string id);

}  // namespace hollowmere_desktop::onboarding::plugin_manager
