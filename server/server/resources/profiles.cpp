#include "server/resources/profiles.hpp"

#include "common/profiles.hpp"
#include "common/profiles/catalog.hpp"
#include "common/profiles/connections.hpp"
#include "common/profiles/masking.hpp"
#include "common/profiles/runtime.hpp"
#include "common/unicode.hpp"
#include "server/resources/reply.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace server::resources::profiles {

namespace asio = boost::asio;
namespace catalog = common::profiles::catalog;
namespace schema = common::profiles::schema;
using common::Json;
using common::profiles::ProfileStoreError;
using schema::ProfileDef;

namespace {

struct ProfileOrderBody {
  std::vector<std::string> profile_ids;
};

void read_record(const common::record::Value& v, ProfileOrderBody& out) {
  common::record::Fields("struct ProfileOrderBody").req("profile_ids", out.profile_ids).read(v);
}

std::string trimmed(std::string_view text) { return std::string(common::unicode::trim(text)); }

// Enabled, and so the one the kind's choices come from.
std::optional<schema::ProfileApiConfig> enabled_config(const ProfileDef& profile, const std::string& kind) {
  auto config = schema::api_config_for(profile, kind);
  if (config && config->enabled) return config;
  return std::nullopt;
}

const catalog::EndpointDef* endpoint_for(const ProfileDef& profile, const catalog::ProviderCatalog* provider,
                                         const std::string& kind) {
  if (!provider) return nullptr;
  std::optional<std::string_view> wanted;
  auto config = enabled_config(profile, kind);
  if (config && config->endpoint_id) wanted = *config->endpoint_id;
  return catalog::find_endpoint(*provider, kind, wanted);
}

std::optional<std::string> api_type_model(const std::optional<schema::ProfileApiConfig>& config,
                                          const catalog::EndpointDef* endpoint) {
  if (config) {
    if (config->model && !trimmed(*config->model).empty()) return trimmed(*config->model);
    for (const auto& model : config->models)
      if (model.enabled && !trimmed(model.id).empty()) return trimmed(model.id);
  }
  if (endpoint && !endpoint->models.empty()) return endpoint->models.front().id;
  return std::nullopt;
}

std::map<std::string, std::string> api_type_headers(const std::optional<schema::ProfileApiConfig>& config,
                                                    const catalog::EndpointDef* endpoint) {
  std::map<std::string, std::string> headers;
  if (config)
    for (const auto& header : config->headers) {
      std::string name = trimmed(header.name);
      if (header.enabled && !name.empty()) headers[name] = header.value;
    }
  if (headers.empty() && endpoint) headers = endpoint->headers;
  return headers;
}

catalog::ModelDef bare_model(std::string id) { return catalog::ModelDef{std::move(id), {}, {}, {}, {}}; }

std::vector<catalog::ModelDef> api_type_model_options(const std::optional<schema::ProfileApiConfig>& config,
                                                      const catalog::EndpointDef* endpoint,
                                                      const std::optional<std::string>& chosen) {
  std::vector<catalog::ModelDef> options;
  if (config)
    for (const auto& model : config->models)
      if (model.enabled) options.push_back({model.id, model.label, {}, model.context_window, model.capabilities});
  if (options.empty() && endpoint) options = endpoint->models;
  if (config && config->model) {
    std::string model = trimmed(*config->model);
    bool listed = false;
    for (const auto& option : options) listed = listed || option.id == model;
    if (!model.empty() && !listed) options.insert(options.begin(), bare_model(model));
  }
  if (options.empty() && chosen) options.push_back(bare_model(*chosen));
  return options;
}

// The single-profile answer.
http::Response profile_answer(const ProfileDef& profile, bool masked) {
  return http::json(http::Status::ok, masked ? schema::write_masked(profile) : schema::write_record(profile));
}

Json summaries(const std::vector<ProfileDef>& profiles, bool masked) {
  Json out = Json::array();
  for (const auto& profile : profiles)
    out.push_back(write_record(model_profile_summary(masked ? schema::masked(profile) : profile)));
  return out;
}

http::Response store_failure(const ProfileStoreError& e) {
  const bool refused = e.kind() == ProfileStoreError::Kind::Invalid;
  return http::text(refused ? http::Status::bad_request : http::Status::internal_server_error, e.what());
}

// Validates and writes; the answer of create and replace.
http::Response save(const ProfileDef& profile, bool masked) {
  try {
    common::profiles::save_profile(profile);
  } catch (const ProfileStoreError& e) {
    return store_failure(e);
  }
  return profile_answer(profile, masked);
}

}  // namespace

void read_profile_draft(const common::record::Value& v, ProfileDef& p, std::string_view record_name) {
  common::record::Fields(record_name)
      .req("label", p.label)
      .req("provider", p.provider)
      .req("auth_mode", p.auth_mode)
      .opt("credentials", p.credentials)
      .opt("api_configs", p.api_configs)
      .opt("use_settings_proxy", p.use_settings_proxy)
      .opt("provider_settings", p.provider_settings)
      .opt("connections", p.connections)
      .named_only("fallback_profiles", p.fallback_profiles)
      .read(v);
}

