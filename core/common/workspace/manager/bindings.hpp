#pragma once

// What a route gets when nothing chose for it: its host agent, model profile
// and workspace directory, read afresh from the settings at every call; and
// the names of the browser chat's routes.

#include "common/agent_state.hpp"
#include "common/config/view.hpp"
#include "common/routing.hpp"
#include "common/workspace/threads/store/model.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::workspace::manager {

using routing::RouteKey;
using threads::store::model::HostBinding;
using threads::store::model::WorkspaceThreadId;

// The browser chat's channel kind (and instance), and the chat-id prefixes
// of a thread's own route and of a preview conversation.
using routing::kTuiChannel;
using routing::kWebChannel;
inline constexpr std::string_view kThreadChatPrefix = "ws_";
inline constexpr std::string_view kPreviewChatPrefix = "ws_preview_";

struct DefaultBinding {
  HostBinding host;
  std::filesystem::path workspace;

  bool operator==(const DefaultBinding&) const = default;
};

// Only the route's channel kind counts. Browser chats take the launcher's
// default agent and profile; every other kind (the terminal dashboard too)
// its channel's remote defaults first, and a folder of its own under
// "<default workspace>/im" unless the agent has a workspace of its own.
DefaultBinding default_route_binding_and_workspace(const RouteKey& route);
DefaultBinding default_binding_from_settings(const RouteKey& route, const config::Config& config,
                                             const agent_state::AgentsPrefsFile& prefs);

// The channel's own profile wins, even for an agent the channel did not name.
std::optional<std::string> default_profile_for_agent(std::string_view channel_kind, std::string_view agent_id);
std::optional<std::string> default_profile_for_agent_from_settings(std::string_view channel_kind,
                                                                   std::string_view agent_id,
                                                                   const config::Config& config,
                                                                   const agent_state::AgentsPrefsFile& prefs);
std::optional<std::string> launch_setting_profile_for_agent(std::string_view agent_id);
// No text or blanks only: none; otherwise the normalised trimmed text.
std::optional<std::string> normalize_optional_launch_profile_id(std::optional<std::string_view> text);

// Every route's thread may be rebuilt from the thread log.
bool route_can_rehydrate_runtime(const RouteKey& route);

// The kind with "/" and "\" replaced by "_"; nothing else changes.
std::string channel_workspace_segment(std::string_view channel_kind);

RouteKey web_route_for_thread(const WorkspaceThreadId& thread_id);
std::string web_chat_id_for_thread(const WorkspaceThreadId& thread_id);
RouteKey preview_web_route_for_slug(std::string_view slug);
// Only for kind and instance exactly "web" and a chat id longer than the
// prefix; a view into the route's chat id.
std::optional<std::string_view> preview_slug_from_web_route(const RouteKey& route);

// Browser and terminal-dashboard users pick the host of a new thread; a chat
// platform's conversations always get their channel's default.
HostBinding host_binding_for_explicit_new(const RouteKey& route, HostBinding requested);

}  // namespace common::workspace::manager
