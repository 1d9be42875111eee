/*
 * Turns the model name in a bridged request into the id the provider is asked for, and works out
 * what that model can take. A route scope first selects the client's bridge preference; its routes
 * are then matched against the requested name, and an unmatched name falls back to the profile's
 * custom models and the provider catalog. Separate helpers read and rewrite the name in the JSON
 * body, and combine capability flags from profile, catalog and route. The functions keep no state
 * between calls and work from the profile and catalog they read.
 */
#include "server/web_server/api_bridge/model.hpp"

#include "common/unicode.hpp"
#include "server/web_server/api_bridge/caller.hpp"

#include <array>

namespace server::web_server::api_bridge {

namespace catalog = common::profiles::catalog;
namespace connections = common::profiles::connections;
using common::Json;

namespace {

// Changes only the bytes A to Z, so the result does not depend on the locale and UTF-8 sequences
// pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text inside a final bracket group, trimmed; none without one.
std::optional<std::string_view> bracket_group(std::string_view name) {
  auto text = common::unicode::trim(name);
  if (!catalog::strip_bracket_suffix(text)) return std::nullopt;
  // The length leaves out both brackets: in "opus[1m]" the bracket opens at 4 and the size is 8,
  // so two characters from 5 give "1m". The view points into the caller's string, which must
  // outlive it.
  const auto open = text.rfind('[');
  return common::unicode::trim(text.substr(open + 1, text.size() - open - 2));
}

std::string_view without_bracket(std::string_view name) {
  auto stripped = catalog::strip_bracket_suffix(name);
  return stripped ? *stripped : name;
}

// The pointer refers into the profile, so it is valid only while the profile lives and its map
// entry stays. Null means the kind is not configured; whether it is enabled is left to the caller.
const common::profiles::schema::ProfileApiConfig* api_config(const ProfileDef& profile, std::string_view kind) {
  auto found = profile.api_configs.find(std::string(kind));
  return found == profile.api_configs.end() ? nullptr : &found->second;
}

const catalog::EndpointDef* catalog_endpoint(const catalog::ProviderCatalog& provider, std::string_view kind,
                                             const common::profiles::schema::ProfileApiConfig* config) {
  // Stays empty without a configured endpoint id, which leaves the choice for this kind to the
  // catalog.
  std::optional<std::string_view> id;
  if (config && config->endpoint_id) id = *config->endpoint_id;
  return catalog::find_endpoint(provider, kind, id);
}

bool same_family_route(std::string_view requested, std::string_view fake) {
  auto a = claude_model_family(requested);
  auto b = claude_model_family(fake);
  if (!a || !b || *a != *b) return false;
  auto group_a = bracket_group(requested);
  auto group_b = bracket_group(fake);
  // Bracket groups separate two names only when both have one: "opus[1m]" matches "opus", but not
  // "opus[200k]".
  return !group_a || !group_b || iequals(*group_a, *group_b);
}

BridgeModelMapping from_route(const ProfileBridgeModelRoute& route) {
  return BridgeModelMapping{route.upstream_model, route.fake_model_id, route.capabilities};
}

// The order decides the result: custom models of an enabled configuration come before the catalog,
// and a name neither knows is passed on unchanged. With a custom model "foo", a request for
// "foo[1m]" gives "foo".
std::string upstream_for_unrouted(const ProfileDef& profile, std::string_view target, const std::string& m) {
  const auto* provider = catalog::get(profile.provider);
  if (!provider) return m;
  const auto* config = api_config(profile, target);
  if (config && config->enabled) {
    const auto base = without_bracket(m);
    for (const auto& model : config->models)
      if (model.custom && model.id == base) return model.id;
    // Second pass for custom models whose own id ends in a bracket group, which the stripped name
    // cannot equal.
    for (const auto& model : config->models)
      if (model.custom && model.id == m) return model.id;
  }
  if (const auto* endpoint = catalog_endpoint(*provider, target, config))
    if (auto canonical = catalog::canonical_model_id(*endpoint, m)) return *canonical;
  return m;
}

}  // namespace

std::optional<ProfileBridgePreference> bridge_route_preference(const ProfileDef& profile,
                                                               const std::optional<std::string>& route_scope,
                                                               std::string_view client_api_type,
                                                               std::string_view target_api_type) {
  if (!route_scope) return std::nullopt;
  std::optional<std::string_view> client;
  for (auto prefix : kScopeClients) {
    // The length test comes first: it keeps the index of the "-" in range and rules out trailing
    // text. Comparing whole parts also copes with kinds that contain a "-" themselves, such as
    // "openai-chat".
    if (route_scope->size() == prefix.size() + 1 + client_api_type.size() && route_scope->starts_with(prefix) &&
        (*route_scope)[prefix.size()] == '-' &&
        std::string_view(*route_scope).substr(prefix.size() + 1) == client_api_type) {
      client = prefix;
      break;
    }
  }
  if (!client) return std::nullopt;
  // The profile was just read from its file: its connections are the ones
  // the merged view would give for it.
  auto connection = profile.connections.find(std::string(*client));
  if (connection == profile.connections.end()) return std::nullopt;
  auto bridge = connection->second.bridge.find(std::string(client_api_type));
  if (bridge == connection->second.bridge.end()) return std::nullopt;
  const auto& preference = bridge->second;
  if (!preference.enabled) return std::nullopt;
  // A preference that names no target applies to every target.
  if (preference.target_api_type && *preference.target_api_type != target_api_type) return std::nullopt;
  return preference;
}

std::optional<std::string_view> claude_model_family(std::string_view model) {
  const auto name = ascii_lower(common::unicode::trim(without_bracket(model)));
  for (std::string_view family : {"opus", "sonnet", "haiku"}) {
    const std::string word(family);
    // "claude-3-opus-20240229" matches through "-opus-", while "opusplan" matches nothing. The
    // returned view is of a string literal, so it outlives the lower-cased copy.
    if (name == word || name.starts_with(word + "-") || name.find("-" + word + "-") != std::string::npos) return family;
  }
  return std::nullopt;
}

std::optional<BridgeModelMapping> bridge_model_mapping(const ProfileDef& profile,
                                                       const ProfileBridgePreference* preference,
                                                       std::string_view target_api_type,
                                                       const std::optional<std::string>& requested_model) {
  if (!preference) return std::nullopt;
  const auto routes = connections::bridge_model_routes(profile, preference, target_api_type);
  // A missing name and a blank one both become empty here, and take the first route below.
  const std::string m = requested_model ? std::string(common::unicode::trim(*requested_model)) : std::string();
  if (m.empty()) {
    if (routes.empty()) return std::nullopt;
    return from_route(routes.front());
  }
  // Without routes, "default" is handled like any other name further down.
  if (!routes.empty() && iequals(m, "default")) return from_route(routes.front());
  const auto m_base = without_bracket(m);
  // The first route to pass any of the tests wins, so the order of the routes matters. Brackets
  // may be missing on either side, and names of the same Claude family match across versions.
  for (const auto& route : routes) {
    const std::string_view fake = route.fake_model_id;
    if (iequals(fake, m) || iequals(without_bracket(fake), m) || iequals(m_base, fake) || same_family_route(m, fake))
      return from_route(route);
  }
  // Reached when no route fits a Claude name, for example "haiku" with routes for opus and sonnet
  // only. One Claude-named route is enough to send the request to the first route of the list
  // instead of passing the name upstream.
  if (claude_model_family(m)) {
    for (const auto& route : routes)
      if (claude_model_family(route.fake_model_id)) return from_route(routes.front());
  }
  // An unrouted name is shown to the client as it was asked for, trimmed, and brings no capability
  // flags.
  return BridgeModelMapping{upstream_for_unrouted(profile, target_api_type, m), m, {}};
}

std::optional<std::string> wire_model(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto found = body.find("model");
  // A "model" that is present but null or not a string does not fall back to the other key; it
  // yields none.
  if (found == body.end()) found = body.find("__hm_model");
  if (found == body.end() || !found->is_string()) return std::nullopt;
  auto model = common::unicode::trim(found->get_ref<const std::string&>());
  if (model.empty()) return std::nullopt;
  return std::string(model);
}

void apply_wire_model(Json& body, std::string_view model) {
  if (!body.is_object()) return;
  const bool routed = body.contains("__hm_model");
  if (routed) body["__hm_model"] = std::string(model);
  // A body holding only "__hm_model" gains no "model" key. With both present both change, so
  // wire_model reads the new name back in either case.
  if (body.contains("model") || !routed) body["model"] = std::string(model);
}

ContentCapabilities resolved_bridge_model_capabilities(const ProfileDef& profile, std::string_view target_api_type,
                                                       const std::optional<std::string>& model,
                                                       const ContentCapabilities* route_capabilities) {
  ContentCapabilities out;
  const auto* config = api_config(profile, target_api_type);
  const bool enabled = config && config->enabled;
  // A declaration in an enabled configuration replaces the catalog's flags entirely; only the
  // route can add to it.
  if (enabled && config->capabilities) {
    out = *config->capabilities;
  } else {
    const auto* provider = catalog::get(profile.provider);
    const auto* endpoint =
        provider ? catalog_endpoint(*provider, target_api_type, enabled ? config : nullptr) : nullptr;
    if (!endpoint) return route_capabilities ? *route_capabilities : ContentCapabilities{};
    out = endpoint->capabilities.content;
    // The model looked up is the one given, else the profile's non-blank one, else the endpoint's
    // first. An id the catalog lacks leaves the endpoint's own flags standing.
    std::optional<std::string> lookup = model;
    if (!lookup && enabled && config->model && !common::unicode::trim(*config->model).empty())
      lookup = std::string(common::unicode::trim(*config->model));
    if (!lookup && !endpoint->models.empty()) lookup = endpoint->models.front().id;
    if (lookup)
      if (const auto* found = catalog::find_model(*endpoint, *lookup)) out |= found->capabilities;
  }
  if (route_capabilities) out |= *route_capabilities;
  return out;
}

connections::BridgeModelMetadata bridge_model_metadata(const ProfileDef& profile, std::string_view target_api_type,
                                                       const ProfileBridgeModelRoute& route) {
  connections::BridgeModelMetadata out;
  const auto* provider = catalog::get(profile.provider);
  const auto* endpoint =
      provider ? catalog_endpoint(*provider, target_api_type, api_config(profile, target_api_type)) : nullptr;
  // Without a catalog endpoint the metadata keeps its defaults, and the route's flags are not
  // copied in either.
  if (!endpoint) return out;
  if (const auto* model = catalog::find_model(*endpoint, route.upstream_model))
    out.context_window = model->context_window;
  out.capabilities =
      resolved_bridge_model_capabilities(profile, target_api_type, route.upstream_model, &route.capabilities);
  return out;
}

std::string adapter_provider_id(const ProfileDef& profile, std::string_view target_api_type) {
  if (target_api_type == "anthropic") {
    const auto* anthropic = api_config(profile, "anthropic");
    if (anthropic && anthropic->endpoint_id && *anthropic->endpoint_id == "kimi-coding") return "kimi";
  }
  return profile.provider;
}

std::optional<bool> reasoning_switch(const ProfileDef& profile) {
  const auto* chat = api_config(profile, "openai-chat");
  if (!chat || !chat->reasoning_effort) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kOff{"off", "none", "false", "disable", "disabled"};
  // Trimming and lower-casing make " OFF " count as off, while an effort such as "low" turns the
  // switch on.
  const auto effort = ascii_lower(common::unicode::trim(*chat->reasoning_effort));
  for (auto word : kOff)
    if (effort == word) return false;
  return true;
}

}  // namespace server::web_server::api_bridge
