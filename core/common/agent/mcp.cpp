#include "common/agent/mcp.hpp"

#include "common/agent/git_exclude.hpp"
#include "common/agent/mcp_toml.hpp"
#include "common/agent/project_files.hpp"
#include "common/config.hpp"
#include "common/error.hpp"
#include "common/json_outside.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <system_error>

namespace common::agent::mcp {

namespace fs = std::filesystem;

namespace {

auto mcp_logger() { return logging::get("common::agent"); }

struct Carrier {
  std::string_view agent_id;
  TokenCarrier carrier;
  // How the agent's configuration refers to kTokenEnv inside a header value.
  std::string_view reference;
};

// What each agent's own configuration can do, from its documentation:
// Claude Code expands ${VAR} in the headers of .mcp.json; Gemini CLI, and
// Qwen Code built on it, expand $VAR and ${VAR} in every string of their
// settings.json; Cursor interpolates ${env:VAR} in mcp.json; Codex sends the
// variable named by bearer_token_env_var as the bearer token. Kiro expands
// a reference only for variables the user has approved in Kiro's own
// settings and otherwise sends it unexpanded, so it keeps the token in the
// address.
constexpr std::array<Carrier, 5> kCarriers{{
    {"claude", TokenCarrier::header, "${HOLLOWMERE_MCP_TOKEN}"},
    {"gemini", TokenCarrier::header, "${HOLLOWMERE_MCP_TOKEN}"},
    {"qwen-code", TokenCarrier::header, "${HOLLOWMERE_MCP_TOKEN}"},
    {"cursor", TokenCarrier::header, "${env:HOLLOWMERE_MCP_TOKEN}"},
    {"codex", TokenCarrier::bearer_env_var, ""},
}};

const Carrier* carrier_of(std::string_view agent_id) {
  for (const Carrier& c : kCarriers)
    if (c.agent_id == agent_id) return &c;
  return nullptr;
}

const resources::AgentGlobalConfig* mcp_config(std::string_view agent_id) {
  const resources::AgentDef* def = resources::agent_by_id(agent_id);
  if (!def || !def->global_config || def->global_config->mcp_key.empty()) return nullptr;
  return &*def->global_config;
}

bool is_toml(const resources::AgentGlobalConfig& config) { return config.settings_format == "toml"; }

Json parse_json(const std::string& text, const fs::path& path) {
  try {
    return json_text::parse_json(text);
  } catch (...) {
    rethrow_with_context("Parse JSON " + quoted(path));
  }
}

std::string pretty_json(const Json& doc) {
  try {
    return json::pretty(doc);
  } catch (...) {
    rethrow_with_context("JSON serialize");
  }
}

// Entries an older release marked as its own under another name.
bool carries_marker(const Json& value) {
  if (!value.is_object()) return false;
  auto metadata = value.find("metadata");
  if (metadata != value.end() && *metadata == "hollowmere") return true;
  auto own = value.find("_hollowmere");
  if (own == value.end() || !own->is_object()) return false;
  auto managed = own->find("managed");
  return managed != own->end() && *managed == true;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

TokenCarrier token_carrier(std::string_view agent_id) {
  const Carrier* c = carrier_of(agent_id);
  return c ? c->carrier : TokenCarrier::query;
}

std::string mcp_url(std::string_view agent_id, const Endpoint& endpoint) {
  std::string url = fmt::format("http://127.0.0.1:{}/hm/mcp", endpoint.port);
  if (token_carrier(agent_id) == TokenCarrier::query) url += "?token=" + endpoint.token;
  return url;
}

Json server_entry(std::string_view agent_id, const resources::AgentGlobalConfig& config, const Endpoint& endpoint) {
  std::string text;
  try {
    text = json::compact(config.mcp_entry);
  } catch (...) {
    rethrow_with_context("serialize mcp_entry");
  }
  // The placeholder stands inside JSON strings: the address goes in escaped.
  const std::string url = json::compact(Json(mcp_url(agent_id, endpoint)));
  text = replace_all(std::move(text), "{mcp_url}", std::string_view(url).substr(1, url.size() - 2));
  Json entry;
  try {
    entry = Json::parse(text);
  } catch (...) {
    rethrow_with_context("parse mcp_entry after substitution");
  }
  const Carrier* c = carrier_of(agent_id);
  if (!c || !entry.is_object()) return entry;
  if (c->carrier == TokenCarrier::bearer_env_var) {
    entry["bearer_token_env_var"] = kTokenEnv;
  } else {
    Json& headers = entry["headers"];
    if (!headers.is_object()) headers = Json::object();
    headers["Authorization"] = fmt::format("Bearer {}", c->reference);
  }
  return entry;
}

resources::EnvPairs token_env(std::string_view agent_id, const Endpoint& endpoint) {
  if (token_carrier(agent_id) == TokenCarrier::query) return {};
  return {{std::string(kTokenEnv), endpoint.token}};
}

fs::path home_dir() {
  fs::path home = config::home_dir();
  if (home == "/tmp") throw Error("Cannot determine home directory");
  return home;
}

fs::path project_config_path(std::string_view agent_id, const resources::AgentGlobalConfig& config,
                             const fs::path& project) {
  return agent_id == "claude" ? project / ".mcp.json" : project / config.settings_path;
}

bool install_project_mcp_config(std::string_view agent_id, const fs::path& project, const Endpoint& endpoint) {
  const resources::AgentGlobalConfig* config = mcp_config(agent_id);
  if (!config) return false;
  const fs::path path = project_config_path(agent_id, *config, project);
  project_files::create_parent(path);
  const Json entry = server_entry(agent_id, *config, endpoint);
  const std::optional<std::string> old = project_files::read_text(path);

  std::string text;
  if (is_toml(*config)) {
    try {
      text = mcp_toml::set_table(old.value_or(""), config->mcp_key, kServerName, entry);
    } catch (const mcp_toml::ParseError&) {
      rethrow_with_context("Parse TOML " + quoted(path));
    } catch (const mcp_toml::NotATable&) {
      throw Error(fmt::format("{} is not a table in {}", config->mcp_key, quoted(path)));
    } catch (const Error&) {
      rethrow_with_context("Edit " + quoted(path));
    }
  } else {
    Json doc = old ? parse_json(*old, path) : Json::object();
    if (!doc.is_object()) throw Error(fmt::format("{} root is not a JSON object", quoted(path)));
    if (!doc.contains(config->mcp_key)) doc[config->mcp_key] = Json::object();
    Json& servers = doc[config->mcp_key];
    if (!servers.is_object()) throw Error(fmt::format("{} is not an object in {}", config->mcp_key, quoted(path)));
    servers[std::string(kServerName)] = entry;
    text = pretty_json(doc);
  }
  if (old == text) return true;
  // The file may hold the token (in the address of some agents): a new one is owner-only.
  project_files::write_text(path, text, 0600);
  if (!old) git_exclude::exclude(project, std::span(&path, 1));
  mcp_logger()->info("[integrations] Installed MCP config for {} at {}{}", agent_id, path.string(),
                     is_toml(*config) ? " (TOML)" : "");
  return true;
}

namespace {

// Whether every table of the TOML text is the system's own table or one below it.
bool only_our_toml_tables(std::string_view text, std::string_view key) {
  const std::string ours = "[" + std::string(key) + "." + std::string(kServerName);
  bool any = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = unicode::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      const std::string_view rest = line.substr(std::min(ours.size(), line.size()));
      if (!line.starts_with(ours) || !(rest.starts_with(']') || rest.starts_with('.'))) return false;
      any = true;
    } else if (!any) {
      return false;  // a key of the root table
    }
  }
  return any;
}

}  // namespace

std::vector<fs::path> system_project_configs(const fs::path& project) {
  std::set<fs::path> found;
  for (const resources::AgentDef& def : resources::kAgents.get()) {
    const resources::AgentGlobalConfig* config = mcp_config(def.id);
    if (!config) continue;
    const fs::path path = project_config_path(def.id, *config, project);
    std::optional<std::string> text;
    try {
      text = project_files::read_text(path);
    } catch (const Error&) {
    }
    if (!text) continue;
    bool ours = false;
    if (is_toml(*config)) {
      ours = only_our_toml_tables(*text, config->mcp_key);
    } else {
      const Json doc = Json::parse(*text, nullptr, false);
      if (doc.is_object() && doc.size() == 1 && doc.contains(config->mcp_key)) {
        const Json& servers = doc[config->mcp_key];
        ours = servers.is_object() && servers.size() == 1 && servers.contains(std::string(kServerName));
      }
    }
    if (ours) found.insert(path);
  }
  return {found.begin(), found.end()};
}

void uninstall_mcp_config_json(const fs::path& path, std::string_view key, std::string_view agent_id) {
  const std::optional<std::string> text = project_files::read_text(path);
  if (!text) return;
  Json doc = parse_json(*text, path);
  if (!doc.is_object()) return;
  auto servers = doc.find(key);
  if (servers == doc.end() || !servers->is_object()) return;
  std::vector<std::string> ours;
  for (const auto& [name, value] : servers->items())
    if (name == kServerName || carries_marker(value)) ours.push_back(name);
  if (ours.empty()) return;
  for (const std::string& name : ours) json::swap_remove(*servers, name);
  project_files::write_text(path, pretty_json(doc), 0600);
  mcp_logger()->info("[integrations] Removed MCP config for {} at {}", agent_id, path.string());
}

void uninstall_mcp_config(std::string_view agent_id) {
  const fs::path home = home_dir();
  const resources::AgentGlobalConfig* config = mcp_config(agent_id);
  if (!config) return;
  const fs::path path = home / config->settings_path;
  if (is_toml(*config)) {
    if (const std::optional<std::string> text = project_files::read_text(path)) {
      std::optional<std::string> edited;
      try {
        edited = mcp_toml::remove_table(*text, config->mcp_key, kServerName);
      } catch (const mcp_toml::ParseError&) {
        rethrow_with_context("Parse TOML " + quoted(path));
      }
      if (edited) {
        project_files::write_text(path, *edited, 0600);
        mcp_logger()->info("[integrations] Removed MCP config for {} at {} (TOML)", agent_id, path.string());
      }
    }
  } else {
    uninstall_mcp_config_json(path, config->mcp_key, agent_id);
  }
  if (config->settings_path_legacy)
    uninstall_mcp_config_json(home / *config->settings_path_legacy, config->mcp_key, agent_id);
}

}  // namespace common::agent::mcp
