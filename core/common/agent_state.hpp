#pragma once

// The launcher's choices (the `launcher` member of settings.json) and, per
// model profile, how each agent reaches that profile. Plain value records with
// their JSON forms; reading and writing them in settings live elsewhere.

#include "common/json.hpp"
#include "common/profiles/catalog.hpp"
#include "common/record.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace common::agent_state {

struct AgentExecutablePreference {
  std::filesystem::path path;
  std::optional<std::filesystem::path> realpath;
  std::optional<std::string> version;
  std::string source = "manual_path";
  std::string source_label = "Manual path";
  uint32_t rank = 0;
  std::optional<std::string> package;

  bool operator==(const AgentExecutablePreference&) const = default;
};

struct AgentLaunchArgs {
  std::vector<std::string> terminal;
  std::vector<std::string> acp;

  bool empty() const { return terminal.empty() && acp.empty(); }
  bool operator==(const AgentLaunchArgs&) const = default;
};

struct AgentLaunchPreference {
  std::optional<std::string> profile_id;
  std::optional<std::filesystem::path> workspace;
  std::optional<AgentExecutablePreference> executable;
  AgentLaunchArgs launch_args;

  bool empty() const { return !profile_id && !workspace && !executable && launch_args.empty(); }
  bool operator==(const AgentLaunchPreference&) const = default;
};

struct AgentsPrefsFile {
  std::optional<std::string> selected_agent;
  std::optional<std::string> default_agent;
  std::optional<std::string> default_profile_id;
  std::map<std::string, AgentLaunchPreference> agents;  // by canonical agent id

  bool operator==(const AgentsPrefsFile&) const = default;
};

struct ProfileBridgeModelPreference {
  std::optional<std::string> upstream_model;  // JSON key "upstreamModel"
  std::optional<std::string> fake_model_id;   // JSON key "fakeModelId"
  profiles::catalog::ContentCapabilities capabilities;

  bool operator==(const ProfileBridgeModelPreference&) const = default;
};

struct ProfileBridgePreference {
  bool enabled = false;
  std::optional<std::string> target_api_type;  // JSON key "targetApiType"
  std::vector<ProfileBridgeModelPreference> models;
  std::map<std::string, std::string> headers;

  bool operator==(const ProfileBridgePreference&) const = default;
};

struct ProfileConnectionPreference {
  std::optional<std::string> selected_api_type;           // JSON key "selectedApiType"
  std::map<std::string, ProfileBridgePreference> bridge;  // by API kind

  bool operator==(const ProfileConnectionPreference&) const = default;
};

void read_record(const record::Value& v, AgentExecutablePreference& out);
Json write_record(const AgentExecutablePreference& in);
void read_record(const record::Value& v, AgentLaunchArgs& out);
Json write_record(const AgentLaunchArgs& in);
void read_record(const record::Value& v, AgentLaunchPreference& out);
Json write_record(const AgentLaunchPreference& in);
void read_record(const record::Value& v, AgentsPrefsFile& out);
Json write_record(const AgentsPrefsFile& in);
void read_record(const record::Value& v, ProfileBridgeModelPreference& out);
Json write_record(const ProfileBridgeModelPreference& in);
void read_record(const record::Value& v, ProfileBridgePreference& out);
Json write_record(const ProfileBridgePreference& in);
void read_record(const record::Value& v, ProfileConnectionPreference& out);
Json write_record(const ProfileConnectionPreference& in);

}  // namespace common::agent_state
