#include "common/resources/plugins.hpp"

#include "common/error.hpp"
#include "common/resources/plugins_json.hpp"

namespace common::resources {

std::string_view default_plugin_kind() { return "channel"; }

void read_record(const record::Value& v, PluginDef& out) {
  record::Fields("PluginDef")
      .req("id", out.id)
      .opt("kind", out.kind)
      .opt("slug", out.slug)
      .req("name", out.name)
      .req("description", out.description)
      .opt("shipped", out.shipped)
      .opt("github", out.github)
      .opt("revision", out.revision)
      .opt("install_steps", out.install_steps)
      .read(v);
  // An entry without shipped sources installs from its repository.
  if (!out.shipped && (out.github.empty() || out.revision.empty()))
    throw Error("plug-in '" + out.id + "' names neither shipped sources nor a repository and revision");
}

bool plugin_available(const PluginDef& plugin) {
  if (plugin.shipped) return true;
  return plugin.revision.find_first_not_of('0') != std::string::npos;
}

std::vector<PluginDef> parse_plugins(std::string_view text) {
  return detail::parse_catalog<std::vector<PluginDef>>(text, "plugins.json");
}

const std::vector<PluginDef>& detail::plugins_catalog() {
  static const Built<std::vector<PluginDef>> built([] { return parse_plugins(plugins_json()); });
  return built.get();
}

const PluginDef* plugin_by_id(std::string_view id) {
  for (const auto& plugin : kPlugins)
    if (plugin.id == id) return &plugin;
  return nullptr;
}

}  // namespace common::resources
