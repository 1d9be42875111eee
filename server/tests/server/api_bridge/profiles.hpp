#pragma once

// Model profiles written into the test's data directory for the bridge's
// upstream side.

#include "common/profiles/schema.hpp"
#include "support/temp_home.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace hm_test {

inline common::profiles::schema::ProfileDef bridge_profile(const std::string& id, const std::string& provider,
                                                           const std::string& kind, const std::string& base_url) {
  common::profiles::schema::ProfileDef p;
  p.id = id;
  p.label = id;
  p.provider = provider;
  common::profiles::schema::ProfileApiConfig config;
  config.enabled = true;
  config.base_url = base_url;
  p.api_configs[kind] = config;
  return p;
}

// The custom provider for the kinds it has, Gemini's own API for "gemini".
inline std::string provider_for(const std::string& kind) { return kind == "gemini" ? "gemini" : "custom"; }

inline void store_profile(const common::profiles::schema::ProfileDef& profile) {
  namespace schema = common::profiles::schema;
  std::filesystem::create_directories(schema::profiles_dir());
  write_file(schema::profile_path(profile.id), schema::serialize_profile(profile));
}

}  // namespace hm_test
