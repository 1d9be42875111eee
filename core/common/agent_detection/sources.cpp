#include "common/agent_detection/sources.hpp"

#include "common/error.hpp"
#include "common/resources/agent_sources_toml.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <functional>
#include <span>

namespace common::agent_detection {

namespace {

constexpr std::string_view kCatalogName = "agent-sources.toml";

// ---- reading records from TOML nodes ----

std::string position(const toml::node& node) {
  const auto& begin = node.source().begin;
  return fmt::format(" at line {} column {}", begin.line, begin.column);
}

std::string describe(const toml::node& node) {
  if (auto s = node.as_string()) return fmt::format("string \"{}\"", s->get());
  if (auto i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = node.as_floating_point()) return fmt::format("floating point `{}`", f->get());
  if (auto b = node.as_boolean()) return fmt::format("boolean `{}`", b->get());
  if (node.is_table()) return "map";
  if (node.is_array()) return "sequence";
  return "date-time";
}

[[noreturn]] void fail_type(const toml::node& node, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}{}", describe(node), expected, position(node)));
}

void read_value(const toml::node& node, std::string& out) {
  auto s = node.as_string();
  if (!s) fail_type(node, "a string");
  out = s->get();
}

void read_value(const toml::node& node, std::optional<std::string>& out) {
  std::string value;
  read_value(node, value);
  out = std::move(value);
}

void read_value(const toml::node& node, PlatformCommand& out);
void read_value(const toml::node& node, AgentSourceSpec& out);
void read_value(const toml::node& node, AgentCommandSpec& out);

template <class T>
void read_value(const toml::node& node, resources::KeyedBy<T>& out) {
  auto table = node.as_table();
  if (!table) fail_type(node, "a map");
  for (const auto& [key, value] : *table) {
    T item{};
    read_value(value, item);
    out.insert_or_assign(std::string(key.str()), std::move(item));
  }
}

struct Field {
  std::string_view key;
  std::function<void(const toml::node&)> read;
};

template <class T>
Field field(std::string_view key, T& out) {
  return Field{key, [&out](const toml::node& node) { read_value(node, out); }};
}

// A record from a table (by key) or an array (by position); the first
// `required` fields must be given.
void read_fields(const toml::node& node, std::string_view name, std::span<const Field> fields, size_t required = 0) {
  if (auto table = node.as_table()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (const toml::node* value = table->get(fields[i].key)) {
        fields[i].read(*value);
      } else if (i < required) {
        throw Error(fmt::format("missing field `{}`{}", fields[i].key, position(node)));
      }
    }
    return;
  }
  if (auto array = node.as_array()) {
    if (array->size() < required || array->size() > fields.size()) {
      throw Error(fmt::format("invalid length {}, expected struct {} with {} elements{}", array->size(), name,
                              fields.size(), position(node)));
    }
    for (size_t i = 0; i < array->size(); ++i) fields[i].read(*array->get(i));
    return;
  }
  fail_type(node, fmt::format("struct {}", name));
}

void read_value(const toml::node& node, PlatformCommand& out) {
  const Field fields[] = {field("macos", out.on_macos), field("linux", out.on_linux), field("windows", out.on_windows)};
  read_fields(node, "PlatformCommand", fields);
}

void read_value(const toml::node& node, AgentSourceSpec& out) {
  const Field fields[] = {field("label", out.label), field("package", out.package), field("install", out.install),
                          field("upgrade", out.upgrade)};
  read_fields(node, "AgentSourceSpec", fields);
}

void read_value(const toml::node& node, AgentCommandSpec& out) {
  const Field fields[] = {field("program", out.program), field("version_arg", out.version_arg),
                          field("sources", out.sources)};
  read_fields(node, "AgentCommandSpec", fields, 1);
}

std::string parse_error_text(const toml::parse_error& e) {
  return fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column);
}

// The built-in catalog, or nothing when it cannot be read.
std::optional<AgentSourceCatalog> builtin_catalog() {
  try {
    return source_catalog();
  } catch (const Error&) {
    return std::nullopt;
  }
}

const AgentSourceSpec* find_source(const AgentSourceCatalog& catalog, std::string_view agent_id,
                                   std::string_view source_kind) {
  auto agent = catalog.agents.find(agent_id);
  if (agent == catalog.agents.end()) return nullptr;
  auto source = agent->second.sources.find(source_kind);
  return source == agent->second.sources.end() ? nullptr : &source->second;
}

