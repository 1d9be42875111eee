#include "hm_client/profiles.hpp"

#include <array>

namespace hm_client::profiles {

namespace {
constexpr std::array<std::pair<AuthMode, std::string_view>, 3> kAuthModes = {{
    {AuthMode::ApiKey, "api_key"},
    {AuthMode::OauthViaCli, "oauth_via_cli"},
    {AuthMode::GoogleOauth, "google_oauth"},
}};
}  // namespace

std::span<const std::pair<AuthMode, std::string_view>> record_enum_names(AuthMode) { return kAuthModes; }

void read_record(const common::record::Value& v, ModelProfileLaunchTarget& out) {
  common::record::Fields("ModelProfileLaunchTarget")
      .req("id", out.id)
      .req("label", out.label)
      .req("apiType", out.api_type)
      .read(v);
}

void read_record(const common::record::Value& v, ModelProfileSummary& out) {
  common::record::Fields("ModelProfileSummary")
      .req("id", out.id)
      .req("label", out.label)
      .req("provider", out.provider)
      .req("providerLabel", out.provider_label)
      .opt_by_name("providerIcon", out.provider_icon)
      .req("authMode", out.auth_mode)
      .req("apiTypes", out.api_types)
      .req("launchTargets", out.launch_targets)
      .req("apiTypeModels", out.api_type_models)
      .req("apiTypeModelOptions", out.api_type_model_options)
      .req("apiTypeHeaders", out.api_type_headers)
      .read(v);
}

common::Result<std::vector<ModelProfileSummary>> decode_model_profiles(const ResponseSpec& response) {
  return decode_json<std::vector<ModelProfileSummary>>(response);
}

}  // namespace hm_client::profiles
