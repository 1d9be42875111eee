/*
 * Settles which API kinds a launch target accepts, renders a profile for one of them, and turns
 * the result into files on disk plus an environment list. A route enters at
 * render_for_agent_route, which either takes the checked direct path or hands over to the bridge.
 * The RenderedProfile that comes back is what materialize_env consumes: it writes the settings
 * files below the profile's state folder and returns the environment. The proxy step is separate
 * and edits such a list in place, so it has the last word only when run on the finished list. No
 * state is kept between calls.
 */
#include "common/profiles/runtime.hpp"

#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/error.hpp"
#include "common/file_replace.hpp"
#include "common/profiles/bridge_launch.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace common::profiles::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 1> kAnthropic{"anthropic"};
constexpr std::array<std::string_view, 1> kResponses{"openai-responses"};
constexpr std::array<std::string_view, 1> kGemini{"gemini"};
constexpr std::array<std::string_view, 1> kChat{"openai-chat"};
// The order here and in kMulti is a ranking, because launch_targets_for_api_types takes the first
// kind the profile also has. A profile with anthropic and openai-chat gets openai-chat for
// opencode, but anthropic for the kMulti targets.
constexpr std::array<std::string_view, 3> kOpencode{"openai-responses", "openai-chat", "anthropic"};
constexpr std::array<std::string_view, 3> kMulti{"anthropic", "openai-responses", "openai-chat"};

constexpr std::array<std::string_view, 6> kProxyNames{"HTTP_PROXY",  "HTTPS_PROXY", "http_proxy",
                                                      "https_proxy", "NO_PROXY",    "no_proxy"};

