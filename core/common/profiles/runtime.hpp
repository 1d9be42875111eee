#pragma once

// The runtime side of profile rendering: which launch targets take which API
// kinds, the checks before rendering, writing a rendered profile's files into
// the profile's private state folder and turning it into the child's
// environment, and the settings' proxy for profiles that ask for it.

#include "common/config/view.hpp"
#include "common/profiles/connections.hpp"
#include "common/profiles/render.hpp"
#include "common/profiles/schema.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::profiles::runtime {

// <data>/profile-state/<profile id>; nothing is created.
std::filesystem::path profile_state_dir(std::string_view profile_id);

// The agent id of a launch target (the same text for the nine targets).
// Throws common::Error "unsupported launch target: '{}'".
std::string agent_id_for(std::string_view launch_target);

// The API kinds the target takes, in its order of preference; none for an
// unknown target.
std::span<const std::string_view> api_types_for_launch_target(std::string_view launch_target);

struct LaunchTargetOffer {
  std::string launch_target;
  std::string label;
  std::string api_type;

  bool operator==(const LaunchTargetOffer&) const = default;
};

// The targets a profile with these API kinds offers, each with its kind.
std::vector<LaunchTargetOffer> launch_targets_for_api_types(std::span<const std::string> api_types);

// Checks the provider, the target's kinds and the profile's configuration,
// then renders. Throws common::Error ("unknown provider '{}'", "launch target
// '{}' does not support api kind '{}'", "profile '{}' cannot launch '{}' with
// api kind '{}'") or the rendering's error.
render::RenderedProfile render_for_launch_api_type(const schema::ProfileDef& profile, std::string_view launch_target,
                                                   std::string_view api_type);

// Direct routes as above, bridged ones through bridge_launch, whose calls
// name `workspace_id` when there is one.
render::RenderedProfile render_for_agent_route(const schema::ProfileDef& profile, std::string_view launch_target,
                                               const connections::ProfileAgentRoute& route,
                                               std::optional<std::string_view> workspace_id = std::nullopt);

// Writes the rendered files below the profile's state folder (owner-only,
// each through a temporary sibling of its own, so materialisations running at
// the same time never share one) and returns the rendered environment with
// the config_env variable set to its file's absolute path. The rendered
// arguments are not part of the result. Throws common::Error: "create {}",
// "canonicalize {}", "rendered settings_file escapes profile-state dir: {}",
// "write {}" (paths quoted), each over its cause; files written before a
// failure stay.
render::EnvList materialize_env(std::string_view profile_id, render::RenderedProfile rendered);

// HTTP_PROXY, HTTPS_PROXY, http_proxy, https_proxy (and NO_PROXY, no_proxy
// when given) from the proxy settings, replacing those the list holds, when
// the profile uses the settings' proxy and the proxy is enabled. Throws
// common::Error "profile '{}' uses Settings proxy but HTTP proxy URL is empty".
void append_settings_proxy_env(const schema::ProfileDef& profile, render::EnvList& env);
// The same with the given proxy settings instead of the shared settings view.
void append_settings_proxy_env(const schema::ProfileDef& profile, const config::HttpProxyConfig& proxy,
                               render::EnvList& env);

}  // namespace common::profiles::runtime
