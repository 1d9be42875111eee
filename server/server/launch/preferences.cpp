#include "server/launch/preferences.hpp"

#include "common/config/store.hpp"
#include "common/profiles.hpp"
#include "common/profiles/connections.hpp"
#include "common/profiles/schema.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/http/json_body.hpp"
#include "server/resources/reply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace server::launch {

namespace asio = boost::asio;
namespace agent_state = common::agent_state;
using common::record::Fields;

namespace {

http::Response preferences_answer() {
  return http::json(http::Status::ok, api_types::write_record(launcher_preferences()));
}

// The common frame of the PUT routes: the body read by the JSON body rule,
// then the check and the change on the blocking pool, whose refusal is the
// answer.
template <class Body>
asio::awaitable<http::Reply> put_route(http::Request& request, std::string job,
                                       std::function<common::Result<void>(const Body&)> change) {
  auto body = http::json_body::record_body<Body>(request);
  if (auto* unreadable = std::get_if<http::Response>(&body)) co_return std::move(*unreadable);
  auto work = [read = std::get<Body>(std::move(body)), change = std::move(change)]() -> http::Response {
    if (auto changed = change(read); !changed) return http::response_of(changed.error());
    return preferences_answer();
  };
  auto reply = resources::on_pool(std::move(job), std::move(work));
  auto result = co_await std::move(reply);
  co_return result;
}

std::vector<std::string> sanitize_list(std::vector<std::string> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& item : items) {
    std::string trimmed(common::unicode::trim(item));
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

api_types::LauncherAgentPreferenceSummary summary_of(const agent_state::AgentsPrefsFile& prefs,
                                                     const std::string& agent_id,
                                                     const agent_state::AgentLaunchPreference& entry) {
  api_types::LauncherAgentPreferenceSummary out;
  out.profile_id = entry.profile_id;
  if (entry.workspace) out.workspace = resources::path_text(*entry.workspace);
  if (auto executable = agent_state::resolve_agent_executable(prefs, agent_id))
    out.executable_path = resources::path_text(executable->path);
  // Only when it holds an argument, as the preferences store them.
  if (!entry.launch_args.empty()) out.launch_args = agent_state::write_record(entry.launch_args);
  return out;
}

using ProfileWriter = void (*)(std::string_view, std::optional<std::string>);

// The two routes that set an agent's profile differ only in where it goes.
common::Result<void> store_agent_profile(const AgentProfileBody& body, ProfileWriter write) {
  auto checked = validate_agent_profile_selection(body.agent_id, body.profile_id);
  if (!checked) return http::refusal_of(checked);
  auto& [agent, profile] = *checked;
  write(agent, profile);
  return common::Result<void>::success();
}

}  // namespace

void read_record(const common::record::Value& v, AgentLaunchArgsBody& out) {
  Fields("AgentLaunchArgsBody").req("agentId", out.agent_id).req("launchArgs", out.launch_args).read(v);
}
void read_record(const common::record::Value& v, EnabledBody& out) {
  Fields("EnabledBody").req("enabled", out.enabled).read(v);
}
void read_record(const common::record::Value& v, ProfileConnectionBody& out) {
  Fields("ProfileConnectionBody")
      .req("profileId", out.profile_id)
      .req("agentId", out.agent_id)
      .req("preference", out.preference)
      .read(v);
}
void read_record(const common::record::Value& v, LocalAgentApiAgentBody& out) {
  Fields("LocalAgentApiAgentBody").req("agent_id", out.agent_id).req("enabled", out.enabled).read(v);
}

common::Result<std::string> canonical_agent_id(const std::string& id) {
  const auto* agent = common::resources::agent_by_alias(id);
  if (!agent) return http::refuse(http::Status::bad_request, fmt::format("unknown agent: '{}'", id));
  return agent->id;
}

common::Result<std::pair<std::string, std::optional<std::string>>> validate_agent_profile_selection(
    const std::string& agent_id, const std::optional<std::string>& profile_id) {
  auto agent = canonical_agent_id(agent_id);
  if (!agent) return http::refusal_of(agent);
  std::string id = std::move(agent).value();
  if (!profile_id) return std::pair{std::move(id), std::optional<std::string>()};
  std::string trimmed(common::unicode::trim(*profile_id));
  if (trimmed.empty()) return std::pair{std::move(id), std::optional<std::string>()};
  std::optional<common::profiles::schema::ProfileDef> profile;
  try {
    profile = common::profiles::load_profile(trimmed);
  } catch (const std::exception&) {
    profile.reset();
  }
  if (!profile) return http::refuse(http::Status::not_found, fmt::format("profile '{}' not found", trimmed));
  if (!common::profiles::connections::profile_can_launch_agent(*profile, id))
    return http::refuse(http::Status::bad_request, fmt::format("profile '{}' cannot launch '{}'", trimmed, id));
  return std::pair{std::move(id), std::optional<std::string>(std::move(trimmed))};
}

common::Result<std::pair<std::string, std::filesystem::path>> validate_agent_workspace_selection(
    const std::string& agent_id, const std::string& workspace) {
  auto agent = canonical_agent_id(agent_id);
  if (!agent) return http::refusal_of(agent);
  auto normal = common::workspace::manager::normalize_workspace_cwd(workspace);
  std::error_code ec;
  if (!std::filesystem::is_directory(normal, ec))
    return http::refuse(http::Status::bad_request,
                        "workspace does not exist or is not a directory: " + resources::path_text(normal));
  return std::pair{std::move(agent).value(), std::move(normal)};
}

agent_state::AgentLaunchArgs sanitize_agent_launch_args(agent_state::AgentLaunchArgs args) {
  return {sanitize_list(std::move(args.terminal)), sanitize_list(std::move(args.acp))};
}

api_types::LauncherPreferencesResponse launcher_preferences() {
  const auto [config, prefs] = agent_state::read_config_and_prefs();
  api_types::LauncherPreferencesResponse out;
  out.selected_agent = agent_state::resolve_selected_agent(prefs, config);
  out.default_agent = agent_state::resolve_default_agent(prefs, config);
  out.default_profile_id = agent_state::resolve_default_profile(prefs, config, out.default_agent);
  out.enabled_agents = config.enabled_agents;
  for (const auto& [agent_id, entry] : prefs.agents)
    out.agent_preferences.emplace(agent_id, summary_of(prefs, agent_id, entry));
  out.local_agent_api_enabled = config.local_agent_api.enabled;
  out.local_agent_api_agents.assign(config.local_agent_api.agents.begin(), config.local_agent_api.agents.end());
  common::Json connections = common::Json::object();
  for (const auto& [profile, by_agent] : common::profiles::connections::merged_profile_connections()) {
    common::Json agents = common::Json::object();
    for (const auto& [agent, preference] : by_agent) agents[agent] = agent_state::write_record(preference);
    connections[profile] = std::move(agents);
  }
  out.profile_connections = std::move(connections);
  return out;
}

asio::awaitable<http::Reply> get_launcher_preferences_handler(http::Request&) {
  auto reply = resources::on_pool("launcher preferences", preferences_answer);
  auto result = co_await std::move(reply);
  co_return result;
}

asio::awaitable<http::Reply> set_default_launch_handler(http::Request& request) {
  return put_route<AgentProfileBody>(request, "default launch", [](const AgentProfileBody& body) {
    return store_agent_profile(body, agent_state::write_default_launch);
  });
}

asio::awaitable<http::Reply> set_agent_profile_handler(http::Request& request) {
  return put_route<AgentProfileBody>(request, "agent profile", [](const AgentProfileBody& body) {
    return store_agent_profile(body, agent_state::write_agent_profile);
  });
}

asio::awaitable<http::Reply> set_agent_workspace_handler(http::Request& request) {
  return put_route<AgentWorkspaceBody>(request, "agent workspace", [](const AgentWorkspaceBody& body) {
    auto checked = validate_agent_workspace_selection(body.agent_id, body.workspace);
    if (!checked) return common::Result<void>(http::refusal_of(checked));
    auto& [agent, path] = *checked;
    agent_state::write_agent_workspace(agent, path);
    return common::Result<void>::success();
  });
}

asio::awaitable<http::Reply> set_agent_launch_args_handler(http::Request& request) {
  return put_route<AgentLaunchArgsBody>(request, "agent launch arguments", [](const AgentLaunchArgsBody& body) {
    auto agent = canonical_agent_id(body.agent_id);
    if (!agent) return common::Result<void>(http::refusal_of(agent));
    agent_state::write_agent_launch_args(*agent, sanitize_agent_launch_args(body.launch_args));
    return common::Result<void>::success();
  });
}

asio::awaitable<http::Reply> set_selected_agent_handler(http::Request& request) {
  return put_route<SelectedAgentBody>(request, "selected agent", [](const SelectedAgentBody& body) {
    auto agent = canonical_agent_id(body.agent_id);
    if (!agent) return common::Result<void>(http::refusal_of(agent));
    agent_state::write_selected_agent(*agent);
    return common::Result<void>::success();
  });
}

asio::awaitable<http::Reply> set_local_agent_api_handler(http::Request& request) {
  return put_route<EnabledBody>(request, "local agent API", [](const EnabledBody& body) {
    common::config::mutate_settings_json(
        [&](common::Json& document) { common::config::set_local_agent_api_enabled(document, body.enabled); });
    return common::Result<void>::success();
  });
}

asio::awaitable<http::Reply> set_local_agent_api_agent_handler(http::Request& request) {
  return put_route<LocalAgentApiAgentBody>(request, "local agent API agent", [](const LocalAgentApiAgentBody& body) {
    auto agent = canonical_agent_id(body.agent_id);
    if (!agent) return common::Result<void>(http::refusal_of(agent));
    common::config::mutate_settings_json(
        [&](common::Json& document) { common::config::set_local_agent_api_agent(document, *agent, body.enabled); });
    return common::Result<void>::success();
  });
}

asio::awaitable<http::Reply> set_profile_connection_handler(http::Request& request) {
  return put_route<ProfileConnectionBody>(request, "profile connection", [](const ProfileConnectionBody& body) {
    using Kind = common::profiles::ProfileStoreError::Kind;
    auto agent = canonical_agent_id(body.agent_id);
    if (!agent) return common::Result<void>(http::refusal_of(agent));
    try {
      // An id the store cannot hold is its failure, not the client's refusal.
      if (!common::profiles::schema::is_valid_id(body.profile_id))
        throw common::Error(fmt::format("invalid profile id '{}'", body.profile_id));
      if (!common::profiles::set_profile_connection(body.profile_id, *agent, body.preference))
        return common::Result<void>(
            http::refuse(http::Status::not_found, fmt::format("profile '{}' not found", body.profile_id)));
    } catch (const common::profiles::ProfileStoreError& e) {
      const auto status = e.kind() == Kind::Invalid ? http::Status::bad_request : http::Status::internal_server_error;
      return common::Result<void>(http::refuse(status, e.message(), e.cause()));
    } catch (const common::Error& e) {
      return common::Result<void>(http::refuse(http::Status::internal_server_error, e.message(), e.cause()));
    }
    return common::Result<void>::success();
  });
}

}  // namespace server::launch