std::optional<std::string> first_package(const AgentCommandSpec& spec) {
  for (const auto& [kind, source] : spec.sources) {
    if (source.package) return source.package;
  }
  return std::nullopt;
}

bool plain_shell_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("+,-./=_").find(c) != std::string_view::npos;
}

}  // namespace

AgentSourceCatalog parse_source_catalog(std::string_view text) {
  try {
    toml::table root;
    try {
      root = toml::parse(text, kCatalogName);
    } catch (const toml::parse_error& e) {
      throw Error(parse_error_text(e));
    }
    AgentSourceCatalog catalog;
    if (const toml::node* agents = root.get("agents")) read_value(*agents, catalog.agents);
    return catalog;
  } catch (...) {
    rethrow_with_context(fmt::format("parse {}", kCatalogName));
  }
}

AgentSourceCatalog source_catalog() { return parse_source_catalog(resources::agent_sources_toml()); }

AgentCommandSpec agent_command_spec(const AgentSourceCatalog& catalog, std::string_view agent_id) {
  if (auto it = catalog.agents.find(agent_id); it != catalog.agents.end()) return it->second;
  if (const resources::AgentDef* def = resources::agent_by_id(agent_id)) {
    AgentCommandSpec spec;
    spec.program = program_from_command(def->pty_command_for_current_platform()).value_or(std::string(agent_id));
    return spec;
  }
  throw Error(fmt::format("agent '{}' not found", agent_id));
}

std::optional<std::string> package_for_source(const AgentCommandSpec& spec, std::string_view source_kind) {
  if (auto it = spec.sources.find(source_kind); it != spec.sources.end() && it->second.package) {
    return it->second.package;
  }
  if (source_kind == "npm_global" || source_kind == "bun_global" || source_kind == "npm_managed") {
    return first_package(spec);
  }
  return std::nullopt;
}

std::optional<std::string> source_package(std::string_view agent_id, std::string_view source_kind) {
  auto catalog = builtin_catalog();
  if (!catalog) return std::nullopt;
  auto agent = catalog->agents.find(agent_id);
  if (agent == catalog->agents.end()) return std::nullopt;
  if (const AgentSourceSpec* source = find_source(*catalog, agent_id, source_kind); source && source->package) {
    return source->package;
  }
  return first_package(agent->second);
}

std::optional<std::string> source_command_template(std::string_view agent_id, std::string_view source_kind,
                                                   std::string_view action) {
  auto catalog = builtin_catalog();
  if (!catalog) return std::nullopt;
  const AgentSourceSpec* source = find_source(*catalog, agent_id, source_kind);
  if (!source) return std::nullopt;
  if (action == "install") return source->install.on_linux;
  if (action == "upgrade") return source->upgrade.on_linux;
  return std::nullopt;
}

std::optional<std::string> homebrew_package_name(std::string_view agent_id, std::string_view source_kind) {
  auto catalog = builtin_catalog();
  if (!catalog) return std::nullopt;
  const AgentSourceSpec* source = find_source(*catalog, agent_id, source_kind);
  if (!source) return std::nullopt;
  if (source->package) return source->package;
  auto command = source_command_template(agent_id, source_kind, "upgrade");
  if (!command) return std::nullopt;
  auto words = unicode::split_white_space(*command);
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    std::string_view word = *it;
    if (word.starts_with('-') || word == "brew" || word == "upgrade" || word == "install") continue;
    size_t begin = word.find_first_not_of("'\"");
    if (begin == std::string_view::npos) return std::nullopt;
    size_t end = word.find_last_not_of("'\"");
    return std::string(word.substr(begin, end - begin + 1));
  }
  return std::nullopt;
}

bool agent_uses_npm_install(std::string_view agent_id) { return source_package(agent_id, "npm_global").has_value(); }

std::optional<std::string> program_from_command(std::string_view command) {
  auto words = unicode::split_white_space(command);
  if (words.empty()) return std::nullopt;
  return std::string(words.front());
}

std::string shell_command_word(std::string_view word) {
  if (word.empty()) return "''";
  bool plain = true;
  for (char c : word) plain = plain && plain_shell_char(c);
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else if (c == '!') out += "'\\!'";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace common::agent_detection
