#include "hollowmere_desktop/dadudari/manifest.hpp"

#include "common/config.hpp"
#include "common/error.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <functional>
#include <limits>
#include <span>
#include <system_error>

namespace hollowmere_desktop::dadudari {

namespace {

constexpr std::string_view kManifestName = "dadudari/settings.toml";

// ---- typed values from TOML nodes, worded as JSON readers word them ----

std::string where(const toml::node& node) {
  const auto& at = node.source().begin;
  return at.line ? fmt::format(" at line {} column {}", at.line, at.column) : std::string();
}

std::string shown(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    default:
      return "date-time";
  }
}

[[noreturn]] void wrong_type(const toml::node& node, std::string_view expected) {
  throw common::Error(fmt::format("invalid type: {}, expected {}{}", shown(node), expected, where(node)));
}

void take(const toml::node& node, std::string& out) {
  const auto* text = node.as_string();
  if (!text) wrong_type(node, "a string");
  out = text->get();
}

void take(const toml::node& node, std::optional<std::string>& out) {
  std::string text;
  take(node, text);
  out = std::move(text);
}

void take(const toml::node& node, bool& out) {
  const auto* flag = node.as_boolean();
  if (!flag) wrong_type(node, "a boolean");
  out = flag->get();
}

void take(const toml::node& node, std::vector<std::string>& out) {
  const auto* list = node.as_array();
  if (!list) wrong_type(node, "a sequence");
  out.clear();
  for (const auto& element : *list) {
    std::string text;
    take(element, text);
    out.push_back(std::move(text));
  }
}

template <class Unsigned>
void take_unsigned(const toml::node& node, Unsigned& out, std::string_view name) {
  const auto* number = node.as_integer();
  if (!number) wrong_type(node, name);
  const std::int64_t value = number->get();
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Unsigned>::max())
    throw common::Error(fmt::format("invalid value: integer `{}`, expected {}{}", value, name, where(node)));
  out = static_cast<Unsigned>(value);
}

void take(const toml::node& node, std::uint32_t& out) { take_unsigned(node, out, "u32"); }
void take(const toml::node& node, std::uint64_t& out) { take_unsigned(node, out, "u64"); }

void take(const toml::node& node, PlatformScript& out);
void take(const toml::node& node, std::optional<PlatformScript>& out) {
  PlatformScript script;
  take(node, script);
  out = std::move(script);
}

void take(const toml::node& node, DadudariItem& out);
void take(const toml::node& node, DadudariInfo& out);
void take(const toml::node& node, RunnerConfig& out);
void take(const toml::node& node, std::map<std::string, SourceConfig>& out);
void take(const toml::node& node, std::vector<DadudariItem>& out);

struct Field {
  std::string_view key;
  std::function<void(const toml::node&)> read;
};

template <class T>
Field field(std::string_view key, T& out) {
  return Field{key, [&out](const toml::node& node) { take(node, out); }};
}

// A record from a table, by exact key (other keys skipped), or from an
// array, by position, when `positional`. The first `required` fields must
// be given.
void read_record(const toml::node& node, std::string_view name, std::span<const Field> fields, std::size_t required,
                 bool positional) {
  if (const auto* table = node.as_table()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const toml::node* value = table->get(fields[i].key);
      if (value) fields[i].read(*value);
      else if (i < required) throw common::Error(fmt::format("missing field `{}`{}", fields[i].key, where(node)));
    }
    return;
  }
  const auto* list = positional ? node.as_array() : nullptr;
  if (!list) wrong_type(node, fmt::format("struct {}", name));
  if (list->size() < required || list->size() > fields.size())
    throw common::Error(fmt::format("invalid length {}, expected struct {} with {} elements{}", list->size(), name,
                                    fields.size(), where(node)));
  for (std::size_t i = 0; i < list->size(); ++i) fields[i].read(*list->get(i));
}

void take(const toml::node& node, PlatformScript& out) {
  const std::array fields{field("macos", out.on_macos), field("windows", out.on_windows), field("linux", out.on_linux),
                          field("args", out.args)};
  read_record(node, "PlatformScript", fields, 0, true);
}

