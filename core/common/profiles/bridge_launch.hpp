#pragma once

// Rendering a launch through the local model-API bridge: the agent is pointed
// at the bridge's routes on the service's loopback port, authenticates with
// the bridge token of the auth file instead of the provider's key, and sees
// the model ids the bridge offers. Also the TOML quoting of configuration
// arguments and the file-name slugs that the other renderers share.

#include "common/profiles/catalog.hpp"
#include "common/profiles/connections.hpp"
#include "common/profiles/render.hpp"
#include "common/profiles/schema.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::profiles::bridge_launch {

// ---- shared helpers ----

// The text as a TOML string for a "-c key=value" argument: a literal string
// ('...') when that can hold it as it is, otherwise a basic string with the
// escaping of render::toml_basic_escape.
std::string toml_string(std::string_view text);

// ASCII letters, digits, "-" and "_" kept, each other character (not byte)
// one "_", at most 96 characters; "profile" for the empty text.
std::string file_slug(std::string_view text);

// "-c" and "key=value" (the value already quoted or raw).
void push_config_arg(std::vector<std::string>& args, std::string_view key, std::string_view value);
// push_config_arg with the key "<prefix>.<key>".
void push_provider_config_arg(std::vector<std::string>& args, std::string_view prefix, std::string_view key,
                              std::string_view value);

// The settings of Codex's "-c" and "key=value" argument pairs as the lines
// of a config.toml, in their order; anything else among the arguments is
// left out. The keys are dotted TOML keys and the values TOML already.
std::string codex_config_toml(std::span<const std::string> args);

// ---- the bridge's parameters ----

// One model as the agent sees it.
struct BridgeModelSettings {
  std::optional<uint64_t> context_window;
  std::string model;
  catalog::ContentCapabilities capabilities;

  bool operator==(const BridgeModelSettings&) const = default;
};

struct BridgeLaunchSettings {
  std::string target_api_type;
  std::string scope;  // "<agent id>-<client kind>", and "~<workspace id>" in a thread's launch
  std::string provider_label;
  std::string token;                        // the bridge token, trimmed
  uint16_t port = 0;                        // the service's port from the auth file
  std::vector<BridgeModelSettings> models;  // never empty
  std::string reasoning_effort;
};

// The route's model as the agent sees it: nothing when a name is blank; the
// catalog model behind the upstream name (a bracketed suffix tried on its
// base first) gives the window and adds its capabilities to the endpoint's
// and the route's.
std::optional<BridgeModelSettings> bridge_model_settings(const catalog::EndpointDef& endpoint,
                                                         const connections::ProfileBridgeModelRoute& route);

// Throws common::Error: "unknown provider '{}'", "profile '{}' does not expose
// bridge target '{}'", "provider '{}' does not expose bridge target '{}'"
// [" endpoint_id '{}'"], "profile '{}' has no api_key credential", "local API
// bridge auth token is unavailable; restart Hollowmere", "profile '{}' has no
// model configured for bridge target '{}'", "profile '{}' has no models
// configured for bridge target '{}'".
BridgeLaunchSettings resolve_bridge_settings(const schema::ProfileDef& profile, std::string_view agent_id,
                                             std::string_view client_api_type, std::string_view target_api_type,
                                             std::span<const connections::ProfileBridgeModelRoute> model_routes);

// The launch of Claude Code or Claude Desktop, Codex or Codex Desktop, Gemini
// CLI, OpenCode or Pi through the bridge; with `workspace_id`, its calls name
// that workspace (bridge_url::scope_in_workspace). Throws the resolution's
// errors, "bridge launch is not wired for '{}'" for any other agent, and Pi's.
render::RenderedProfile render_bridge_launch(const schema::ProfileDef& profile, std::string_view agent_id,
                                             std::string_view client_api_type, std::string_view target_api_type,
                                             std::span<const connections::ProfileBridgeModelRoute> model_routes,
                                             std::optional<std::string_view> workspace_id = std::nullopt);

}  // namespace common::profiles::bridge_launch
