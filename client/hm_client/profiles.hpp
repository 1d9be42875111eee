#pragma once

// Model-profile summaries, as GET /hm/api/model-profiles answers them.

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/result.hpp"
#include "hm_client/http.hpp"
#include "hm_records/lenient.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hm_client::profiles {

enum class AuthMode { ApiKey, OauthViaCli, GoogleOauth };
std::span<const std::pair<AuthMode, std::string_view>> record_enum_names(AuthMode);

struct ModelProfileLaunchTarget {
  std::string id;
  std::string label;
  std::string api_type;  // "apiType"
};

struct ModelProfileSummary {
  std::string id;
  std::string label;
  std::string provider;
  std::string provider_label;
  std::optional<std::string> provider_icon;
  AuthMode auth_mode = AuthMode::ApiKey;
  std::vector<std::string> api_types;
  std::vector<ModelProfileLaunchTarget> launch_targets;
  std::map<std::string, std::string> api_type_models;
  std::map<std::string, std::vector<common::Json>> api_type_model_options;
  std::map<std::string, std::map<std::string, std::string>> api_type_headers;
};

void read_record(const common::record::Value& v, ModelProfileLaunchTarget& out);
void read_record(const common::record::Value& v, ModelProfileSummary& out);

common::Result<std::vector<ModelProfileSummary>> decode_model_profiles(const ResponseSpec& response);

}  // namespace hm_client::profiles

HM_RECORDS_UNIT_ENUM(hm_client::profiles::AuthMode);