void take(const toml::node& node, DadudariItem& out) {
  const std::array fields{
      field("id", out.id),
      field("label", out.label),
      field("group", out.group),
      field("category", out.category),
      field("description", out.description),
      field("platforms", out.platforms),
      field("include_if", out.include_if),
      field("depends_on", out.depends_on),
      field("severity", out.severity),
      field("managed", out.managed),
      field("plugin_dependency", out.plugin_dependency),
      field("kind", out.kind),
      field("min_version", out.min_version),
      field("program", out.program),
      field("version_arg", out.version_arg),
      field("npm_package", out.npm_package),
      field("settings_key", out.settings_key),
      field("secret", out.secret),
      field("detect", out.detect),
      field("install", out.install),
      field("repair", out.repair),
  };
  read_record(node, "DadudariItem", fields, 2, true);
}

void take(const toml::node& node, DadudariInfo& out) {
  const std::array fields{field("id", out.id), field("name", out.name), field("schema", out.schema),
                          field("version", out.version)};
  read_record(node, "DadudariInfo", fields, fields.size(), false);
}

void take(const toml::node& node, RunnerConfig& out) {
  const std::array fields{field("default_timeout_secs", out.default_timeout_secs),
                          field("log_redact_keys", out.log_redact_keys)};
  read_record(node, "RunnerConfig", fields, 0, false);
}

void take(const toml::node& node, SourceConfig& out) {
  const std::array fields{field("label", out.label), field("node_index", out.node_index),
                          field("node_dist", out.node_dist), field("npm_registry", out.npm_registry)};
  read_record(node, "SourceConfig", fields, fields.size(), false);
}

void take(const toml::node& node, std::map<std::string, SourceConfig>& out) {
  const auto* table = node.as_table();
  if (!table) wrong_type(node, "a map");
  for (const auto& [key, value] : *table) {
    SourceConfig source;
    take(value, source);
    out.insert_or_assign(std::string(key.str()), std::move(source));
  }
}

void take(const toml::node& node, std::vector<DadudariItem>& out) {
  const auto* list = node.as_array();
  if (!list) wrong_type(node, "a sequence");
  for (const auto& element : *list) {
    DadudariItem item;
    take(element, item);
    out.push_back(std::move(item));
  }
}

Manifest read_manifest(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text, kManifestName);
  } catch (const toml::parse_error& e) {
    throw common::Error(
        fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column));
  }
  Manifest manifest;
  const std::array fields{field("dadudari", manifest.dadudari), field("runner", manifest.runner),
                          field("sources", manifest.sources), field("items", manifest.items)};
  read_record(document, "Manifest", fields, 1, false);
  return manifest;
}

}  // namespace

std::optional<std::string_view> PlatformScript::for_platform(std::string_view platform) const {
  const std::optional<std::string>* path = nullptr;
  if (platform == "macos") path = &on_macos;
  else if (platform == "windows") path = &on_windows;
  else if (platform == "linux") path = &on_linux;
  if (!path || !*path) return std::nullopt;
  return std::string_view(**path);
}

bool DadudariItem::applies_on(std::string_view platform) const {
  if (platforms.empty()) return true;
  for (const auto& name : platforms)
    if (name == platform) return true;
  return false;
}

Manifest load_manifest() { return load_manifest_text(default_manifest()); }

Manifest load_manifest_text(std::string_view text) {
  try {
    return read_manifest(text);
  } catch (...) {
    common::rethrow_with_context("parsing dadudari/settings.toml");
  }
}

std::filesystem::path dadudari_root_in(const std::filesystem::path& base) {
  const std::array<std::filesystem::path, 3> candidates{
      base / "_up_" / "resources" / "dadudari",
      base / ".." / "Resources" / "_up_" / "resources" / "dadudari",
      base / "resources" / "dadudari",
  };
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return candidates.front();
}

std::filesystem::path dadudari_root() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path base = ".";
  if (!ec && exe.has_parent_path()) base = exe.parent_path();
  return dadudari_root_in(base);
}

DadudariPaths::DadudariPaths(std::filesystem::path given)
    : root(std::move(given)), home(common::config::data_dir()), cache_dir(home / "cache" / "dadudari") {}

const SourceConfig& resolve_source(const std::map<std::string, SourceConfig>& sources, const std::string& key) {
  if (auto found = sources.find(key); found != sources.end()) return found->second;
  if (auto global = sources.find("global"); global != sources.end()) return global->second;
  throw common::Error("dadudari source '" + key + "' not found");
}

const DadudariItem* find_item(const Manifest& manifest, std::string_view id) {
  for (const auto& item : manifest.items)
    if (item.id == id) return &item;
  return nullptr;
}

}  // namespace hollowmere_desktop::dadudari
