#pragma once

// The plug-in catalog ("plugins.json"): the channel plug-ins and the web-search
// tool that the system can install, in catalog order.

#include "common/record.hpp"
#include "common/resources/catalog.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::resources {

// The kind of a plug-in entry that names none: "channel".
std::string_view default_plugin_kind();

struct PluginDef {
  std::string id;
  std::string kind{default_plugin_kind()};  // "channel" or "search"
  std::optional<std::string> slug;          // repository name; `id` where absent
  std::string name;
  std::string description;
  std::string github;    // HTTPS URL of the git repository
  std::string revision;  // pinned commit, 40 lower-case hexadecimal digits
  // The sources shipped with the program, relative to its resource folder
  // ("plugins/<slug>"); such an entry names no repository or revision.
  std::optional<std::string> shipped;
  std::vector<std::string> install_steps;  // "copy_shipped" or "git_clone", "npm_install", "npm_build"
};

// Whether a plug-in of the entry exists to install: shipped sources, or a
// repository pinned at a published revision.
bool plugin_available(const PluginDef& plugin);

void read_record(const record::Value& v, PluginDef& out);

// Reads a plug-in catalog text; fails with "Failed to parse plugins.json: <reader error>".
std::vector<PluginDef> parse_plugins(std::string_view text);

namespace detail {
const std::vector<PluginDef>& plugins_catalog();
}

inline constexpr Catalog<std::vector<PluginDef>, &detail::plugins_catalog> kPlugins{};

// The first entry whose id equals `id` byte for byte.
const PluginDef* plugin_by_id(std::string_view id);

}  // namespace common::resources
