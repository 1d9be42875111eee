#include "common/plugins.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/record.hpp"
#include "common/unicode.hpp"

#include <array>
#include <utility>

namespace common::plugins {

namespace fs = std::filesystem;

std::span<const std::pair<TopicConversationScope, std::string_view>> record_enum_names(TopicConversationScope) {
  static constexpr std::array<std::pair<TopicConversationScope, std::string_view>, 2> kNames{{
      {TopicConversationScope::Chat, "chat"},
      {TopicConversationScope::Topic, "topic"},
  }};
  return kNames;
}

void read_record(const record::Value& v, PluginAuthCapabilities& out) {
  record::Fields("PluginAuthCapabilities").opt("methods", out.methods).read(v);
}

void read_record(const record::Value& v, PluginCapabilities& out) {
  record::Fields("PluginCapabilities")
      .opt("interactiveCards", out.interactive_cards)
      .opt("streaming", out.streaming)
      .opt("reactions", out.reactions)
      .opt("editMessage", out.edit_message)
      .opt("media", out.media)
      .opt("auth", out.auth)
      .opt("topicScope", out.topic_scope)
      .read(v);
}

void read_record(const record::Value& v, PluginManifest& out) {
  // "type" is another spelling of "kind": giving both is giving one key twice.
  if (v.is_object()) {
    bool seen = false;
    for (const auto& m : v.node().members) {
      if (m.key != "kind" && m.key != "type") continue;
      if (seen) v.fail_at("duplicate field `kind`", m.key_end);
      seen = true;
    }
  }
  record::Fields("PluginManifest")
      .req("id", out.id)
      .req("name", out.name)
      .req("version", out.version)
      .opt("kind", out.kind)
      .opt("type", out.kind)
      .opt("runtime", out.runtime)
      .opt("entry", out.entry)
      .opt("build", out.build)
      .opt("minHostVersion", out.min_host_version)
      .opt("configSchema", out.config_schema)
      .opt("capabilities", out.capabilities)
      .read(v);
}

PluginManifest parse_manifest(std::string_view text) { return record::from_text<PluginManifest>(text); }

std::string_view source_name(PluginSource source) { return source == PluginSource::User ? "user" : "project"; }

fs::path DiscoveredPlugin::entry_path() const { return dir / manifest.entry; }

std::string DiscoveredPlugin::installed_version() const {
  try {
    Json package = json_text::parse_json(file_read::read_all(dir / "package.json"));
    if (package.is_object()) {
      auto it = package.find("version");
      if (it != package.end() && it->is_string()) {
        std::string trimmed(unicode::trim(it->get<std::string>()));
        if (!trimmed.empty()) return trimmed;
      }
    }
  } catch (const std::exception&) {
    // Unreadable or not JSON: the manifest's version stands.
  }
  return manifest.version;
}

DiscoveredPluginSummary DiscoveredPluginSummary::from(const DiscoveredPlugin& plugin) {
  DiscoveredPluginSummary s;
  s.id = plugin.manifest.id;
  s.name = plugin.manifest.name;
  s.version = plugin.installed_version();
  s.kind = plugin.manifest.kind;
  s.runtime = plugin.manifest.runtime;
  s.entry = plugin.manifest.entry;
  s.source = plugin.source;
  std::string last = plugin.dir.filename().string();
  s.dir_name = unicode::is_valid_utf8(last) ? last : std::string();
  s.config_schema = plugin.manifest.config_schema;
  s.capabilities = plugin.manifest.capabilities;
  return s;
}

Json DiscoveredPluginSummary::to_json() const {
  const auto& c = capabilities;
  Json auth = nullptr;
  if (c.auth) {
    auth = Json::object();
    auth["methods"] = c.auth->methods;
  }
  Json caps = Json::object();
  caps["interactiveCards"] = c.interactive_cards;
  caps["streaming"] = c.streaming;
  caps["reactions"] = c.reactions;
  caps["editMessage"] = c.edit_message;
  caps["media"] = c.media;
  caps["auth"] = std::move(auth);
  caps["topicScope"] = c.topic_scope == TopicConversationScope::Chat ? "chat" : "topic";
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["version"] = version;
  out["kind"] = kind;
  out["runtime"] = runtime;
  out["entry"] = entry;
  out["source"] = std::string(source_name(source));
  out["dirName"] = dir_name;
  out["configSchema"] = config_schema ? *config_schema : Json(nullptr);
  out["capabilities"] = std::move(caps);
  return out;
}

fs::path user_plugins_dir() { return config::data_dir() / "plugins"; }

fs::path user_plugin_dependency_dir(std::string_view name) { return user_plugins_dir() / fs::path(name); }

fs::path user_plugin_dependency_bin_path(std::string_view name, std::string_view program) {
  return user_plugin_dependency_dir(name) / "bin" / fs::path(program);
}

void load_plugins_from_dir(const fs::path& dir, PluginSource source, PluginMap& map) {
  auto log = logging::get("common::plugins");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    // Install staging folders and backups are hidden siblings in this
    // folder; a half-built copy must never win a plug-in's id.
    if (path.filename().string().starts_with('.')) continue;
    std::error_code type_ec;
    if (!fs::is_directory(path, type_ec)) continue;
    const fs::path manifest_path = path / "plugin.json";
    std::string text;
    try {
      text = file_read::read_all(manifest_path);
    } catch (const Error&) {
      continue;
    }
    if (!unicode::is_valid_utf8(text)) continue;
    PluginManifest manifest;
    try {
      manifest = parse_manifest(text);
    } catch (const Error& e) {
      log->info("[plugins] failed to parse manifest {}: {}", manifest_path.string(), e.what());
      continue;
    }
    std::string id(unicode::trim(manifest.id));
    if (id.empty()) {
      log->info("[plugins] skipping plugin with empty id: {}", manifest_path.string());
      continue;
    }
    if (unicode::trim(manifest.kind).empty()) {
      log->info("[plugins] skipping plugin '{}' with empty kind: {}", id, manifest_path.string());
      continue;
    }
    if (auto existing = map.find(id); existing != map.end()) {
      log->info("[plugins] plugin '{}' from {} ignored; already loaded from {}", id, path.string(),
                existing->second.dir.string());
      continue;
    }
    map.emplace(std::move(id), DiscoveredPlugin{std::move(manifest), path, source});
  }
}

PluginMap discover_plugins() {
  PluginMap map;
  load_plugins_from_dir(user_plugins_dir(), PluginSource::User, map);
  return map;
}

std::optional<DiscoveredPlugin> find_user(std::string_view id) {
  PluginMap map = discover_plugins();
  auto it = map.find(std::string(id));
  if (it == map.end()) return std::nullopt;
  return std::move(it->second);
}

}  // namespace common::plugins
