#include "common/migration/profile_migration.hpp"

#include "common/ascii.hpp"

#include "common/config/store.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/profiles.hpp"
#include "common/profiles/catalog.hpp"
#include "common/profiles/connections.hpp"
#include "common/profiles/schema.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace common::migration::profile_migration {

namespace fs = std::filesystem;
namespace catalog = profiles::catalog;
namespace schema = profiles::schema;
using legacy_profile::LegacyApiTypeOverrides;
using legacy_profile::MigrationProfile;

namespace {

void warn_of_profile_file(std::string_view message, const fs::path& path, std::string_view error) {
  logging::get("common::migration")
      ->warn(
          logging::with_fields(message, {logging::debug("path", path), logging::display("error", std::string(error))}));
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

using common::ascii::iequals;

// Whether a base URL reaches the local service's local agent API.
bool points_at_local_agent_api(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) rest = url.substr(7);
  else if (url.starts_with("https://")) rest = url.substr(8);
  else return false;
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view host = rest.substr(0, slash);
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host != "127.0.0.1" && !iequals(host, "localhost")) return false;
  std::string_view path = rest.substr(slash + 1);
  return path.starts_with("hm/local-agent/") || path.starts_with("local-agent/");
}

bool is_old_dashscope_endpoint(const std::optional<std::string>& id) {
  return normalize_dashscope_endpoint_id(id) != id;
}

// Whether any override or API configuration names one of the endpoint ids.
template <class Pred>
bool any_endpoint_id(const MigrationProfile& profile, Pred pred) {
  for (const auto& [kind, override] : profile.overrides)
    if (pred(override.endpoint_id)) return true;
  for (const auto& [kind, config] : profile.api_configs)
    if (pred(config.endpoint_id)) return true;
  return false;
}

template <class F>
void for_each_endpoint_id(MigrationProfile& profile, F change) {
  for (auto& [kind, override] : profile.overrides) change(override.endpoint_id);
  for (auto& [kind, config] : profile.api_configs) change(config.endpoint_id);
}

// The catalog's Kimi coding address without its trailing "/".
std::optional<std::string> kimi_coding_address() {
  const catalog::ProviderCatalog* moonshot = catalog::get("moonshot");
  if (moonshot == nullptr) return std::nullopt;
  const catalog::EndpointDef* endpoint =
      catalog::find_endpoint(*moonshot, "anthropic", std::string_view("kimi-coding"));
  if (endpoint == nullptr) return std::nullopt;
  return std::string(trim_trailing_slashes(endpoint->default_base_url));
}

// The Kimi coding endpoint for the "anthropic" kind, and no base URL that
// only repeats its address.
void point_at_kimi_coding(std::optional<std::string>& endpoint_id, std::optional<std::string>& base_url,
                          const std::optional<std::string>& address) {
  if (!endpoint_id || *endpoint_id == "anthropic") endpoint_id = "kimi-coding";
  if (base_url && address && trim_trailing_slashes(*base_url) == *address) base_url.reset();
}

// Raw-document repairs: a connection's "proxy" becomes its "bridge". True when
// the file holds any older layout.
bool repair_raw_document(Json& document) {
  if (!document.is_object()) return false;
  bool moved = false;
  auto connections = document.find("connections");
  if (connections != document.end() && connections->is_object()) {
    for (Json& connection : *connections) {
      if (!connection.is_object() || !connection.contains("proxy")) continue;
      Json proxy = std::move(connection["proxy"]);
      json::swap_remove(connection, "proxy");
      if (!connection.contains("bridge")) connection["bridge"] = std::move(proxy);
      moved = true;
    }
  }
  if (moved) return true;
  if (document.contains("api_types") || document.contains("overrides")) return true;
  if (connections == document.end() || !connections->is_object()) return false;
  for (const Json& connection : *connections) {
    if (!connection.is_object()) continue;
    auto bridge = connection.find("bridge");
    if (bridge == connection.end() || !bridge->is_object()) continue;
    for (const Json& entry : *bridge)
      if (entry.is_object() && (entry.contains("upstreamModel") || entry.contains("fakeModelId"))) return true;
  }
  return false;
}

