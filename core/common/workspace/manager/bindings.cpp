#include "common/workspace/manager/bindings.hpp"

#include "common/agent/launch.hpp"
#include "common/unicode.hpp"

#include <algorithm>

namespace common::workspace::manager {

namespace {

std::optional<std::string> normalized(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return agent::launch::normalize_launch_profile_id(*id);
}

}  // namespace

DefaultBinding default_binding_from_settings(const RouteKey& route, const config::Config& config,
                                             const agent_state::AgentsPrefsFile& prefs) {
  if (route.channel_kind == kWebChannel) {
    std::string agent = agent_state::resolve_default_agent(prefs, config);
    auto profile = normalized(agent_state::resolve_default_profile(prefs, config, agent));
    auto dir = agent_state::configured_agent_workspace(prefs, agent).value_or(config.default_workspace);
    return DefaultBinding{HostBinding{std::move(agent), std::move(profile)}, std::move(dir)};
  }
  const config::RemoteChannelDefaults channel = config.remote_channel_defaults(route.channel_kind);
  const auto& enabled = config.enabled_agents;
  std::string agent =
      channel.agent_id && (enabled.empty() || std::ranges::find(enabled, *channel.agent_id) != enabled.end())
          ? *channel.agent_id
          : agent_state::resolve_default_agent(prefs, config);
  auto profile = default_profile_for_agent_from_settings(route.channel_kind, agent, config, prefs);
  auto dir = agent_state::configured_agent_workspace(prefs, agent)
                 .value_or(config.default_workspace / "im" / channel_workspace_segment(route.channel_kind));
  return DefaultBinding{HostBinding{std::move(agent), std::move(profile)}, std::move(dir)};
}

DefaultBinding default_route_binding_and_workspace(const RouteKey& route) {
  auto [config, prefs] = agent_state::read_config_and_prefs();
  return default_binding_from_settings(route, config, prefs);
}

std::optional<std::string> default_profile_for_agent_from_settings(std::string_view channel_kind,
                                                                   std::string_view agent_id,
                                                                   const config::Config& config,
                                                                   const agent_state::AgentsPrefsFile& prefs) {
  auto id = config.remote_channel_defaults(channel_kind).profile_id;
  if (!id) id = agent_state::resolve_default_profile(prefs, config, agent_id);
  return normalized(id);
}

std::optional<std::string> default_profile_for_agent(std::string_view channel_kind, std::string_view agent_id) {
  auto [config, prefs] = agent_state::read_config_and_prefs();
  return default_profile_for_agent_from_settings(channel_kind, agent_id, config, prefs);
}

std::optional<std::string> launch_setting_profile_for_agent(std::string_view agent_id) {
  auto [config, prefs] = agent_state::read_config_and_prefs();
  return normalized(agent_state::resolve_default_profile(prefs, config, agent_id));
}

std::optional<std::string> normalize_optional_launch_profile_id(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return agent::launch::normalize_launch_profile_id(trimmed);
}

bool route_can_rehydrate_runtime(const RouteKey&) { return true; }

std::string channel_workspace_segment(std::string_view channel_kind) {
  std::string out(channel_kind);
  std::ranges::replace(out, '/', '_');
  std::ranges::replace(out, '\\', '_');
  return out;
}

RouteKey web_route_for_thread(const WorkspaceThreadId& thread_id) {
  return RouteKey::make(std::string(kWebChannel), web_chat_id_for_thread(thread_id));
}

std::string web_chat_id_for_thread(const WorkspaceThreadId& thread_id) {
  return std::string(kThreadChatPrefix) + thread_id.text();
}

RouteKey preview_web_route_for_slug(std::string_view slug) {
  return RouteKey::make(std::string(kWebChannel), std::string(kPreviewChatPrefix) + std::string(slug));
}

std::optional<std::string_view> preview_slug_from_web_route(const RouteKey& route) {
  if (route.channel_kind != kWebChannel || route.channel_instance_id != kWebChannel) return std::nullopt;
  std::string_view chat = route.chat_id;
  if (!chat.starts_with(kPreviewChatPrefix) || chat.size() == kPreviewChatPrefix.size()) return std::nullopt;
  return chat.substr(kPreviewChatPrefix.size());
}

HostBinding host_binding_for_explicit_new(const RouteKey& route, HostBinding requested) {
  if (route.channel_kind == kWebChannel || route.channel_kind == kTuiChannel) return requested;
  return default_route_binding_and_workspace(route).host;
}

}  // namespace common::workspace::manager
