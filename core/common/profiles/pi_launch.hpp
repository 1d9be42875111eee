#pragma once

// Launching Pi on a profile: an extension module in the profile's state
// folder registers the provider with Pi (`pi.registerProvider`), the command
// line names it with the provider and model, and the key travels in
// HOLLOWMERE_PI_API_KEY. The built-in agent's JSON model description is made
// from the same launch configuration.

#include "common/profiles/catalog.hpp"
#include "common/profiles/render.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::profiles::pi_launch {

// What the context window defaults to, and what a model may answer at most.
inline constexpr uint64_t kDefaultContextWindow = 128000;
inline constexpr uint64_t kMaxOutputTokens = 16384;

struct PiProviderLaunchConfig {
  std::optional<uint64_t> context_window;
  std::string provider_id;  // as registered with Pi
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string extension_name;  // the extension file is named from it
  std::string profile_id;
  std::string provider_label;
  std::string api_type;  // the kind the agent speaks
  std::map<std::string, std::string> headers;
  catalog::ContentCapabilities capabilities;
  bool reasoning = false;
  bool auth_header = false;  // the key goes in an Authorization header

  bool operator==(const PiProviderLaunchConfig&) const = default;
};

// "anthropic-messages", "openai-completions", "openai-responses"; any other
// kind throws common::Error "Pi launch is not wired for api kind '{}'".
std::string_view pi_api_for(std::string_view api_type);

// "hollowmere-<slug of first>-<slug of second>".
std::string provider_id(std::string_view first, std::string_view second);

// "text", then "image" and "file" as the flags say.
std::vector<std::string> model_inputs(bool image_input, bool file_input);

// The extension file, its arguments ("--extension", its absolute path,
// "--provider", "--model") and HOLLOWMERE_PI_API_KEY. Throws common::Error
// for a blank key, base URL or model ("profile '{}' has no api_key credential
// for Pi launch", ...), a kind Pi does not speak, or a refused file name.
render::RenderedProfile render_pi_provider(const PiProviderLaunchConfig& config);

// The built-in agent's rendering: HOLLOWMERE_MODEL_CONFIG (a compact JSON
// model description) and HOLLOWMERE_MODEL_API_KEY. Throws common::Error for a
// blank key, base URL or model ("profile '{}' has no api_key credential for
// Hollowmere Agent launch", ...) or a kind it does not speak.
render::RenderedProfile render_hm_agent_provider(std::string_view profile_id, std::string_view api_type,
                                                 const catalog::EndpointDef& endpoint, std::string_view provider_label,
                                                 const render::TemplateVariables& variables,
                                                 std::string_view provider_name);

// The bridge's URL for Pi on the service's `port`: no suffix for an
// Anthropic client (its SDK adds "/v1"), "/v1" for the others.
std::string bridge_base_url(uint16_t port, std::string_view profile_id, std::string_view scope,
                            std::string_view target_api_type, std::string_view client_api_type);

}  // namespace common::profiles::pi_launch
