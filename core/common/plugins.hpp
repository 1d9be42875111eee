#pragma once

// Plug-ins installed in <data>/plugins, one directory each with a
// "plugin.json" manifest. Nothing is cached: every call reads the disk again.
// Nothing here fails; per-plug-in problems are logged and the plug-in is left out.

#include "common/json.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::plugins {

enum class TopicConversationScope { Chat, Topic };

struct PluginAuthCapabilities {
  std::vector<std::string> methods;
};

struct PluginCapabilities {
  bool interactive_cards = false;
  bool streaming = false;
  bool reactions = false;
  bool edit_message = false;
  bool media = false;
  std::optional<PluginAuthCapabilities> auth;
  TopicConversationScope topic_scope = TopicConversationScope::Topic;
};

struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  std::string kind;  // also read from "type"
  std::string runtime;
  std::string entry;
  std::optional<std::string> build;
  std::optional<std::string> min_host_version;
  std::optional<Json> config_schema;
  PluginCapabilities capabilities;
};

// Reads "plugin.json" text. Throws common::Error with the reader's message
// (a missing key, "duplicate field `kind`", a wrong type, trailing text ...).
PluginManifest parse_manifest(std::string_view text);

enum class PluginSource { User, Project };
std::string_view source_name(PluginSource source);  // "user", "project"

struct DiscoveredPlugin {
  PluginManifest manifest;
  std::filesystem::path dir;  // as listed, not made canonical
  PluginSource source = PluginSource::User;

  std::filesystem::path entry_path() const;
  // "version" of the plug-in's package.json (trimmed, non-empty), else the manifest's.
  std::string installed_version() const;
};

// By trimmed id.
using PluginMap = std::map<std::string, DiscoveredPlugin>;

struct DiscoveredPluginSummary {
  std::string id;
  std::string name;
  std::string version;
  std::string kind;
  std::string runtime;
  std::string entry;
  PluginSource source = PluginSource::User;
  std::string dir_name;
  std::optional<Json> config_schema;
  PluginCapabilities capabilities;

  static DiscoveredPluginSummary from(const DiscoveredPlugin& plugin);
  // The window's compact JSON object, every key present.
  Json to_json() const;
};

std::filesystem::path user_plugins_dir();  // <data>/plugins
std::filesystem::path user_plugin_dependency_dir(std::string_view name);
std::filesystem::path user_plugin_dependency_bin_path(std::string_view name, std::string_view program);

// Adds the plug-ins accepted in `dir` to `map` (folders whose name starts
// with "." are passed over); the first directory listed
// wins an id.
void load_plugins_from_dir(const std::filesystem::path& dir, PluginSource source, PluginMap& map);
PluginMap discover_plugins();
std::optional<DiscoveredPlugin> find_user(std::string_view id);

}  // namespace common::plugins