std::vector<schema::ProfileModelConfig> legacy_model_configs(const catalog::EndpointDef& endpoint) {
  std::vector<schema::ProfileModelConfig> models;
  for (const catalog::ModelDef& model : endpoint.models) {
    models.push_back(schema::ProfileModelConfig{
        .id = model.id,
        .label = model.label,
        .enabled = true,
        .context_window = model.context_window,
        .capabilities = model.capabilities,
        .custom = false,
    });
  }
  return models;
}

schema::ProfileApiConfig legacy_api_config(const catalog::EndpointDef& endpoint,
                                           const LegacyApiTypeOverrides& override) {
  schema::ProfileApiConfig config;
  config.enabled = true;
  config.endpoint_id = override.endpoint_id ? *override.endpoint_id : std::string(endpoint.effective_id());
  if (override.base_url) config.base_url = override.base_url;
  else if (!endpoint.default_base_url.empty()) config.base_url = endpoint.default_base_url;
  config.append_v1_path = endpoint.append_v1_path;
  if (override.model) config.model = override.model;
  else if (!endpoint.models.empty()) config.model = endpoint.models.front().id;
  config.reasoning_effort = override.reasoning_effort;
  config.capabilities = override.capabilities;
  config.models = legacy_model_configs(endpoint);

  // A model the catalog does not know stays selectable as the user's own.
  std::string_view model = override.model ? unicode::trim(*override.model) : std::string_view();
  if (!model.empty() && !catalog::canonical_model_id(endpoint, model)) {
    config.models.insert(config.models.begin(),
                         schema::ProfileModelConfig{
                             .id = std::string(model),
                             .label = std::nullopt,
                             .enabled = true,
                             .context_window = std::nullopt,
                             .capabilities = override.capabilities.value_or(catalog::ContentCapabilities{}),
                             .custom = true,
                         });
  }
  return config;
}

// Builds an API configuration for every listed kind that has none; the
// error text when a kind has no catalog endpoint.
std::optional<std::string> complete_api_configs(MigrationProfile& profile, const catalog::ProviderCatalog& provider) {
  for (const std::string& kind : profile.api_types) {
    if (profile.api_configs.contains(kind)) continue;
    auto found = profile.overrides.find(kind);
    LegacyApiTypeOverrides override = found != profile.overrides.end() ? found->second : LegacyApiTypeOverrides{};
    std::optional<std::string_view> endpoint_id;
    if (override.endpoint_id) endpoint_id = *override.endpoint_id;
    const catalog::EndpointDef* endpoint = catalog::find_endpoint(provider, kind, endpoint_id);
    if (endpoint == nullptr)
      return fmt::format("provider '{}' has no endpoint for legacy api type {}", profile.provider,
                         common::quoted(kind));
    profile.api_configs.emplace(kind, legacy_api_config(*endpoint, override));
  }
  return std::nullopt;
}

