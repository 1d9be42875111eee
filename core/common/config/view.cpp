#include "common/config/view.hpp"

#include "common/config.hpp"
#include "common/config/path_texts.hpp"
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
std::optional<std::string> workspace_path_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = unicode::trim(value.get_ref<const std::string&>());
  std::string expanded = expand_home_text(text);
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

// The root component std::filesystem::path gives a text: "/" for a leading
// run of separators, except that a text of separators alone is all root.
std::string_view root_of(std::string_view p) {
  if (p.empty() || p.front() != '/') return {};
  return p.find_first_not_of('/') == std::string_view::npos ? p : std::string_view("/");
}

// Gives `take` each component the lexical comparison counts, as
// std::filesystem::path splits a POSIX path: the root, then the rest cut at
// each run of separators. A path's own text is walked instead of its
// components so that a long list of paths is compared without a
// std::filesystem::path built for each entry.
template <class F>
void for_each_lexical_component(std::string_view p, F&& take) {
  std::size_t at = 0;
  bool first = true;
  if (std::string_view root = root_of(p); !root.empty()) {
    take(root);
    first = false;
    at = p.find_first_not_of('/');
  }
  while (at < p.size()) {
    std::size_t end = std::min(p.find('/', at), p.size());
    std::string_view part = p.substr(at, end - at);
    // "." only counts in front; the empty element of a trailing separator
    // never comes up, runs of separators being skipped whole.
    if (first || part != ".") take(part);
    first = false;
    at = p.find_first_not_of('/', end);
  }
}

// One path's components, one at a time, for comparing two without keeping
// either's.
class LexicalComponents {
 public:
  explicit LexicalComponents(std::string_view p) : p_(p), root_(root_of(p)) {
    if (!root_.empty()) at_ = p_.find_first_not_of('/');
  }
  // The next component, or nothing at the end.
  std::optional<std::string_view> next() {
    if (!root_.empty()) {
      first_ = false;
      return std::exchange(root_, {});
    }
    while (at_ < p_.size()) {
      std::size_t end = std::min(p_.find('/', at_), p_.size());
      std::string_view part = p_.substr(at_, end - at_);
      at_ = p_.find_first_not_of('/', end);
      const bool counts = first_ || part != ".";
      first_ = false;
      if (counts) return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view p_;
  std::string_view root_;
  std::size_t at_ = 0;
  bool first_ = true;
};

}  // namespace

std::string expand_home_text(std::string_view text) {
  // Only a leading "~" is expanded: any other text is the path as it stands.
  if (!text.starts_with('~')) return std::string(text);
  return expand_home(text).native();
}

std::vector<std::string> lexical_components(const fs::path& p) {
  std::vector<std::string> out;
  for_each_lexical_component(p.native(), [&](std::string_view s) { out.emplace_back(s); });
  return out;
}

std::string lexical_key(const fs::path& p) {
  std::string out;
  out.reserve(p.native().size() + 1);
  for_each_lexical_component(p.native(), [&](std::string_view s) { out.append(s).push_back('\0'); });
  return out;
}

namespace {

bool is_lexical_text(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  for (std::size_t at = p.find("/."); at != std::string_view::npos; at = p.find("/.", at + 1))
    if (at + 2 == p.size() || p[at + 2] == '/') return false;
  return true;
}

}  // namespace

std::string lexical_text(std::string_view p) {
  if (is_lexical_text(p)) return std::string(p);
  std::string out;
  out.reserve(p.size());
  bool separate = false;
  for_each_lexical_component(p, [&](std::string_view s) {
    if (separate) out.push_back('/');
    out.append(s);
    // The root is the one component that ends in a separator.
    separate = !s.ends_with('/');
  });
  return out;
}

std::string lexical_text(std::string&& p) {
  return is_lexical_text(p) ? std::move(p) : lexical_text(std::string_view(p));
}

bool paths_equal_lexically(const fs::path& a, const fs::path& b) {
  return texts_equal_lexically(a.native(), b.native());
}

bool texts_equal_lexically(std::string_view a, std::string_view b) {
  LexicalComponents left(a);
  LexicalComponents right(b);
  while (true) {
    auto l = left.next();
    auto r = right.next();
    if (l != r) return false;
    if (!l) return true;
  }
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

WorkspaceSettingTexts workspace_setting_texts_from_json(const Json& document) {
  WorkspaceSettingTexts out;
  if (const Json* value = member(&document, "default_workspace")) {
    if (auto p = workspace_path_text(*value)) out.default_workspace = std::move(*p);
  }
  if (out.default_workspace.empty()) out.default_workspace = builtin_dir().value_or(fs::path()).native();
  if (const Json* list = member(&document, "workspaces"); list != nullptr && list->is_array()) {
    out.workspaces.reserve(list->size());
    for (const Json& item : *list) {
      auto p = workspace_path_text(item);
      if (p && !texts_equal_lexically(*p, out.default_workspace)) out.workspaces.push_back(std::move(*p));
    }
  }
  return out;
}

WorkspaceSettings workspace_settings_from_json(const Json& document) {
  WorkspaceSettingTexts texts = workspace_setting_texts_from_json(document);
  WorkspaceSettings out;
  out.default_workspace = std::move(texts.default_workspace);
  out.workspaces.reserve(texts.workspaces.size());
  for (std::string& text : texts.workspaces) out.workspaces.emplace_back(std::move(text));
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
  if (auto limit = count(member(member(bridge, "fallback"), "attempt_timeout_seconds")))
    c.fallback_attempt_timeout_seconds = *limit;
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

std::optional<std::chrono::seconds> Config::fallback_attempt_timeout() const {
  if (fallback_attempt_timeout_seconds == 0) return std::nullopt;
  return std::chrono::seconds(clamp_count<std::int32_t>(fallback_attempt_timeout_seconds));
}

}  // namespace common::config
