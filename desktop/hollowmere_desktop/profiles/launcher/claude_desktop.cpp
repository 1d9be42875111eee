#include "hollowmere_desktop/profiles/launcher/claude_desktop.hpp"

#include "common/auth/token.hpp"
#include "common/config.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/json_unique.hpp"
#include "common/profiles/bridge_url.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/profiles/launcher/app_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

namespace hollowmere_desktop::profiles::launcher::claude_desktop {
namespace {

namespace fs = std::filesystem;
namespace connections = common::profiles::connections;
using common::Json;
using common::agent_state::ProfileBridgeModelPreference;
using common::agent_state::ProfileBridgePreference;
using common::agent_state::ProfileConnectionPreference;

constexpr std::string_view kAgentId = "claude-desktop";

constexpr app_files::WriteMessages kMessages{"claude-desktop-config.json", "create dir {}", "write temp file {}",
                                             "replace file {}", "chmod file {}"};

constexpr std::array<std::string_view, 10> kClaudeModelIds{
    "claude-opus-4-8[1m]",   "claude-opus-4-7[1m]",   "claude-opus-4-6[1m]", "claude-opus-4-5[1m]",
    "claude-sonnet-4-6[1m]", "claude-sonnet-4-5[1m]", "claude-sonnet-4[1m]", "claude-haiku-4-5[1m]",
    "claude-haiku-3-5[1m]",  "claude-haiku-3[1m]"};

struct State {
  std::optional<std::string> previous_applied_id;
  std::optional<std::string> previous_deployment_mode;
};

[[noreturn]] void shape_error(std::string message) { throw common::Error(std::move(message)); }

const Json& required_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) shape_error(fmt::format("missing field `{}`", key));
  if (!found->is_string()) shape_error(fmt::format("invalid type: {}, expected a string", found->type_name()));
  return *found;
}

std::map<std::string, Json> others(const Json& object, std::initializer_list<std::string_view> known) {
  std::map<std::string, Json> out;
  for (const auto& [key, value] : object.items())
    if (std::find(known.begin(), known.end(), key) == known.end()) out[key] = value;
  return out;
}

// The file as JSON, or nothing when it does not exist; "read JSON file {}"
// for anything else that is not text, "parse JSON file {}" for text that is
// not one JSON document (with `convert` refusing a wrong shape).
template <class T, class F>
std::optional<T> read_json(const fs::path& path, F convert) {
  std::optional<std::string> text;
  try {
    text = app_files::read_bytes(path);
  } catch (...) {
    throw common::Error("read JSON file " + common::quoted(path), std::current_exception());
  }
  if (!text) return std::nullopt;
  if (!common::unicode::is_valid_utf8(*text)) throw common::Error("read JSON file " + common::quoted(path));
  try {
    return convert(common::json::parse_unique_members(*text));
  } catch (...) {
    throw common::Error("parse JSON file " + common::quoted(path), std::current_exception());
  }
}

std::optional<std::string> optional_text_member(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) shape_error(fmt::format("invalid type: {}, expected a string", value.type_name()));
  return value.get<std::string>();
}

State state_from_json(const Json& value) {
  State state;
  if (value.is_array()) {
    if (value.size() != 2) shape_error("invalid length, expected 2 elements");
    state.previous_applied_id = optional_text_member(value[0]);
    state.previous_deployment_mode = optional_text_member(value[1]);
    return state;
  }
  if (!value.is_object()) shape_error(fmt::format("invalid type: {}, expected an object", value.type_name()));
  if (auto it = value.find("previous_applied_id"); it != value.end())
    state.previous_applied_id = optional_text_member(*it);
  if (auto it = value.find("previous_deployment_mode"); it != value.end())
    state.previous_deployment_mode = optional_text_member(*it);
  return state;
}

Json state_to_json(const State& state) {
  Json out = Json::object();
  if (state.previous_applied_id) out["previous_applied_id"] = *state.previous_applied_id;
  if (state.previous_deployment_mode) out["previous_deployment_mode"] = *state.previous_deployment_mode;
  return out;
}

void write_json(const fs::path& path, const Json& value) {
  std::string text;
  try {
    text = common::json::pretty(value);
  } catch (...) {
    throw common::Error("serialize Claude Desktop JSON", std::current_exception());
  }
  app_files::write_text_if_changed(path, text, kMessages);
}

std::optional<ConfigLibraryMeta> read_meta(const fs::path& path) {
  return read_json<ConfigLibraryMeta>(path, [](const Json& value) { return meta_from_json(value); });
}

