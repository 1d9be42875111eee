#include "server/launch/launch_sessions.hpp"

#include "common/blocking.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/config/store.hpp"
#include "common/launch_sessions/archive.hpp"
#include "common/profiles.hpp"
#include "common/profiles/catalog.hpp"
#include "common/resources/agents.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/http/json_body.hpp"
#include "server/http/query.hpp"
#include "server/resources/reply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <map>
#include <set>

namespace server::launch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using api_types::LaunchSessionInfo;
using common::workspace::manager::LaunchSession;
using Rows = std::vector<LaunchSessionInfo>;
using RowsOr = common::Result<Rows>;

namespace {

common::Failure query_error(const std::string& reason) { return common::failure(http::query::unreadable(reason)); }

common::Failure server_error(std::string message, std::exception_ptr cause = nullptr) {
  return http::refuse(http::Status::internal_server_error, std::move(message), std::move(cause));
}

// A path as given, in normal form; absent: the configured default workspace.
fs::path workspace_for(const std::optional<std::string>& path) {
  if (path) return common::workspace::manager::normalize_workspace_cwd(*path);
  return common::workspace::manager::normalize_workspace_cwd(common::config::ensure_loaded()->resolve_workspace());
}

// The agents and directories a listing covers, each once in its first place.
struct Scope {
  std::vector<std::string> agents;
  std::vector<fs::path> workspaces;
};

common::Result<Scope> resolve_scope(const std::vector<std::string>& agent_ids,
                                    const std::optional<std::vector<std::string>>& workspace_paths) {
  Scope scope;
  for (const auto& text : agent_ids) {
    auto agent = common::resources::resolve_agent_id(text);
    if (!agent) return http::refuse(http::Status::bad_request, agent.error());
    if (std::ranges::find(scope.agents, *agent) == scope.agents.end()) scope.agents.push_back(std::move(*agent));
  }
  auto add = [&](fs::path path) {
    if (std::ranges::find(scope.workspaces, path) == scope.workspaces.end())
      scope.workspaces.push_back(std::move(path));
  };
  if (workspace_paths)
    for (const auto& path : *workspace_paths) add(workspace_for(path));
  // Without a workspace every agent lists the default one, which is one
  // place for all of them, and none without agents.
  if (scope.workspaces.empty())
    for (std::size_t i = 0; i < scope.agents.size(); ++i) add(workspace_for(std::nullopt));
  return scope;
}

asio::awaitable<common::Result<Scope>> resolve_scope_on_pool(std::vector<std::string> agent_ids,
                                                             std::optional<std::vector<std::string>> workspace_paths) {
  auto work = [agents = std::move(agent_ids), paths = std::move(workspace_paths)] {
    return resolve_scope(agents, paths);
  };
  try {
    auto running = common::blocking::run(std::move(work));
    auto resolved = co_await std::move(running);
    co_return resolved;
  } catch (const std::exception& e) {
    co_return server_error(e.what());
  }
}

// Never fails and never waits on a registry that is gone: a session no one
// can vouch for is not active.
asio::awaitable<bool> session_active(const web_server::SharedAppState& state, std::string agent_id,
                                     std::string session_id) {
  if (!state->web_channels) co_return false;
  try {
    auto asking = state->web_channels->session_is_active(std::move(agent_id), std::move(session_id));
    const bool active = co_await std::move(asking);
    co_return active;
  } catch (const std::exception&) {
    co_return false;
  }
}

// What a row shows of a stored profile.
struct ProfileFacts {
  std::string label;
  std::string provider;
  std::string provider_label;
};

std::map<std::string, std::optional<ProfileFacts>> load_profile_facts(const std::set<std::string>& ids) {
  std::map<std::string, std::optional<ProfileFacts>> out;
  for (const auto& id : ids) {
    std::optional<ProfileFacts> facts;
    try {
      if (auto profile = common::profiles::load_profile(id)) {
        const auto* provider = common::profiles::catalog::get(profile->provider);
        facts = ProfileFacts{profile->label, profile->provider, provider ? provider->label : profile->provider};
      }
    } catch (const std::exception&) {
      facts.reset();
    }
    out.emplace(id, std::move(facts));
  }
  return out;
}

asio::awaitable<RowsOr> list_pairs(web_server::SharedAppState state, Scope scope, std::size_t limit,
                                   bool include_archived) {
  std::vector<ListedSession> listed;
  for (const auto& agent : scope.agents) {
    for (const auto& workspace : scope.workspaces) {
      auto listing = state->threads->list_resumable_agent_sessions(agent, workspace, limit, include_archived);
      auto sessions = co_await std::move(listing);
      if (!sessions) co_return server_error(sessions.error().message(), sessions.error().cause());
      const std::string text = resources::path_text(workspace);
      for (auto& session : *sessions) listed.push_back({agent, text, std::move(session)});
    }
  }
  auto building = launch_session_infos(state, std::move(listed));
  auto result = co_await std::move(building);
  co_return result;
}

http::Response rows_answer(const Rows& rows) {
  common::Json out = common::Json::array();
  for (const auto& row : rows) out.push_back(api_types::write_record(row));
  return http::json(http::Status::ok, out);
}

http::Response answer(const RowsOr& rows) {
  if (!rows) return http::response_of(rows.error());
  return rows_answer(*rows);
}

asio::awaitable<http::Reply> set_archived(http::Request& request, bool archived) {
  auto agent_text = resources::path_param(request, "agent_id");
  if (auto* refused = std::get_if<http::Response>(&agent_text)) co_return std::move(*refused);
  auto session_id = resources::path_param(request, "session_id");
  if (auto* refused = std::get_if<http::Response>(&session_id)) co_return std::move(*refused);
  auto body = http::json_body::record_body<LaunchSessionArchiveBody>(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  auto work = [agent_text = std::get<std::string>(std::move(agent_text)),
               session_id = std::get<std::string>(std::move(session_id)),
               workspace_path = std::get<LaunchSessionArchiveBody>(body).workspace_path, archived]() -> http::Response {
    auto agent = common::resources::resolve_agent_id(agent_text);
    if (!agent) return http::text(http::Status::bad_request, agent.error());
    const fs::path workspace = workspace_for(workspace_path);
    auto changed = archived ? common::launch_sessions::archive_session(*agent, workspace, session_id)
                            : common::launch_sessions::unarchive_session(*agent, workspace, session_id);
    if (!changed) return http::text(http::Status::internal_server_error, changed.error().message());
    return http::empty(http::Status::no_content);
  };
  try {
    auto running = common::blocking::run(std::move(work));
    http::Response response = co_await std::move(running);
    co_return response;
  } catch (const std::exception& e) {
    co_return http::text(http::Status::internal_server_error, e.what());
  }
}

}  // namespace

common::Result<LaunchSessionsQuery> read_launch_sessions_query(const std::optional<std::string>& query) {
  auto values = http::query::read(query, {"workspace_path", "include_archived", "limit"});
  if (!values) return common::failure(values.error());
  LaunchSessionsQuery out;
  if (auto found = values->find("workspace_path"); found != values->end()) out.workspace_path = found->second;
  if (auto found = values->find("include_archived"); found != values->end()) {
    const std::string& value = found->second;
    if (value != "true" && value != "false")
      return query_error("invalid value `" + value + "` for `include_archived`, expected `true` or `false`");
    out.include_archived = value == "true";
  }
  if (auto found = values->find("limit"); found != values->end()) {
    const std::string& value = found->second;
    std::uint64_t limit = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size())
      return query_error("invalid value `" + value + "` for `limit`, expected a non-negative integer");
    out.limit = limit;
  }
  return out;
}

