#pragma once

#include "common/json.hpp"
#include "common/tunnels.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The typed, read-only view of settings.json. Building it never fails: every
// key is optional, a wrong type or an unknown label counts as absent, and each
// key is read on its own so one bad value never spoils another.
namespace common::config {

class ToolchainMode {
 public:
  enum Value : std::uint8_t { System, Managed };

  constexpr ToolchainMode(Value value = System) : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }               // NOLINT: usable in switch

  // Trimmed and lower-cased: "managed", "hollowmere" and "hollowmere_managed"
  // are Managed; everything else is System.
  static ToolchainMode from_config(std::string_view text);
  // "system" or "managed".
  std::string_view label() const;

 private:
  Value value_;
};

struct WorkspaceSettings {
  std::filesystem::path default_workspace;
  std::vector<std::filesystem::path> workspaces;
  bool operator==(const WorkspaceSettings&) const = default;
};

struct LocalAgentApiConfig {
  bool enabled = false;
  std::set<std::string> agents;

  // Enabled, and the id is in `agents` exactly as written.
  bool agent_enabled(std::string_view agent_id) const;
  bool operator==(const LocalAgentApiConfig&) const = default;
};

struct SearchSourceConfig {
  bool enabled = false;
  std::optional<std::string> api_key;
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  bool operator==(const SearchSourceConfig&) const = default;
};

struct SearchToolConfig {
  std::optional<std::filesystem::path> stdio_path;
  std::optional<std::uint64_t> max_results;
  std::optional<std::string> search_context_size;  // "low", "medium" or "high"
  std::map<std::string, SearchSourceConfig> sources;

  bool has_enabled_sources() const;
  // "exa", "tavily", "grok", "brave" first (when present and enabled), then
  // the other enabled sources in name order.
  std::vector<std::string> enabled_source_names() const;
  bool operator==(const SearchToolConfig&) const = default;
};

struct ServiceSideImageInputConfig {
  bool enabled = false;
  std::optional<std::string> profile_id;
  std::optional<std::string> api_type;
  std::optional<std::string> model;

  // Enabled, with a profile, a model and one of the four wire formats.
  bool is_configured() const;
  bool operator==(const ServiceSideImageInputConfig&) const = default;
};

struct ServiceSideConfig {
  ServiceSideImageInputConfig image_input;
  bool operator==(const ServiceSideConfig&) const = default;
};

// The agent and model profile a new conversation on a chat channel starts with.
struct RemoteChannelDefaults {
  std::optional<std::string> agent_id;  // a catalog id
  std::optional<std::string> profile_id;
  bool operator==(const RemoteChannelDefaults&) const = default;
};

struct HttpProxyConfig {
  bool enabled = false;
  std::optional<std::string> http_proxy;
  std::optional<std::string> no_proxy;
  bool operator==(const HttpProxyConfig&) const = default;
};

// Longest wait between retries of an upstream 429 that the bridge will
// schedule: far beyond any useful delay, yet safe to add to a clock reading.
inline constexpr std::chrono::seconds kMaxRetry429Delay{std::numeric_limits<std::int32_t>::max()};

// A settings count (up to 2^64 - 1) narrowed to an integer type, saturating
// at the type's maximum instead of wrapping.
template <class Int>
constexpr Int clamp_count(std::uint64_t count) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  return static_cast<Int>(count > max ? max : count);
}

struct Config {
  tunnels::TunnelProvider tunnel_provider;
  std::optional<std::string> ngrok_auth_token;
  std::optional<std::string> ngrok_domain;
  std::optional<std::string> cloudflare_tunnel_token;
  std::optional<std::string> cloudflare_hostname;
  ToolchainMode toolchain_mode;
  bool portable_toolchain = false;
  Json channels = Json::object();
  std::filesystem::path default_workspace;
  std::vector<std::filesystem::path> workspaces;
  bool tmux_detach_others = true;
  std::string default_agent = "claude";
  std::vector<std::string> enabled_agents;
  bool retry_429_enabled = true;
  std::optional<std::uint64_t> retry_429_max_retries = 10;  // absent: no limit
  std::uint64_t retry_429_delay_seconds = 10;               // at least 1
  // How long a profile of a fallback chain with a later profile to ask may
  // take to begin its answer; 0: no limit.
  std::uint64_t fallback_attempt_timeout_seconds = 60;
  bool replace_provider_web_search = false;
  LocalAgentApiConfig local_agent_api;
  SearchToolConfig search_tool;
  ServiceSideConfig service_side;
  std::map<std::string, RemoteChannelDefaults> remote_channels;
  HttpProxyConfig proxy;

  // The view of an empty document. (`default` is a keyword in C++.)
  static Config defaults();

  // Member names of `channels` in document order; empty when it is no object.
  std::vector<std::string> channel_names() const;
  // A copy of one channel's settings, found by exact name.
  std::optional<Json> channel_raw_config(std::string_view name) const;
  // By exact name; both fields absent when there is no entry.
  RemoteChannelDefaults remote_channel_defaults(std::string_view name) const;
  // The default workspace, the built-in workspaces folder when it differs,
  // then the registered ones, each place once.
  std::vector<std::filesystem::path> all_workspaces() const;
  std::filesystem::path resolve_workspace() const { return default_workspace; }
  // retry_429_delay_seconds as a duration, at most kMaxRetry429Delay.
  std::chrono::seconds retry_429_delay() const;
  // fallback_attempt_timeout_seconds as a duration (at most
  // kMaxRetry429Delay); none for 0.
  std::optional<std::chrono::seconds> fallback_attempt_timeout() const;

  bool operator==(const Config&) const = default;
};

// The whole view; a document that is not an object gives the defaults.
Config config_from_settings_json(const Json& document);
// The same, taking "channels" over from the document instead of copying it.
Config config_from_settings_json(Json&& document);
WorkspaceSettings workspace_settings_from_json(const Json& document);

// The "local_agent_api", "search_tool" and "remote"."channels" parts alone.
LocalAgentApiConfig load_local_agent_api_config(const Json& document);
SearchToolConfig load_search_tool_config(const Json& document);
std::map<std::string, RemoteChannelDefaults> load_remote_config(const Json& document);

// Plain path equality, component by component: repeated and trailing
// separators and "." components after the first do not matter; nothing is
// resolved on disk and case matters.
bool paths_equal_lexically(const std::filesystem::path& a, const std::filesystem::path& b);
// The components that comparison uses, for keys of maps of paths.
std::vector<std::string> lexical_components(const std::filesystem::path& p);
// Those components in one text (joined with NUL, which no component holds):
// two paths are equal lexically exactly when their keys are.
std::string lexical_key(const std::filesystem::path& p);

}  // namespace common::config