std::optional<State> read_state(const fs::path& path) {
  try {
    return read_json<State>(path, [](const Json& value) { return state_from_json(value); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path config_path(const fs::path& dir) { return dir / "claude_desktop_config.json"; }

void set_deployment_mode(const fs::path& dir, const std::optional<std::string>& mode) {
  const fs::path path = config_path(dir);
  std::optional<Json> document;
  common::with_context("read Claude Desktop deployment config " + common::quoted(path),
                       [&] { document = read_json<Json>(path, [](const Json& value) { return value; }); });
  Json config = document && document->is_object() ? *document : Json::object();
  if (mode) {
    config["deploymentMode"] = *mode;
  } else {
    common::json::swap_remove(config, "deploymentMode");
  }
  write_json(path, config);
}

std::optional<std::string> current_deployment_mode(const fs::path& dir) {
  try {
    const auto document = read_json<Json>(config_path(dir), [](const Json& value) { return value; });
    if (!document || !document->is_object()) return std::nullopt;
    const auto found = document->find("deploymentMode");
    if (found == document->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes every managed entry out of the index and deletes its file: whether
// any went, and whether the applied one did.
std::pair<bool, bool> remove_managed_entries(ConfigLibraryMeta& meta, const fs::path& folder) {
  std::vector<ConfigLibraryEntry> removed;
  std::vector<ConfigLibraryEntry> kept;
  for (auto& entry : meta.entries) (is_managed_entry(entry) ? removed : kept).push_back(std::move(entry));
  meta.entries = std::move(kept);
  const bool applied_removed =
      std::any_of(removed.begin(), removed.end(), [&](const auto& entry) { return entry.id == meta.applied_id; });
  for (const auto& entry : removed) app_files::remove_file_if_exists(folder / (entry.id + ".json"));
  return {!removed.empty(), applied_removed};
}

bool has_entry(const ConfigLibraryMeta& meta, std::string_view id) {
  return std::any_of(meta.entries.begin(), meta.entries.end(), [&](const auto& entry) { return entry.id == id; });
}

void prepare_bridge_models(const common::profiles::schema::ProfileDef& profile, const std::string& client_api,
                           const std::string& target_api,
                           const std::vector<connections::ProfileBridgeModelRoute>& routes) {
  if (routes.empty())
    throw common::Error(fmt::format("profile '{}' has no models available for Claude Desktop", profile.id));
  ProfileConnectionPreference start;
  const auto merged = connections::merged_profile_connections();
  if (const auto found = merged.find(profile.id); found != merged.end())
    if (const auto agent = found->second.find(std::string(kAgentId)); agent != found->second.end())
      start = agent->second;
  const bool present = common::profiles::schema::update(profile.id, [&](common::profiles::schema::ProfileDef& stored) {
    const auto own = stored.connections.find(std::string(kAgentId));
    ProfileConnectionPreference preference = own != stored.connections.end() ? own->second : start;
    if (upsert_claude_bridge_agent_model_preference(preference, client_api, target_api, routes))
      common::profiles::schema::set_connection(stored, kAgentId, std::move(preference));
  });
  if (!present) throw common::Error(fmt::format("profile '{}' was removed during launch", profile.id));
}

}  // namespace

ConfigLibraryMeta meta_from_json(const Json& value) {
  if (!value.is_object()) shape_error(fmt::format("invalid type: {}, expected an object", value.type_name()));
  ConfigLibraryMeta meta;
  if (auto it = value.find("appliedId"); it != value.end()) meta.applied_id = optional_text_member(*it).value_or("");
  if (auto it = value.find("entries"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) shape_error(fmt::format("invalid type: {}, expected a sequence", it->type_name()));
    for (const Json& item : *it) {
      if (!item.is_object()) shape_error(fmt::format("invalid type: {}, expected an object", item.type_name()));
      ConfigLibraryEntry entry;
      entry.id = required_text(item, "id").get<std::string>();
      entry.name = required_text(item, "name").get<std::string>();
      entry.other = others(item, {"id", "name"});
      meta.entries.push_back(std::move(entry));
    }
  }
  meta.other = others(value, {"appliedId", "entries"});
  return meta;
}

Json meta_to_json(const ConfigLibraryMeta& meta) {
  Json out = Json::object();
  if (!meta.applied_id.empty()) out["appliedId"] = meta.applied_id;
  Json entries = Json::array();
  for (const auto& entry : meta.entries) {
    Json one{{"id", entry.id}, {"name", entry.name}};
    for (const auto& [key, value] : entry.other) one[key] = value;
    entries.push_back(std::move(one));
  }
  out["entries"] = std::move(entries);
  for (const auto& [key, value] : meta.other) out[key] = value;
  return out;
}

bool is_managed_entry(const ConfigLibraryEntry& entry) {
  return entry.name.size() >= kManagedPrefix.size() && entry.name.starts_with(kManagedPrefix);
}

fs::path claude_3p_user_data_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "Claude-3p";
  return common::config::home_dir() / ".config" / "Claude-3p";
}

fs::path meta_path(const fs::path& dir) { return dir / "configLibrary" / "_meta.json"; }

std::string entry_id_for_profile(std::string_view profile_id) {
  auto digest = common::crypto::sha256("hollowmere:claude-desktop:" + std::string(profile_id));
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

std::string claude_desktop_agent_model_id(const connections::ProfileBridgeModelRoute& route, std::size_t index,
                                          const std::vector<std::string>& used) {
  auto is_used = [&](std::string_view id) { return std::find(used.begin(), used.end(), id) != used.end(); };
  if (connections::is_claude_usable_model_id(route.fake_model_id) && !is_used(route.fake_model_id))
    return route.fake_model_id;
  for (const auto id : kClaudeModelIds)
    if (!is_used(id)) return std::string(id);
  return "claude-sonnet-4-5-" + std::to_string(index + 1);
}

bool upsert_claude_bridge_agent_model_preference(ProfileConnectionPreference& preference, const std::string& client_api,
                                                 const std::string& target_api,
                                                 const std::vector<connections::ProfileBridgeModelRoute>& routes) {
  bool changed = false;
  if (preference.selected_api_type != client_api) {
    preference.selected_api_type = client_api;
    changed = true;
  }
  auto [slot, added] = preference.bridge.try_emplace(client_api);
  ProfileBridgePreference& bridge = slot->second;
  changed = changed || added;
  if (!bridge.enabled) {
    bridge.enabled = true;
    changed = true;
  }
  if (bridge.target_api_type != target_api) {
    bridge.target_api_type = target_api;
    changed = true;
  }
  std::vector<std::string> used;
  if (bridge.models.empty()) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
      std::string id = claude_desktop_agent_model_id(routes[i], i, used);
      bridge.models.push_back(ProfileBridgeModelPreference{routes[i].upstream_model, id, {}});
      used.push_back(std::move(id));
      changed = true;
    }
    used.clear();
  }
  for (std::size_t j = 0; j < bridge.models.size(); ++j) {
    auto& model = bridge.models[j];
    if (model.fake_model_id && connections::is_claude_usable_model_id(*model.fake_model_id)) {
      used.push_back(*model.fake_model_id);
      continue;
    }
    const connections::ProfileBridgeModelRoute* route = nullptr;
    if (model.upstream_model)
      for (const auto& r : routes)
        if (r.upstream_model == *model.upstream_model) {
          route = &r;
          break;
        }
    if (!route) route = j < routes.size() ? &routes[j] : &routes.back();
    model.fake_model_id = claude_desktop_agent_model_id(*route, j, used);
    used.push_back(*model.fake_model_id);
    changed = true;
  }
  for (const auto& route : routes) {
    const bool listed = std::any_of(bridge.models.begin(), bridge.models.end(),
                                    [&](const auto& m) { return m.upstream_model == route.upstream_model; });
    if (listed) continue;
    std::string id = claude_desktop_agent_model_id(route, bridge.models.size(), used);
    bridge.models.push_back(ProfileBridgeModelPreference{route.upstream_model, id, {}});
    used.push_back(std::move(id));
    changed = true;
  }
  return changed;
}

void apply_profile_config(const common::profiles::schema::ProfileDef& profile) {
  const auto route = connections::resolve_profile_agent_route(profile, kAgentId);
  if (!route) throw common::Error(fmt::format("profile '{}' cannot launch Claude Desktop", profile.id));
  const std::string client_api = route->api_type;
  const std::string target_api = route->bridge_target_api_type.value_or(client_api);
  const auto routes = !route->bridge_model_routes.empty()
                          ? route->bridge_model_routes
                          : connections::bridge_model_routes(profile, nullptr, target_api);
  common::with_context(fmt::format("prepare Claude Desktop bridge model for '{}'", profile.id),
                       [&] { prepare_bridge_models(profile, client_api, target_api, routes); });

  // "/hm/local-api/" takes the bridge token alone; it is renewed with every
  // launch, so the app's copy is rewritten each time.
  const auto auth = common::auth::token::read_local_api_token_file();
  const std::string token = auth ? std::string(common::unicode::trim(auth->token)) : std::string();
  if (token.empty()) throw common::Error("local API bridge auth token is unavailable; restart Hollowmere");
  const std::uint16_t port = auth->port != 0 ? auth->port : common::profiles::bridge_url::kDefaultPort;
  const std::string base_url =
      common::profiles::bridge_url::local_api_base(port, profile.id, "claude-desktop-" + client_api, target_api);

  const fs::path dir = claude_3p_user_data_dir();
  const fs::path library = dir / "configLibrary";
  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec)
    throw common::Error("create Claude Desktop config library " + common::quoted(library),
                        std::make_exception_ptr(common::OsError(ec.value())));
  std::optional<ConfigLibraryMeta> read;
  common::with_context("read Claude Desktop config library " + common::quoted(meta_path(dir)),
                       [&] { read = read_meta(meta_path(dir)); });
  ConfigLibraryMeta meta = read.value_or(ConfigLibraryMeta{});
  const fs::path state_path = dir / kStateFileName;
  const std::optional<State> state = read_state(state_path);

  State previous;
  if (state && state->previous_applied_id) {
    previous.previous_applied_id = state->previous_applied_id;
  } else if (!meta.applied_id.empty()) {
    const bool overlay = std::any_of(meta.entries.begin(), meta.entries.end(), [&](const auto& entry) {
      return entry.id == meta.applied_id && is_managed_entry(entry);
    });
    if (!overlay) previous.previous_applied_id = meta.applied_id;
  }
  // A state file of ours without a mode means the user had none: the
  // "3p" in the file now is the earlier overlay's own.
  previous.previous_deployment_mode = state ? state->previous_deployment_mode : current_deployment_mode(dir);

  remove_managed_entries(meta, library);
  const std::string id = entry_id_for_profile(profile.id);
  const Json entry_config{{"inferenceProvider", "gateway"},
                          {"inferenceGatewayBaseUrl", base_url},
                          {"inferenceGatewayApiKey", token},
                          {"inferenceGatewayAuthScheme", "bearer"},
                          {"modelDiscoveryEnabled", true}};
  common::with_context(fmt::format("write Claude Desktop profile '{}'", profile.id),
                       [&] { write_json(library / (id + ".json"), entry_config); });
  meta.entries.push_back(ConfigLibraryEntry{id, std::string(kManagedPrefix) + profile.label, {}});
  meta.applied_id = id;
  common::with_context("write Claude Desktop config library metadata",
                       [&] { write_json(meta_path(dir), meta_to_json(meta)); });
  common::with_context("write Claude Desktop Hollowmere state",
                       [&] { write_json(state_path, state_to_json(previous)); });
  common::with_context("switch Claude Desktop to third-party mode", [&] { set_deployment_mode(dir, "3p"); });
}

void cleanup_profile_config() {
  const fs::path dir = claude_3p_user_data_dir();
  const fs::path state_path = dir / kStateFileName;
  std::error_code ec;
  const bool state_present = fs::exists(fs::symlink_status(state_path, ec));
  const State state = read_state(state_path).value_or(State{});
  const fs::path index = meta_path(dir);
  if (!fs::exists(fs::symlink_status(index, ec))) {
    if (state_present) set_deployment_mode(dir, state.previous_deployment_mode);
    app_files::remove_file_if_exists(state_path);
    return;
  }
  std::optional<ConfigLibraryMeta> read;
  common::with_context("read Claude Desktop config library metadata", [&] { read = read_meta(index); });
  ConfigLibraryMeta meta = read.value_or(ConfigLibraryMeta{});
  const auto [removed, applied_removed] = remove_managed_entries(meta, dir / "configLibrary");
  if (!state_present && !removed) return;
  const std::string first = meta.entries.empty() ? std::string() : meta.entries.front().id;
  if (state.previous_applied_id && has_entry(meta, *state.previous_applied_id)) {
    meta.applied_id = *state.previous_applied_id;
  } else if (applied_removed || meta.entries.empty()) {
    meta.applied_id = first;
  } else if (!has_entry(meta, meta.applied_id)) {
    meta.applied_id = first;
  }
  common::with_context("write restored Claude Desktop config library metadata",
                       [&] { write_json(index, meta_to_json(meta)); });
  if (state_present) set_deployment_mode(dir, state.previous_deployment_mode);
  app_files::remove_file_if_exists(state_path);
}

}  // namespace hollowmere_desktop::profiles::launcher::claude_desktop