void read_record(const common::record::Value& v, LaunchSessionsBatchBody& out) {
  common::record::Fields("LaunchSessionsBatchBody")
      .req("agent_ids", out.agent_ids)
      .req("workspace_paths", out.workspace_paths)
      .opt_by_name("include_archived", out.include_archived)
      .opt_by_name("limit", out.limit)
      .read(v);
}

void read_record(const common::record::Value& v, LaunchSessionArchiveBody& out) {
  common::record::Fields("LaunchSessionArchiveBody").opt_by_name("workspace_path", out.workspace_path).read(v);
}

std::size_t effective_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultSessionLimit;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, kMaxSessionLimit));
}

asio::awaitable<RowsOr> launch_session_infos(web_server::SharedAppState state, std::vector<ListedSession> sessions) {
  Rows rows;
  rows.reserve(sessions.size());
  std::set<std::string> profile_ids;
  // The holders of every row, one pass over each workspace's threads.
  using Key = common::workspace::manager::WorkspaceThreadManager::AgentSessionKey;
  std::map<std::string, std::set<Key>> wanted;
  for (const auto& listed : sessions) wanted[listed.workspace].emplace(listed.agent_id, listed.session.session_id);
  std::map<std::string, std::map<Key, common::workspace::manager::WorkspaceThread>> holders;
  for (auto& [workspace, keys] : wanted) {
    auto finding = state->threads->thread_hosts_for_agent_sessions(workspace, std::move(keys));
    auto found = co_await std::move(finding);
    if (!found) co_return server_error(found.error().message(), found.error().cause());
    holders.emplace(workspace, std::move(*found));
  }
  for (auto& listed : sessions) {
    LaunchSession& session = listed.session;
    LaunchSessionInfo row;
    auto asking = session_active(state, listed.agent_id, session.session_id);
    row.active = co_await std::move(asking);
    const auto& held = holders.at(listed.workspace);
    const auto holder = held.find(Key(listed.agent_id, session.session_id));
    if (holder != held.end()) {
      row.thread_id = holder->second.id.text();
      row.host_agent_id = holder->second.host_binding.agent_id;
      row.host_profile_id = holder->second.host_binding.profile_id;
    } else {
      row.host_agent_id = listed.agent_id;
      row.host_profile_id = session.profile_id;
    }
    if (row.host_profile_id) profile_ids.insert(*row.host_profile_id);
    row.agent_id = std::move(listed.agent_id);
    row.short_id = std::string(common::workspace::manager::short_id(session.session_id));
    row.session_id = std::move(session.session_id);
    row.title = session.title.value_or("");
    row.workspace = std::move(listed.workspace);
    row.updated_at = session.updated_at;
    row.archived = session.archived;
    rows.push_back(std::move(row));
  }
  if (profile_ids.empty()) co_return rows;
  // Each stored profile is read once per listing, on the blocking pool.
  std::map<std::string, std::optional<ProfileFacts>> facts;
  try {
    auto load = [ids = std::move(profile_ids)] { return load_profile_facts(ids); };
    auto loading = common::blocking::run(load);
    facts = co_await std::move(loading);
  } catch (const std::exception& e) {
    co_return server_error(e.what());
  }
  for (auto& row : rows) {
    if (!row.host_profile_id) continue;
    const auto& found = facts.at(*row.host_profile_id);
    if (!found) continue;
    row.host_profile_label = found->label;
    row.host_provider = found->provider;
    row.host_provider_label = found->provider_label;
  }
  co_return rows;
}