void read_record(const common::record::Value& v, ModelProfileDraft& out) {
  read_profile_draft(v, out.profile, "struct ModelProfileDraft");
}

api_types::ModelProfileSummary model_profile_summary(const ProfileDef& profile) {
  const catalog::ProviderCatalog* provider = catalog::get(profile.provider);
  api_types::ModelProfileSummary out;
  out.id = profile.id;
  out.label = profile.label;
  out.provider = profile.provider;
  out.provider_label = provider ? provider->label : profile.provider;
  if (provider) out.provider_icon = provider->icon;
  out.auth_mode = profile.auth_mode;
  out.api_types = schema::enabled_api_types(profile);
  for (const auto& kind : out.api_types) {
    auto config = enabled_config(profile, kind);
    const catalog::EndpointDef* endpoint = endpoint_for(profile, provider, kind);
    auto chosen = api_type_model(config, endpoint);
    if (chosen) out.api_type_models[kind] = *chosen;
    auto options = api_type_model_options(config, endpoint, chosen);
    if (!options.empty()) out.api_type_model_options[kind] = std::move(options);
    auto headers = api_type_headers(config, endpoint);
    if (!headers.empty()) out.api_type_headers[kind] = std::move(headers);
  }
  for (const auto& offer : common::profiles::runtime::launch_targets_for_api_types(out.api_types))
    out.launch_targets.push_back({offer.launch_target, offer.label, offer.api_type});
  return out;
}

asio::awaitable<http::Reply> list_profiles_handler() {
  auto task = on_pool("list profiles", [] {
    auto connections = common::profiles::connections::merged_profile_connections();
    Json out = Json::array();
    for (const auto& profile : common::profiles::ordered_profiles())
      out.push_back(write_record(api_types::ProfileLaunchOption::from(profile, connections)));
    return http::json(http::Status::ok, out);
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> list_model_profiles_handler(http::Request& request) {
  const bool masked = masked_for(request);
  auto task = on_pool("list model profiles", [masked] {
    return http::json(http::Status::ok, summaries(common::profiles::ordered_profiles(), masked));
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> create_model_profile_handler(http::Request& request) {
  auto body = record_body<ModelProfileDraft>(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  ProfileDef profile = std::move(std::get<ModelProfileDraft>(body).profile);
  const bool masked = masked_for(request);
  auto task = on_pool("create model profile", [profile, masked]() mutable {
    try {
      profile.id = schema::generate_unique_id(profile.provider);
    } catch (const common::Error& e) {
      return http::text(http::Status::bad_request, e.what());
    }
    return save(profile, masked);
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> update_model_profile_handler(http::Request& request) {
  auto id_param = path_param(request, "id");
  if (auto* refused = std::get_if<http::Response>(&id_param)) co_return std::move(*refused);
  std::string id = std::move(std::get<std::string>(id_param));
  auto body = record_body<ModelProfileDraft>(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  ProfileDef profile = std::move(std::get<ModelProfileDraft>(body).profile);
  profile.id = std::move(id);
  const bool masked = masked_for(request);
  auto task = on_pool("update model profile", [profile, masked]() mutable {
    if (masked) {
      // What is sent back as it was shown keeps what is stored.
      if (auto stored = common::profiles::load_profile(profile.id)) schema::keep_masked(profile, *stored);
    }
    return save(profile, masked);
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> get_model_profile_handler(http::Request& request) {
  auto id_param = path_param(request, "id");
  if (auto* refused = std::get_if<http::Response>(&id_param)) co_return std::move(*refused);
  std::string id = std::move(std::get<std::string>(id_param));
  const bool masked = masked_for(request);
  auto task = on_pool("read model profile", [id, masked] {
    auto profile = common::profiles::load_profile(id);
    if (!profile) return http::text(http::Status::not_found, "profile '" + id + "' not found");
    return profile_answer(*profile, masked);
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> delete_model_profile_handler(http::Request& request) {
  auto id_param = path_param(request, "id");
  if (auto* refused = std::get_if<http::Response>(&id_param)) co_return std::move(*refused);
  std::string id = std::move(std::get<std::string>(id_param));
  auto task = on_pool("delete model profile", [id] {
    try {
      common::profiles::delete_profile(id);
    } catch (const ProfileStoreError& e) {
      return store_failure(e);
    }
    Json out = Json::object();
    out["deleted"] = id;
    return http::json(http::Status::ok, out);
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> reorder_model_profiles_handler(http::Request& request) {
  auto body = record_body<ProfileOrderBody>(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  std::vector<std::string> ids = std::move(std::get<ProfileOrderBody>(body).profile_ids);
  const bool masked = masked_for(request);
  auto task = on_pool("reorder model profiles", [ids, masked] {
    try {
      common::profiles::reorder_profiles(ids);
    } catch (const ProfileStoreError& e) {
      return store_failure(e);
    }
    return http::json(http::Status::ok, summaries(common::profiles::ordered_profiles(), masked));
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

}  // namespace server::resources::profiles
