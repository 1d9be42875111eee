#include "common/agent/launch.hpp"

#include "common/error.hpp"
#include "common/profiles/connections.hpp"
#include "common/profiles/runtime.hpp"
#include "common/profiles/schema.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace common::agent::launch {

namespace {

constexpr std::string_view kDirect = "direct";

bool is_direct_word(std::string_view trimmed) {
  std::string lower(trimmed);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 4> kWords{"off", "none", "direct", "default"};
  return std::find(kWords.begin(), kWords.end(), lower) != kWords.end();
}

}  // namespace

std::string normalize_launch_profile_id(std::optional<std::string_view> profile_id) {
  if (!profile_id) return std::string(kDirect);
  std::string_view trimmed = unicode::trim(*profile_id);
  if (trimmed.empty() || is_direct_word(trimmed)) return std::string(kDirect);
  return std::string(trimmed);
}

bool profile_uses_hollowmere_credentials(std::string_view profile_id) {
  std::string_view trimmed = unicode::trim(profile_id);
  return trimmed.empty() || !is_direct_word(trimmed);
}

void append_profile_id_env(EnvList& env, std::optional<std::string_view> profile_id) {
  std::string normalized = normalize_launch_profile_id(profile_id);
  env.erase(
      std::remove_if(env.begin(), env.end(), [](const auto& pair) { return pair.first == "HOLLOWMERE_PROFILE_ID"; }),
      env.end());
  env.emplace_back("HOLLOWMERE_PROFILE_ID", std::move(normalized));
}

AppliedProfile materialize_profile_for_agent(std::string_view profile_id, std::string_view agent_id,
                                             std::optional<std::string_view> workspace_id) {
  auto profile = profiles::schema::load(profile_id);
  if (!profile) throw Error(fmt::format("profile '{}' not found", profile_id));
  auto route = profiles::connections::resolve_profile_agent_route(*profile, agent_id);
  if (!route) throw Error(fmt::format("profile '{}' cannot launch agent '{}'", profile->id, agent_id));
  const std::string launch_id = random::uuid_v4();

  profiles::render::RenderedProfile rendered =
      profiles::runtime::render_for_agent_route(*profile, agent_id, *route, workspace_id);
  AppliedProfile out;
  out.args = rendered.args;
  std::optional<profiles::render::AdapterHome> home = std::move(rendered.adapter_home);
  if (home)
    for (auto& file : home->files)
      rendered.settings_files.push_back({home->folder + "/" + file.rel_path, std::move(file.contents)});
  out.env = profiles::runtime::materialize_env(profile->id, std::move(rendered));
  if (home)
    out.env.emplace_back(
        home->variable,
        unicode::from_utf8_lossy((profiles::runtime::profile_state_dir(profile->id) / home->folder).native()));
  // A bridged agent talks to the local bridge, which does its own proxying.
  if (!route->bridged()) profiles::runtime::append_settings_proxy_env(*profile, out.env);
  out.env.emplace_back("HOLLOWMERE_LAUNCH_ID", launch_id);
  append_profile_id_env(out.env, profile->id);
  out.env.emplace_back("HOLLOWMERE_LAUNCH_TARGET", std::string(agent_id));
  return out;
}

}  // namespace common::agent::launch