asio::awaitable<RowsOr> list_launch_sessions_batch(web_server::SharedAppState state, LaunchSessionsBatchBody body) {
  const std::size_t limit = effective_limit(body.limit);
  const bool include_archived = body.include_archived.value_or(false);
  auto resolving = resolve_scope_on_pool(std::move(body.agent_ids), std::move(body.workspace_paths));
  auto scope = co_await std::move(resolving);
  if (!scope) co_return http::refusal_of(scope);
  auto listing = list_pairs(state, std::move(scope).value(), limit, include_archived);
  RowsOr rows = co_await std::move(listing);
  if (rows) std::ranges::stable_sort(*rows, std::greater<>(), &LaunchSessionInfo::updated_at);
  co_return rows;
}

asio::awaitable<http::Reply> list_launch_sessions_handler(web_server::SharedAppState state, http::Request& request) {
  auto agent_text = resources::path_param(request, "agent_id");
  if (auto* refused = std::get_if<http::Response>(&agent_text)) co_return std::move(*refused);
  auto query = read_launch_sessions_query(request.query);
  if (!query) co_return http::text(http::Status::bad_request, query.error().message());
  std::optional<std::vector<std::string>> workspaces;
  // An empty path is the current directory, not the default workspace.
  if (query->workspace_path) workspaces = std::vector<std::string>{*query->workspace_path};
  auto resolving = resolve_scope_on_pool({std::get<std::string>(agent_text)}, std::move(workspaces));
  auto scope = co_await std::move(resolving);
  if (!scope) co_return http::response_of(scope.error());
  auto listing = list_pairs(state, std::move(scope).value(), effective_limit(query->limit),
                            query->include_archived.value_or(false));
  RowsOr rows = co_await std::move(listing);
  co_return answer(rows);
}

asio::awaitable<http::Reply> list_launch_sessions_batch_handler(web_server::SharedAppState state,
                                                                http::Request& request) {
  auto body = http::json_body::record_body<LaunchSessionsBatchBody>(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  auto listing = list_launch_sessions_batch(state, std::get<LaunchSessionsBatchBody>(std::move(body)));
  RowsOr rows = co_await std::move(listing);
  co_return answer(rows);
}

asio::awaitable<http::Reply> archive_launch_session_handler(web_server::SharedAppState, http::Request& request) {
  return set_archived(request, true);
}

asio::awaitable<http::Reply> unarchive_launch_session_handler(web_server::SharedAppState, http::Request& request) {
  return set_archived(request, false);
}

}  // namespace server::launch
