#pragma once

// Model-profile files as every release wrote them. A current file reads
// without error; older files may list their API kinds in "api_types" with
// per-kind "overrides" instead of "api_configs", and name one bridged model
// in "upstreamModel"/"fakeModelId" instead of a "models" list. After the
// profile migration has repaired a record, into_profile gives the current
// ProfileDef. The conversions copy values only: they neither check nor
// consult the catalog.
//
// Reading follows the record rules (unknown keys skipped, optional texts may
// be null), read from an already parsed document: of a key given twice the
// last value counts.

#include "common/agent_state.hpp"
#include "common/json.hpp"
#include "common/profiles/schema.hpp"
#include "common/record.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace common::migration::legacy_profile {

using profiles::catalog::ContentCapabilities;
using profiles::schema::AuthMode;

// Older per-kind settings; an absent key means the catalog's value.
struct LegacyApiTypeOverrides {
  std::optional<std::string> endpoint_id;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<ContentCapabilities> capabilities;

  bool operator==(const LegacyApiTypeOverrides&) const = default;
};

struct MigrationProfileBridgePreference {
  bool enabled = false;
  std::optional<std::string> target_api_type;  // "targetApiType"
  std::optional<std::string> upstream_model;   // "upstreamModel": the older single bridged model
  std::optional<std::string> fake_model_id;    // "fakeModelId"
  std::vector<agent_state::ProfileBridgeModelPreference> models;
  std::map<std::string, std::string> headers;

  bool operator==(const MigrationProfileBridgePreference&) const = default;
};

struct MigrationProfileConnectionPreference {
  std::optional<std::string> selected_api_type;                    // "selectedApiType"
  std::map<std::string, MigrationProfileBridgePreference> bridge;  // by client API kind

  // The current record; the single-model keys are dropped.
  agent_state::ProfileConnectionPreference into_preference() &&;

  bool operator==(const MigrationProfileConnectionPreference&) const = default;
};

struct MigrationProfile {
  std::string id;
  std::string label;
  std::string provider;
  AuthMode auth_mode = AuthMode::ApiKey;
  std::vector<std::string> api_types;  // the user's order, repeats allowed
  std::map<std::string, std::string> credentials;
  std::map<std::string, LegacyApiTypeOverrides> overrides;  // by API kind
  profiles::schema::ApiConfigs api_configs;
  bool use_settings_proxy = false;
  profiles::schema::ProviderSettings provider_settings;
  std::map<std::string, MigrationProfileConnectionPreference> connections;  // by agent id

  // The current record; "api_types" and "overrides" are dropped.
  profiles::schema::ProfileDef into_profile() &&;

  bool operator==(const MigrationProfile&) const = default;
};

void read_record(const record::Value& v, LegacyApiTypeOverrides& out);
void read_record(const record::Value& v, MigrationProfileBridgePreference& out);
void read_record(const record::Value& v, MigrationProfileConnectionPreference& out);
void read_record(const record::Value& v, MigrationProfile& out);

// Reads a parsed profile document; throws record::ReadError ("missing field
// `auth_mode`", "invalid type: ..., expected struct MigrationProfile", ...).
MigrationProfile read_migration_profile(const Json& document);

}  // namespace common::migration::legacy_profile
