#include "common/migration/legacy_profile.hpp"

namespace common::migration::legacy_profile {

using record::Fields;

void read_record(const record::Value& v, LegacyApiTypeOverrides& out) {
  Fields("LegacyApiTypeOverrides")
      .opt("endpoint_id", out.endpoint_id)
      .opt("base_url", out.base_url)
      .opt("model", out.model)
      .opt("reasoning_effort", out.reasoning_effort)
      .opt("capabilities", out.capabilities)
      .read(v);
}

void read_record(const record::Value& v, MigrationProfileBridgePreference& out) {
  Fields("MigrationProfileBridgePreference")
      .opt("enabled", out.enabled)
      .opt("targetApiType", out.target_api_type)
      .opt("upstreamModel", out.upstream_model)
      .opt("fakeModelId", out.fake_model_id)
      .opt("models", out.models)
      .opt("headers", out.headers)
      .read(v);
}

void read_record(const record::Value& v, MigrationProfileConnectionPreference& out) {
  Fields("MigrationProfileConnectionPreference")
      .opt("selectedApiType", out.selected_api_type)
      .opt("bridge", out.bridge)
      .read(v);
}

void read_record(const record::Value& v, MigrationProfile& out) {
  Fields("MigrationProfile")
      .req("id", out.id)
      .req("label", out.label)
      .req("provider", out.provider)
      .req("auth_mode", out.auth_mode)
      .opt("api_types", out.api_types)
      .opt("credentials", out.credentials)
      .opt("overrides", out.overrides)
      .opt("api_configs", out.api_configs)
      .opt("use_settings_proxy", out.use_settings_proxy)
      .opt("provider_settings", out.provider_settings)
      .opt("connections", out.connections)
      .read(v);
}

MigrationProfile read_migration_profile(const Json& document) { return record::from_value<MigrationProfile>(document); }

agent_state::ProfileConnectionPreference MigrationProfileConnectionPreference::into_preference() && {
  agent_state::ProfileConnectionPreference out;
  out.selected_api_type = std::move(selected_api_type);
  for (auto& [kind, entry] : bridge) {
    agent_state::ProfileBridgePreference converted;
    converted.enabled = entry.enabled;
    converted.target_api_type = std::move(entry.target_api_type);
    converted.models = std::move(entry.models);
    converted.headers = std::move(entry.headers);
    out.bridge.emplace(kind, std::move(converted));
  }
  return out;
}

profiles::schema::ProfileDef MigrationProfile::into_profile() && {
  profiles::schema::ProfileDef out;
  out.id = std::move(id);
  out.label = std::move(label);
  out.provider = std::move(provider);
  out.auth_mode = auth_mode;
  out.credentials = std::move(credentials);
  out.api_configs = std::move(api_configs);
  out.use_settings_proxy = use_settings_proxy;
  out.provider_settings = std::move(provider_settings);
  for (auto& [agent, preference] : connections) out.connections.emplace(agent, std::move(preference).into_preference());
  return out;
}

}  // namespace common::migration::legacy_profile
