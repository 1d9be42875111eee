#pragma once

// The launch material of an agent started under a model profile: the
// profile's environment and arguments for that agent, and the variables that
// tell a started agent which profile and launch it belongs to.

#include "common/profiles/render.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent::launch {

using profiles::render::EnvList;

// What materialising a profile gives an agent's start.
struct AppliedProfile {
  EnvList env;                    // to append to the child environment
  std::vector<std::string> args;  // to append to the agent's arguments

  bool operator==(const AppliedProfile&) const = default;
};

// "direct" for an absent or blank id and for "off", "none", "direct" and
// "default" in any ASCII case; otherwise the trimmed id as written.
std::string normalize_launch_profile_id(std::optional<std::string_view> profile_id);

// Whether the (normalised) id names a model profile; the empty text counts.
bool profile_uses_hollowmere_credentials(std::string_view profile_id);

// Replaces every HOLLOWMERE_PROFILE_ID pair by one, last, with the normalised id.
void append_profile_id_env(EnvList& env, std::optional<std::string_view> profile_id);

// Loads the profile, resolves the agent's route to it, renders and writes
// its files (and its adapter's home when the render has one), and returns
// its environment (the adapter home's variable last, with the settings'
// proxy on a direct route) followed by HOLLOWMERE_LAUNCH_ID (new for every call),
// HOLLOWMERE_PROFILE_ID and HOLLOWMERE_LAUNCH_TARGET. Throws common::Error
// "profile '{}' not found", "profile '{}' cannot launch agent '{}'", or the
// error of rendering, writing or the proxy. Blocks on files. A bridged
// agent's calls name `workspace_id` when there is one.
AppliedProfile materialize_profile_for_agent(std::string_view profile_id, std::string_view agent_id,
                                             std::optional<std::string_view> workspace_id = std::nullopt);

}  // namespace common::agent::launch