bool contains(std::span<const std::string> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether `path` is `folder` or lies below it, component by component.
bool lies_within(const fs::path& path, const fs::path& folder) {
  // Comparing components keeps /s/p10 from counting as a child of /s/p1, which a plain text prefix
  // would allow. Both paths must already be canonical, since ".." is compared like an ordinary
  // name.
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

fs::path canonical_or_throw(const fs::path& path) {
  std::error_code ec;
  // fs::canonical fails on a path that does not exist, so callers pass one that does.
  fs::path out = fs::canonical(path, ec);
  if (ec) throw_os_error("canonicalize " + quoted(path), ec.value());
  return out;
}

// Refuses a file whose folder resolves outside the state folder; looked at
// before its folders are made and again after, so nothing is made outside.
void check_within(const fs::path& parent, const fs::path& state_dir, const fs::path& path) {
  fs::path existing = parent;
  std::error_code ec;
  // Climbs to the nearest ancestor that exists, because only that can be canonicalized. With just
  // the state folder present, a parent of folder/a/b goes to folder/a and then to folder, which
  // passes. The root is its own parent, so the last test ends the climb there.
  while (!existing.empty() && !fs::exists(existing, ec) && existing != existing.parent_path())
    existing = existing.parent_path();
  if (!lies_within(canonical_or_throw(existing), state_dir))
    throw Error("rendered settings_file escapes profile-state dir: " + quoted(path));
}

// Absent, empty and whitespace-only text all become nullopt, so callers have a single "not set"
// case to handle.
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

fs::path profile_state_dir(std::string_view profile_id) { return config::data_dir() / "profile-state" / profile_id; }

std::string agent_id_for(std::string_view launch_target) {
  // The kind table doubles as the list of known targets: a target is accepted here once it has at
  // least one kind there.
  if (api_types_for_launch_target(launch_target).empty())
    throw Error(fmt::format("unsupported launch target: '{}'", launch_target));
  return std::string(launch_target);
}

// The spans view constants with static storage, so they stay valid for any caller. The empty span
// marks an unknown target, which render_for_launch_api_type then refuses as an unsupported kind.
std::span<const std::string_view> api_types_for_launch_target(std::string_view launch_target) {
  if (launch_target == "claude" || launch_target == "claude-desktop") return kAnthropic;
  if (launch_target == "codex" || launch_target == "codex-desktop") return kResponses;
  if (launch_target == "gemini") return kGemini;
  if (launch_target == "opencode") return kOpencode;
  if (launch_target == "pi" || launch_target == "hm-agent") return kMulti;
  if (launch_target == "qwen-code") return kChat;
  return {};
}

// The offers follow the order of the code, not of `api_types`, and a repeated kind adds nothing.
// Given only openai-chat, the result is hm-agent, pi, opencode and qwen-code. A kind offered here
// must also be listed by api_types_for_launch_target, or rendering the offer throws.
std::vector<LaunchTargetOffer> launch_targets_for_api_types(std::span<const std::string> api_types) {
  std::vector<LaunchTargetOffer> out;
  auto offer = [&](std::string_view target, std::string_view label, std::string_view kind) {
    out.push_back({std::string(target), std::string(label), std::string(kind)});
  };
  auto first_of = [&](std::span<const std::string_view> kinds) -> std::optional<std::string_view> {
    for (std::string_view kind : kinds)
      if (contains(api_types, kind)) return kind;
    return std::nullopt;
  };
  if (contains(api_types, "anthropic")) {
    offer("claude", "Claude Code", "anthropic");
    offer("claude-desktop", "Claude Desktop", "anthropic");
  }
  if (contains(api_types, "openai-responses")) {
    offer("codex", "Codex", "openai-responses");
    offer("codex-desktop", "ChatGPT Desktop (Codex)", "openai-responses");
  }
  if (contains(api_types, "gemini")) offer("gemini", "Gemini CLI", "gemini");
  if (auto kind = first_of(kMulti)) {
    offer("hm-agent", "Hollowmere Agent", *kind);
    offer("pi", "Pi", *kind);
  }
  if (auto kind = first_of(kOpencode)) offer("opencode", "OpenCode", *kind);
  if (contains(api_types, "openai-chat")) offer("qwen-code", "Qwen Code", "openai-chat");
  return out;
}

render::RenderedProfile render_for_launch_api_type(const schema::ProfileDef& profile, std::string_view launch_target,
                                                   std::string_view api_type) {
  const catalog::ProviderCatalog* provider = catalog::get(profile.provider);
  if (!provider) throw Error(fmt::format("unknown provider '{}'", profile.provider));
  auto kinds = api_types_for_launch_target(launch_target);
  if (std::find(kinds.begin(), kinds.end(), api_type) == kinds.end())
    throw Error(fmt::format("launch target '{}' does not support api kind '{}'", launch_target, api_type));
  auto config = profile.api_configs.find(std::string(api_type));
  const bool has_endpoint = std::any_of(provider->endpoints.begin(), provider->endpoints.end(),
                                        [&](const auto& endpoint) { return endpoint.api_type == api_type; });
  // The end() test has to come first, as the next one dereferences the iterator. An enabled
  // configuration is not enough: the provider must also have an endpoint of that kind.
  if (config == profile.api_configs.end() || !config->second.enabled || !has_endpoint)
    throw Error(fmt::format("profile '{}' cannot launch '{}' with api kind '{}'", profile.id, launch_target, api_type));
  return render::render(profile, api_type, launch_target, *provider);
}

render::RenderedProfile render_for_agent_route(const schema::ProfileDef& profile, std::string_view launch_target,
                                               const connections::ProfileAgentRoute& route,
                                               std::optional<std::string_view> workspace_id) {
  if (!route.bridge_target_api_type) return render_for_launch_api_type(profile, launch_target, route.api_type);
  return bridge_launch::render_bridge_launch(profile, launch_target, route.api_type, *route.bridge_target_api_type,
                                             route.bridge_model_routes, workspace_id);
}

render::EnvList materialize_env(std::string_view profile_id, render::RenderedProfile rendered) {
  render::EnvList env = std::move(rendered.env);
  const fs::path folder = profile_state_dir(profile_id);
  // Without settings files no folder is created, yet a config_env entry is still added below.
  if (!rendered.settings_files.empty()) {
    with_context("create " + quoted(folder), [&] { file_replace::create_private_dirs(folder); });
    // Resolved after creation, as the reference for the checks in the loop. Links in the data
    // directory's own path are resolved on both sides of the comparison and so do not matter.
    const fs::path state_dir = canonical_or_throw(folder);
    for (const auto& file : rendered.settings_files) {
      const fs::path path = folder / file.rel_path;
      const fs::path parent = path.parent_path();
      check_within(parent, state_dir, path);
      with_context("create " + quoted(parent), [&] { file_replace::create_private_dirs(parent); });
      // The earlier check could see only the nearest existing ancestor. Now the whole parent
      // exists and is resolved in full before a file is written into it.
      if (!lies_within(canonical_or_throw(parent), state_dir))
        throw Error("rendered settings_file escapes profile-state dir: " + quoted(path));
      with_context("write " + quoted(path),
                   [&] { file_replace::write_and_replace(file_replace::unique_sibling(parent), path, file.contents); });
    }
  }
  if (rendered.config_env)
    env.emplace_back(rendered.config_env->first,
                     unicode::from_utf8_lossy((folder / rendered.config_env->second).native()));
  return env;
}

void append_settings_proxy_env(const schema::ProfileDef& profile, render::EnvList& env) {
  // Returning here spares profiles that do not use the proxy from loading the settings at all.
  if (!profile.use_settings_proxy) return;
  append_settings_proxy_env(profile, config::ensure_loaded()->proxy, env);
}

void append_settings_proxy_env(const schema::ProfileDef& profile, const config::HttpProxyConfig& proxy,
                               render::EnvList& env) {
  if (!profile.use_settings_proxy || !proxy.enabled) return;
  auto url = trimmed_non_blank(proxy.http_proxy);
  // Thrown before the list is touched, so a failure leaves `env` as it was.
  if (!url) throw Error(fmt::format("profile '{}' uses Settings proxy but HTTP proxy URL is empty", profile.id));
  // All six names go, even when the settings give no bypass list. An inherited NO_PROXY would
  // otherwise go on exempting hosts from the new proxy.
  env.erase(std::remove_if(env.begin(), env.end(),
                           [](const auto& pair) {
                             return std::find(kProxyNames.begin(), kProxyNames.end(), pair.first) != kProxyNames.end();
                           }),
            env.end());
  for (std::string_view name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"})
    env.emplace_back(std::string(name), *url);
  if (auto no_proxy = trimmed_non_blank(proxy.no_proxy)) {
    env.emplace_back("NO_PROXY", *no_proxy);
    env.emplace_back("no_proxy", *no_proxy);
  }
}

}  // namespace common::profiles::runtime