std::optional<std::string> default_model(const catalog::ProviderCatalog& provider, const std::string& kind,
                                         const schema::ProfileApiConfig& config) {
  if (config.model) {
    std::string_view model = unicode::trim(*config.model);
    if (!model.empty()) return std::string(model);
  }
  for (const schema::ProfileModelConfig& model : config.models) {
    std::string_view id = unicode::trim(model.id);
    if (model.enabled && !id.empty()) return std::string(id);
  }
  std::optional<std::string_view> endpoint_id;
  if (config.endpoint_id) endpoint_id = *config.endpoint_id;
  const catalog::EndpointDef* endpoint = catalog::find_endpoint(provider, kind, endpoint_id);
  if (endpoint == nullptr || endpoint->models.empty()) return std::nullopt;
  std::string_view id = unicode::trim(endpoint->models.front().id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The older single bridged model becomes the first entry of "models".
void migrate_legacy_bridge_models(MigrationProfile& profile, const catalog::ProviderCatalog& provider) {
  std::vector<std::string> enabled;
  std::map<std::string, std::string> defaults;
  for (const auto& [kind, config] : profile.api_configs) {
    if (!config.enabled) continue;
    enabled.push_back(kind);
    if (auto model = default_model(provider, kind, config)) defaults.emplace(kind, std::move(*model));
  }
  for (auto& [agent, connection] : profile.connections) {
    for (auto& [client, entry] : connection.bridge) {
      if (!entry.models.empty()) continue;
      std::optional<std::string> upstream = trimmed_text(entry.upstream_model);
      std::optional<std::string> fake = trimmed_text(entry.fake_model_id);
      if (!upstream && fake) {
        std::optional<std::string> target = entry.target_api_type;
        if (!target) target = profiles::connections::recommended_bridge_target(enabled, agent, client);
        auto model = target ? defaults.find(*target) : defaults.end();
        if (model == defaults.end()) continue;
        upstream = model->second;
      }
      if (!upstream) continue;
      entry.models.push_back(agent_state::ProfileBridgeModelPreference{
          .upstream_model = std::move(upstream), .fake_model_id = std::move(fake), .capabilities = {}});
    }
  }
}

// The local agent API token as the API key of a profile that reaches that
// API; true when the key was set.
bool use_local_agent_api_token(MigrationProfile& profile, const std::optional<std::string>& token) {
  if (profile.auth_mode != schema::AuthMode::ApiKey || !token) return false;
  bool local = std::any_of(profile.api_configs.begin(), profile.api_configs.end(), [](const auto& entry) {
    return entry.second.base_url && points_at_local_agent_api(*entry.second.base_url);
  });
  if (!local) return false;
  auto key = profile.credentials.find("api_key");
  if (key != profile.credentials.end() && key->second == *token) return false;
  profile.credentials["api_key"] = *token;
  return true;
}

}  // namespace

std::optional<auth::token::AuthFile> read_auth_file_at(const fs::path& path) {
  return auth::token::read_auth_file(path);
}

std::optional<std::string> local_agent_api_token(const fs::path& data) {
  std::optional<std::string> raw;
  if (auto auth = read_auth_file_at(data / "auth.json"); auth && auth->agent_token) raw = std::move(auth->agent_token);
  else if (auto legacy = read_auth_file_at(data / "local-agent-api-auth.json")) raw = std::move(legacy->token);
  if (!raw) return std::nullopt;
  return auth::token::well_formed_local_agent_api_token(*raw);
}

std::optional<std::string> normalize_dashscope_endpoint_id(std::optional<std::string> endpoint_id) {
  if (!endpoint_id) return endpoint_id;
  if (*endpoint_id == "coding-cn") return "coding-plan-cn";
  if (*endpoint_id == "standard-cn") return "token-plan-cn";
  if (*endpoint_id == "coding-global") return "coding-plan";
  // The catalog has no "token-plan" endpoint: such a profile is skipped later
  // with the catalog's own complaint rather than pointed somewhere else.
  if (*endpoint_id == "standard-global") return "token-plan";
  return endpoint_id;
}

bool migrate_legacy_profile_provider(MigrationProfile& profile) {
  const std::string& provider = profile.provider;
  bool applies = false;
  if (provider == "qwen" || provider == "kimi") {
    applies = true;
  } else if (provider == "dashscope") {
    applies = profile.label == "Qwen / DashScope" || any_endpoint_id(profile, is_old_dashscope_endpoint);
  } else if (provider == "gemini") {
    applies = profile.auth_mode == schema::AuthMode::OauthViaCli ||
              any_endpoint_id(profile, [](const auto& id) { return id == "openai-compatible"; });
  } else if (provider == "azure") {
    applies = contains(profile.api_types, "openai-chat") || profile.api_configs.contains("openai-chat");
  }
  if (!applies) return false;

  if (profile.provider == "qwen") profile.provider = "dashscope";

  if (profile.provider == "dashscope") {
    if (profile.label == "Qwen / DashScope") profile.label = "Alibaba DashScope";
    for_each_endpoint_id(profile,
                         [](std::optional<std::string>& id) { id = normalize_dashscope_endpoint_id(std::move(id)); });
  }

  if (profile.provider == "kimi") {
    profile.provider = "moonshot";
    if (contains(profile.api_types, "anthropic") || profile.api_configs.contains("anthropic")) {
      std::optional<std::string> address = kimi_coding_address();
      LegacyApiTypeOverrides& override = profile.overrides["anthropic"];
      point_at_kimi_coding(override.endpoint_id, override.base_url, address);
      if (auto config = profile.api_configs.find("anthropic"); config != profile.api_configs.end())
        point_at_kimi_coding(config->second.endpoint_id, config->second.base_url, address);
    }
  }

  if (profile.provider == "gemini") {
    if (profile.auth_mode == schema::AuthMode::OauthViaCli) profile.auth_mode = schema::AuthMode::GoogleOauth;
    for_each_endpoint_id(profile, [](std::optional<std::string>& id) {
      if (id == "openai-compatible") id = "gemini-api";
    });
  }

  if (profile.provider == "azure") {
    if (contains(profile.api_types, "openai-chat")) {
      auto taken = profile.overrides.extract("openai-chat");
      std::erase(profile.api_types, "openai-chat");
      if (!contains(profile.api_types, "openai-responses")) {
        profile.api_types.push_back("openai-responses");
        if (taken) profile.overrides.try_emplace("openai-responses", std::move(taken.mapped()));
      }
    }
    if (auto config = profile.api_configs.extract("openai-chat"))
      profile.api_configs.try_emplace("openai-responses", std::move(config.mapped()));
  }
  return true;
}

std::vector<fs::path> profile_files(const fs::path& data) {
  fs::path dir = data / "profiles";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    int err = errno;
    if (err != ENOENT)
      warn_of_profile_file("skipping unreadable profiles directory during migration", dir, OsError(err).what());
    return {};
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (fs::path(name).extension() == ".json") names.emplace_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  std::vector<fs::path> files;
  for (const std::string& name : names) files.push_back(dir / name);
  return files;
}

std::optional<Change> profile_change(const fs::path& file, const std::optional<std::string>& token) {
  std::string text;
  try {
    std::optional<std::string> read = config::detail::read_text_if_exists(file);
    if (!read) throw OsError(ENOENT);
    text = std::move(*read);
  } catch (const std::exception& e) {
    warn_of_profile_file("skipping unreadable profile during migration", file, e.what());
    return std::nullopt;
  }

  Json document;
  try {
    document = json_text::parse_json(text);
  } catch (const std::exception& e) {
    warn_of_profile_file("skipping invalid profile during migration", file, e.what());
    return std::nullopt;
  }
  bool changed = repair_raw_document(document);

  MigrationProfile profile;
  try {
    profile = legacy_profile::read_migration_profile(document);
  } catch (const std::exception& e) {
    warn_of_profile_file("skipping invalid profile during migration", file, e.what());
    return std::nullopt;
  }

  if (migrate_legacy_profile_provider(profile)) changed = true;

  size_t configured = profile.api_configs.size();
  const catalog::ProviderCatalog* provider = catalog::get(profile.provider);
  if (provider == nullptr) {
    warn_of_profile_file("skipping incomplete profile migration", file,
                         "unknown provider " + common::quoted(profile.provider));
    return std::nullopt;
  }
  if (auto error = complete_api_configs(profile, *provider)) {
    warn_of_profile_file("skipping incomplete profile migration", file, *error);
    return std::nullopt;
  }
  migrate_legacy_bridge_models(profile, *provider);
  if (use_local_agent_api_token(profile, token)) changed = true;
  if (profile.api_configs.size() > configured) changed = true;
  if (!changed) return std::nullopt;

  schema::ProfileDef current = std::move(profile).into_profile();
  try {
    profiles::validate_profile(current);
  } catch (const std::exception& e) {
    warn_of_profile_file("skipping invalid profile migration", file, e.what());
    return std::nullopt;
  }
  std::string contents;
  try {
    contents = record::to_pretty(current);
  } catch (const std::exception& e) {
    warn_of_profile_file("skipping unserializable profile migration", file, e.what());
    return std::nullopt;
  }
  return Change::write(file, std::move(contents));
}

std::vector<Change> profile_changes(const fs::path& data) {
  std::optional<std::string> token = local_agent_api_token(data);
  std::vector<Change> changes;
  for (const fs::path& file : profile_files(data))
    if (auto change = profile_change(file, token)) changes.push_back(std::move(*change));
  return changes;
}

}  // namespace common::migration::profile_migration
