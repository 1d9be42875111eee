#include "common/config/view.hpp"

#include "common/config.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

namespace common::config {

namespace fs = std::filesystem;

namespace {

// Reading rules shared by every key. A nested key counts only when every
// enclosing value is an object; null counts as absent.

const Json* member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  if (it == object->end() || it->is_null()) return nullptr;
  return &*it;
}

// Like member(), but keeps null: for the keys where null means something.
const Json* member_or_null(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

const Json* path(const Json& root, std::initializer_list<std::string_view> keys) {
  const Json* at = &root;
  for (std::string_view key : keys) {
    at = member(at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string> raw_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> trimmed_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view text = unicode::trim(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool boolean(const Json* value, bool fallback) {
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// A non-negative integer; fractions, exponents and negatives are not counts.
std::optional<std::uint64_t> count(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trimmed, "~" expanded; nothing when that leaves an empty path.
std::optional<fs::path> workspace_path(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = unicode::trim(value.get_ref<const std::string&>());
  fs::path expanded = expand_home(text);
  if (expanded.empty()) return std::nullopt;
  return expanded;
}

// The built-in workspaces folder; nothing when the data directory is refused,
// so that no view points into a folder that is not ours.
std::optional<fs::path> builtin_dir() {
  try {
    return builtin_workspaces_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The catalog id of an agent named by id or alias; nothing for an unknown name.
std::optional<std::string> catalog_agent_id(std::string_view name) {
  if (const resources::AgentDef* agent = resources::agent_by_alias(name)) return agent->id;
  return std::nullopt;
}

// The user's list resolved through the catalog (unknown names dropped,
// duplicates kept), then every built-in agent not yet in it. Without a list,
// every catalog agent.
std::vector<std::string> enabled_agent_ids(const Json* list) {
  std::vector<std::string> ids;
  if (list == nullptr || !list->is_array()) {
    for (const resources::AgentDef& agent : resources::kAgents) ids.push_back(agent.id);
    return ids;
  }
  for (const Json& item : *list) {
    if (!item.is_string()) continue;
    if (auto id = catalog_agent_id(item.get_ref<const std::string&>())) ids.push_back(std::move(*id));
  }
  for (const resources::AgentDef& agent : resources::kAgents) {
    if (agent.built_in && std::find(ids.begin(), ids.end(), agent.id) == ids.end()) ids.push_back(agent.id);
  }
  return ids;
}

// Gives `take` each component the lexical comparison counts.
template <class F>
void for_each_lexical_component(const fs::path& p, F&& take) {
  bool first = true;
  for (const auto& part : p) {
    const std::string& s = part.native();
    // An empty element is a trailing separator; "." only counts in front.
    if (s.empty() || (s == "." && !first)) continue;
    first = false;
    take(s);
  }
}

}  // namespace

std::vector<std::string> lexical_components(const fs::path& p) {
  std::vector<std::string> out;
  for_each_lexical_component(p, [&](const std::string& s) { out.push_back(s); });
  return out;
}

std::string lexical_key(const fs::path& p) {
  std::string out;
  for_each_lexical_component(p, [&](const std::string& s) { out.append(s).push_back('\0'); });
  return out;
}

bool paths_equal_lexically(const fs::path& a, const fs::path& b) {
  return lexical_components(a) == lexical_components(b);
}

ToolchainMode ToolchainMode::from_config(std::string_view text) {
  std::string key = ascii_lower(unicode::trim(text));
  if (key == "managed" || key == "hollowmere" || key == "hollowmere_managed") return Managed;
  return System;
}

std::string_view ToolchainMode::label() const { return value_ == Managed ? "managed" : "system"; }

bool LocalAgentApiConfig::agent_enabled(std::string_view agent_id) const {
  return enabled && agents.find(std::string(agent_id)) != agents.end();
}

bool SearchToolConfig::has_enabled_sources() const {
  return std::any_of(sources.begin(), sources.end(), [](const auto& entry) { return entry.second.enabled; });
}

std::vector<std::string> SearchToolConfig::enabled_source_names() const {
  static constexpr std::array<std::string_view, 4> kKnown{"exa", "tavily", "grok", "brave"};
  std::vector<std::string> out;
  for (std::string_view name : kKnown) {
    auto it = sources.find(std::string(name));
    if (it != sources.end() && it->second.enabled) out.emplace_back(name);
  }
  for (const auto& [name, source] : sources) {
    if (source.enabled && std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) out.push_back(name);
  }
  return out;
}

bool ServiceSideImageInputConfig::is_configured() const {
  auto present = [](const std::optional<std::string>& text) { return text && !unicode::trim(*text).empty(); };
  if (!enabled || !present(profile_id) || !api_type || !present(model)) return false;
  std::string_view kind = unicode::trim(*api_type);
  return kind == "anthropic" || kind == "openai-chat" || kind == "openai-responses" || kind == "gemini";
}

WorkspaceSettings workspace_settings_from_json(const Json& document) {
  WorkspaceSettings out;
  if (const Json* value = member(&document, "default_workspace")) {
    if (auto p = workspace_path(*value)) out.default_workspace = std::move(*p);
  }
  if (out.default_workspace.empty()) out.default_workspace = builtin_dir().value_or(fs::path());
  if (const Json* list = member(&document, "workspaces"); list != nullptr && list->is_array()) {
    for (const Json& item : *list) {
      auto p = workspace_path(item);
      if (p && !paths_equal_lexically(*p, out.default_workspace)) out.workspaces.push_back(std::move(*p));
    }
  }
  return out;
}

LocalAgentApiConfig load_local_agent_api_config(const Json& document) {
  LocalAgentApiConfig out;
  const Json* section = member(&document, "local_agent_api");
  out.enabled = boolean(member(section, "enabled"), false);
  if (const Json* agents = member(section, "agents"); agents != nullptr && agents->is_array()) {
    for (const Json& item : *agents)
      if (auto text = trimmed_text(&item)) out.agents.insert(std::move(*text));
  }
  return out;
}

SearchToolConfig load_search_tool_config(const Json& document) {
  SearchToolConfig out;
  const Json* section = member(&document, "search_tool");
  if (auto text = trimmed_text(member(section, "stdio_path"))) out.stdio_path = expand_home(*text);
  out.max_results = count(member(section, "max_results"));
  if (auto text = trimmed_text(member(section, "search_context_size"))) {
    std::string size = ascii_lower(*text);
    if (size == "low" || size == "medium" || size == "high") out.search_context_size = std::move(size);
  }
  if (const Json* sources = member(section, "sources"); sources != nullptr && sources->is_object()) {
    for (const auto& [raw_name, value] : sources->items()) {
      std::string name = ascii_lower(unicode::trim(raw_name));
      if (name.empty() || !value.is_object()) continue;
      SearchSourceConfig source;
      source.api_key = trimmed_text(member(&value, "api_key"));
      source.api_key_env = trimmed_text(member(&value, "api_key_env"));
      source.base_url = trimmed_text(member(&value, "base_url"));
      source.enabled = boolean(member(&value, "enabled"), source.api_key || source.api_key_env);
      out.sources.insert_or_assign(std::move(name), std::move(source));
    }
  }
  return out;
}

std::map<std::string, RemoteChannelDefaults> load_remote_config(const Json& document) {
  std::map<std::string, RemoteChannelDefaults> out;
  const Json* channels = path(document, {"remote", "channels"});
  if (channels == nullptr || !channels->is_object()) return out;
  for (const auto& [raw_name, value] : channels->items()) {
    std::string name(unicode::trim(raw_name));
    if (name.empty() || !value.is_object()) continue;
    RemoteChannelDefaults defaults;
    if (auto agent = trimmed_text(member(&value, "agent_id"))) defaults.agent_id = catalog_agent_id(*agent);
    defaults.profile_id = trimmed_text(member(&value, "profile_id"));
    out.insert_or_assign(std::move(name), std::move(defaults));
  }
  return out;
}

Config config_from_settings_json(const Json& document) {
  static const Json kEmpty = Json::object();
  const Json& doc = document.is_object() ? document : kEmpty;
  Config c;

  const Json* tunnel = member(&doc, "tunnel");
  if (auto text = raw_text(member(tunnel, "provider"))) c.tunnel_provider = tunnels::TunnelProvider::from_config(*text);
  const Json* ngrok = member(tunnel, "ngrok");
  c.ngrok_auth_token = raw_text(member(ngrok, "auth_token"));
  c.ngrok_domain = trimmed_text(member(ngrok, "domain"));
  const Json* cloudflare = member(tunnel, "cloudflare");
  c.cloudflare_tunnel_token = raw_text(member(cloudflare, "tunnel_token"));
  c.cloudflare_hostname = trimmed_text(member(cloudflare, "hostname"));

  const Json* toolchain = member(&doc, "dadudari");
  if (const Json* mode = member(toolchain, "toolchain_mode"); mode != nullptr && mode->is_string())
    c.toolchain_mode = ToolchainMode::from_config(mode->get_ref<const std::string&>());
  c.portable_toolchain = boolean(member(toolchain, "portable_toolchain"), false);

  // Copied as written, null and non-objects included.
  if (const Json* channels = member_or_null(&doc, "channels")) c.channels = *channels;

  WorkspaceSettings ws = workspace_settings_from_json(doc);
  c.default_workspace = std::move(ws.default_workspace);
  c.workspaces = std::move(ws.workspaces);

  c.tmux_detach_others = boolean(path(doc, {"tmux", "detach_others"}), true);
  if (auto agent = trimmed_text(member(&doc, "default_agent"))) c.default_agent = std::move(*agent);
  c.enabled_agents = enabled_agent_ids(member_or_null(&doc, "enabled_agents"));

  const Json* bridge = member(&doc, "api_bridge");
  const Json* retry = member(bridge, "retry_429");
  c.retry_429_enabled = boolean(member(retry, "enabled"), true);
  if (const Json* max = member_or_null(retry, "max_retries")) {
    if (max->is_null()) c.retry_429_max_retries.reset();
    else if (auto n = count(max)) c.retry_429_max_retries = *n;
  }
  if (auto delay = count(member(retry, "delay_seconds")))
    c.retry_429_delay_seconds = std::max<std::uint64_t>(*delay, 1);
  c.replace_provider_web_search = boolean(member(bridge, "replace_provider_web_search"), false);

  c.local_agent_api = load_local_agent_api_config(doc);
  c.search_tool = load_search_tool_config(doc);

  const Json* image = path(doc, {"service_side", "image_input"});
  c.service_side.image_input.enabled = boolean(member(image, "enabled"), false);
  c.service_side.image_input.profile_id = trimmed_text(member(image, "profile_id"));
  c.service_side.image_input.api_type = trimmed_text(member(image, "api_type"));
  c.service_side.image_input.model = trimmed_text(member(image, "model"));

  c.remote_channels = load_remote_config(doc);

  const Json* proxy = member(&doc, "proxy");
  c.proxy.http_proxy = trimmed_text(member(proxy, "http_proxy"));
  c.proxy.no_proxy = trimmed_text(member(proxy, "no_proxy"));
  c.proxy.enabled = boolean(member(proxy, "enabled"), c.proxy.http_proxy.has_value());
  return c;
}

Config config_from_settings_json(Json&& document) {
  if (!document.is_object()) return config_from_settings_json(std::as_const(document));
  auto it = document.find("channels");
  if (it == document.end()) return config_from_settings_json(std::as_const(document));
  Json channels = std::move(*it);
  *it = nullptr;
  Config c = config_from_settings_json(std::as_const(document));
  c.channels = std::move(channels);
  return c;
}

Config Config::defaults() { return config_from_settings_json(Json::object()); }

std::vector<std::string> Config::channel_names() const {
  std::vector<std::string> out;
  if (!channels.is_object()) return out;
  for (const auto& [name, value] : channels.items()) out.push_back(name);
  return out;
}

std::optional<Json> Config::channel_raw_config(std::string_view name) const {
  if (!channels.is_object()) return std::nullopt;
  auto it = channels.find(name);
  if (it == channels.end()) return std::nullopt;
  return *it;
}

RemoteChannelDefaults Config::remote_channel_defaults(std::string_view name) const {
  auto it = remote_channels.find(std::string(name));
  return it == remote_channels.end() ? RemoteChannelDefaults{} : it->second;
}

std::vector<fs::path> Config::all_workspaces() const {
  std::vector<fs::path> out{default_workspace};
  // One key a path, so that a long list costs no more than its length.
  std::unordered_set<std::string> seen{lexical_key(default_workspace)};
  auto add = [&](const fs::path& p) {
    if (seen.insert(lexical_key(p)).second) out.push_back(p);
  };
  if (auto builtin = builtin_dir()) add(*builtin);
  for (const auto& ws : workspaces) add(ws);
  return out;
}

std::chrono::seconds Config::retry_429_delay() const {
  return std::chrono::seconds(clamp_count<std::int32_t>(retry_429_delay_seconds));
}

}  // namespace common::config
