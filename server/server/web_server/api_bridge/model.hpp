#pragma once

// Which model a bridged call asks its provider for, what that model can take
// (images, files, web search), and which provider adapter shapes the
// traffic. An agent names models as it knows them (often a Claude or OpenAI
// name, or one made up for it); the client's bridge preference lists the
// routes from those names to the provider's own ids.

#include "common/agent_state.hpp"
#include "common/json.hpp"
#include "common/profiles/catalog.hpp"
#include "common/profiles/connections.hpp"
#include "common/profiles/schema.hpp"
#include "server/web_server/api_bridge/errors.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace server::web_server::api_bridge {

using common::agent_state::ProfileBridgePreference;
using common::profiles::catalog::ContentCapabilities;
using common::profiles::connections::ProfileBridgeModelRoute;
using common::profiles::schema::ProfileDef;

// The calling client's enabled bridge preference for this profile, client
// kind and target, found by the exact route scope "<client>-<client kind>".
std::optional<ProfileBridgePreference> bridge_route_preference(const ProfileDef& profile,
                                                               const std::optional<std::string>& route_scope,
                                                               std::string_view client_api_type,
                                                               std::string_view target_api_type);

// "opus", "sonnet" or "haiku" when the name (bracket suffix off, trimmed,
// lower case) is the word, begins with it and "-", or holds it between two
// "-".
std::optional<std::string_view> claude_model_family(std::string_view model);

struct BridgeModelMapping {
  std::string upstream_model;
  std::string fake_model_id;  // what the client asked for and is shown
  ContentCapabilities capabilities;

  bool operator==(const BridgeModelMapping&) const = default;
};

std::optional<BridgeModelMapping> bridge_model_mapping(const ProfileDef& profile,
                                                       const ProfileBridgePreference* preference,
                                                       std::string_view target_api_type,
                                                       const std::optional<std::string>& requested_model);

// "model", else (only when there is none) "__hm_model": a string not blank
// after trimming, trimmed.
std::optional<std::string> wire_model(const common::Json& body);
// "__hm_model" replaced when present; "model" set when present or when
// there is no "__hm_model".
void apply_wire_model(common::Json& body, std::string_view model);

// The profile's own declaration for the kind, else the catalog endpoint's
// and model's; a route's raise flags, nothing lowers them.
ContentCapabilities resolved_bridge_model_capabilities(const ProfileDef& profile, std::string_view target_api_type,
                                                       const std::optional<std::string>& model,
                                                       const ContentCapabilities* route_capabilities);

common::profiles::connections::BridgeModelMetadata bridge_model_metadata(const ProfileDef& profile,
                                                                         std::string_view target_api_type,
                                                                         const ProfileBridgeModelRoute& route);

// The provider whose adapter serves the call: the profile's, or "kimi" for
// the Kimi coding endpoint of an Anthropic target.
std::string adapter_provider_id(const ProfileDef& profile, std::string_view target_api_type);
// The reasoning switch of the profile's "openai-chat" configuration: none
// without an effort, off for "off", "none", "false", "disable", "disabled".
std::optional<bool> reasoning_switch(const ProfileDef& profile);

}  // namespace server::web_server::api_bridge
