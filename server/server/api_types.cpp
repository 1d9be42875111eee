/*
 * Turns the service's live state and answers into JSON for its clients. Builders such as
 * agent_runtime_of copy state into plain row structs, while the write_record overloads turn
 * structs into Json documents, calling one another for nested records through the small helpers at
 * the top. Members come out in the order of the assignments, so moving a line changes the text
 * that is sent. WorkspacesResponse also has a direct text writer, which has to stay in step with
 * the document writers for the same records. One request body goes the other way, through
 * read_record.
 */
#include "server/api_types.hpp"

#include "common/profiles.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "common/workspace/manager/manager.hpp"

namespace server::api_types {

namespace {

// Only a missing value becomes null; an empty string that is present stays "".
Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Starting from Json::array() matters for an empty list: a default Json would be written as null,
// not as [].
Json strings(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// The element type picks the write_record overload, so a new record type needs only its own
// overload to be usable in a list. An empty list is written as [].
template <class T>
Json records(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(write_record(item));
  return out;
}

// The std::map is walked in ascending key order, which makes the members' order stable from one
// answer to the next. An empty map gives {}.
Json string_map(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

}  // namespace

// The result can be shorter than `ids`, so its positions must not be matched with theirs. Repeated
// ids are kept: a known id given twice gives two equal rows.
std::vector<AgentInfo> agent_infos_for_ids(std::span<const std::string> ids) {
  std::vector<AgentInfo> out;
  for (const auto& id : ids) {
    const auto* entry = common::resources::agent_by_id(id);
    if (!entry) continue;
    out.push_back(AgentInfo{id, entry->display_name, entry->description, entry->requires_profile});
  }
  return out;
}

// A failed load is caught here so that one bad profile costs a runtime row its label and not the
// whole row. The caller can't tell a missing id, a missing profile and a load error apart.
std::optional<std::string> agent_profile_label(const std::optional<std::string>& profile_id) {
  if (!profile_id) return std::nullopt;
  try {
    auto profile = common::profiles::load_profile(*profile_id);
    if (!profile) return std::nullopt;
    return profile->label;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ProfileLaunchOption ProfileLaunchOption::from(const common::profiles::schema::ProfileDef& profile,
                                              const common::profiles::connections::MergedConnections& connections) {
  ProfileLaunchOption out{profile.id, profile.label, profile.provider, {}};
  for (const auto& target :
       common::profiles::connections::launch_targets_for_profile_with_connections(profile, connections))
    out.launch_targets.push_back({target.id, target.label, target.api_type, target.bridge_target_api_type});
  return out;
}

TunnelRuntime tunnel_runtime_of(const common::tunnels::manager::TunnelInfo& tunnel) {
  return TunnelRuntime{std::string(tunnel.provider.name()), tunnel.url, {tunnel.status}, tunnel.uptime_secs};
}

AgentAttachedRoute attached_route_of(const common::routing::RouteKey& route) {
  return AgentAttachedRoute{route.channel_kind, route.chat_id};
}

// An entry without a route still needs a channel and a chat id, so it gets "workspace" and its own
// thread id: thread "t1" without a route becomes channel_kind "workspace", chat_id "t1". The order
// counts twice: thread_id is set before chat_id falls back on it, and profile before its label is
// looked up.
AgentRuntime agent_runtime_of(const common::workspace::manager::WorkspaceThreadRuntimeEntry& entry) {
  const auto& state = entry.state;
  AgentRuntime row;
  row.thread_id = state.thread_id.text();
  row.channel_kind = entry.route ? entry.route->channel_kind : "workspace";
  row.chat_id = entry.route ? entry.route->chat_id : row.thread_id;
  for (const auto& route : entry.attached_routes) row.attached_routes.push_back(attached_route_of(route));
  row.cli_kind = state.host_binding.agent_id;
  row.profile = state.host_binding.profile_id;
  row.profile_label = agent_profile_label(row.profile);
  row.session_id = state.session_id;
  // A directory name may hold bytes that are not valid UTF-8, which a JSON string can't carry; the
  // lossy conversion gives the row text that can be written.
  row.workspace = common::unicode::from_utf8_lossy(state.cwd.native());
  row.busy = state.running;
  row.failed = state.last_error;
  // The identity the agent gave in its initialize answer, when it gave one.
  const Json* info = nullptr;
  // `info` points into the entry's own answer and is used only within this call. An "agentInfo"
  // that is not an object counts as absent, which leaves the name, title and version without
  // values.
  if (state.initialize_response && state.initialize_response->is_object()) {
    auto found = state.initialize_response->find("agentInfo");
    if (found != state.initialize_response->end() && found->is_object()) info = &*found;
  }
  // The type is checked before the read because get<std::string>() throws on any other type. A
  // "version" of "2" is taken, while the number 2 gives no value.
  auto text_of = [info](const char* key) -> std::optional<std::string> {
    if (!info) return std::nullopt;
    auto found = info->find(key);
    if (found == info->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  row.agent_name = text_of("name");
  row.agent_title = text_of("title");
  row.agent_version = text_of("version");
  for (const auto& turn : state.multi_agent_turns) row.multi_agent_turns.push_back(common::record::write(turn));
  for (const auto& agent : state.agents) row.subagents.push_back(common::record::write(agent));
  return row;
}

// The members are filled by position, so the values must follow SessionListItem's declaration
// order; two swapped neighbours of the same type would still compile.
SessionListItem session_list_item_of(const common::pty::session::PtySessionSummary& s) {
  return SessionListItem{s.session_id, s.tool,          s.status.record(), s.created_at,  s.project_path,
                         s.profile_id, s.profile_label, s.launch_target,   s.tmux_session};
}

// Also filled by position. Unlike the list row, this answer carries no status and no tmux session.
CreateSessionResponse create_session_response_of(const common::pty::session::PtySessionCreated& c) {
  return CreateSessionResponse{c.session_id, c.tool,          c.created_at,   c.project_path,
                               c.profile_id, c.profile_label, c.launch_target};
}

Json write_record(const ServiceHealthResponse& in) {
  Json out = Json::object();
  out["ok"] = in.ok;
  out["service"] = in.service;
  out["version"] = in.version;
  return out;
}

Json write_record(const ServiceInfoResponse& in) {
  Json out = Json::object();
  out["service"] = in.service;
  out["version"] = in.version;
  out["port"] = in.port;
  out["mode"] = in.mode;
  out["auth_mode"] = in.auth_mode;
  out["data_dir"] = in.data_dir;
  out["settings_path"] = in.settings_path;
  out["web_dist_path"] = in.web_dist_path;
  out["host_search_available"] = in.host_search_available;
  out["replace_provider_web_search"] = in.replace_provider_web_search;
  return out;
}

Json write_record(const SettingsWriteResponse& in) {
  Json out = Json::object();
  out["ok"] = in.ok;
  return out;
}

Json write_record(const ProfileLaunchTarget& in) {
  Json out = Json::object();
  out["id"] = in.id;
  out["label"] = in.label;
  out["api_type"] = in.api_type;
  out["bridge_target_api_type"] = nullable(in.bridge_target_api_type);
  return out;
}

Json write_record(const ProfileLaunchOption& in) {
  Json out = Json::object();
  out["id"] = in.id;
  out["label"] = in.label;
  out["provider"] = in.provider;
  out["launch_targets"] = records(in.launch_targets);
  return out;
}

// The key is "apiType" here but "api_type" in ProfileLaunchTarget: the two records have different
// spellings on the wire and can't share a writer.
Json write_record(const ModelProfileLaunchTarget& in) {
  Json out = Json::object();
  out["id"] = in.id;
  out["label"] = in.label;
  out["apiType"] = in.api_type;
  return out;
}

Json write_record(const ModelProfileSummary& in) {
  Json out = Json::object();
  out["id"] = in.id;
  out["label"] = in.label;
  out["provider"] = in.provider;
  out["providerLabel"] = in.provider_label;
  out["providerIcon"] = nullable(in.provider_icon);
  out["authMode"] = common::record::write(in.auth_mode);
  out["apiTypes"] = strings(in.api_types);
  out["launchTargets"] = records(in.launch_targets);
  out["apiTypeModels"] = string_map(in.api_type_models);
  // Built by hand because the values are lists of catalog models, whose own writer decides their
  // keys. A kind with no models keeps its member, with [] as the value.
  Json options = Json::object();
  for (const auto& [kind, models] : in.api_type_model_options) {
    Json list = Json::array();
    for (const auto& model : models) list.push_back(common::profiles::catalog::write_record(model));
    options[kind] = std::move(list);
  }
  out["apiTypeModelOptions"] = std::move(options);
  // Two levels of objects: the outer keys are the API kinds, the inner ones the header names, as
  // in {"kind":{"name":"value"}}.
  Json headers = Json::object();
  for (const auto& [kind, map] : in.api_type_headers) headers[kind] = string_map(map);
  out["apiTypeHeaders"] = std::move(headers);
  return out;
}

Json write_record(const LaunchPlanEnvVar& in) {
  Json out = Json::object();
  out["key"] = in.key;
  out["value"] = in.value;
  return out;
}

Json write_record(const LaunchPlanDisplay& in) {
  Json out = Json::object();
  out["title"] = in.title;
  return out;
}

Json write_record(const LaunchPlanResponse& in) {
  Json out = Json::object();
  out["launchId"] = in.launch_id;
  out["agentId"] = in.agent_id;
  out["profileId"] = nullable(in.profile_id);
  out["launchTarget"] = in.launch_target;
  out["command"] = in.command;
  out["args"] = strings(in.args);
  // The variables are sent as a list of key and value objects, not as one object, so their order
  // and any repeated key survive.
  out["env"] = records(in.env);
  out["cwd"] = in.cwd;
  out["resumeSessionId"] = nullable(in.resume_session_id);
  out["nativeExecution"] = in.native_execution;
  out["display"] = write_record(in.display);
  return out;
}

Json write_record(const TmuxSessionsResponse& in) {
  Json out = Json::object();
  out["available"] = in.available;
  out["sessions"] = strings(in.sessions);
  return out;
}

Json write_record(const WorkspaceThreadInitResponse& in) {
  Json out = Json::object();
  out["thread_id"] = in.thread_id;
  out["chat_id"] = in.chat_id;
  out["agent_id"] = in.agent_id;
  out["profile_id"] = nullable(in.profile_id);
  out["session_id"] = nullable(in.session_id);
  out["workspace"] = in.workspace;
  return out;
}

// write_text spells out these same keys by hand; a member added, renamed or moved here must change
// there too.
Json write_record(const WorkspaceItem& in) {
  Json out = Json::object();
  out["path"] = in.path;
  out["is_default"] = in.is_default;
  out["is_builtin"] = in.is_builtin;
  return out;
}

Json write_record(const WorkspacesResponse& in) {
  Json out = Json::object();
  out["workspaces"] = records(in.workspaces);
  out["default_workspace"] = in.default_workspace;
  return out;
}

namespace {

// `text` as a JSON string, appended exactly as common::json::compact writes it.
void append_json_string(std::string& out, std::string_view text) {
  // Control characters, bytes past ASCII and invalid UTF-8 are left to the
  // dump itself, so that their escapes and replacements stay its own.
  std::size_t escaped = 0;
  // This pass only counts and appends nothing, so handing the whole text to the dump partway
  // through leaves no half-written string in `out`.
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80) {
      out += common::json::compact(Json(text));
      return;
    }
    escaped += c == '"' || c == '\\';
  }
  out.push_back('"');
  // The usual path has nothing to escape and is appended in one piece. Otherwise a backslash goes
  // before each quote and backslash: the three characters a"b count one escape and come out as
  // "a\"b".
  if (escaped == 0) {
    out.append(text);
  } else {
    for (char c : text) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

// The text must equal the compact form of write_record for the same value, down to member order.
// The reserved size is only a hint and longer text simply grows the string. An item's keys, quotes
// and comma take at most 50 bytes, so 112 leaves about 62 for its path; the fixed outer parts take
// 40 of the 64.
std::string write_text(const WorkspacesResponse& in) {
  std::string out;
  // A registered path and its record's keys are mostly a hundred bytes.
  out.reserve(64 + in.default_workspace.size() + in.workspaces.size() * 112);
  out += R"({"workspaces":[)";
  for (const WorkspaceItem& item : in.workspaces) {
    // Only the first element has the address of data(), so the comma goes before the second item
    // and later ones. This needs `item` to be a reference: a copy would have an address of its
    // own. With an empty list the loop doesn't run and the result is "workspaces":[].
    if (&item != in.workspaces.data()) out.push_back(',');
    out += R"({"path":)";
    append_json_string(out, item.path);
    out += item.is_default ? R"(,"is_default":true)" : R"(,"is_default":false)";
    out += item.is_builtin ? R"(,"is_builtin":true})" : R"(,"is_builtin":false})";
  }
  out += R"(],"default_workspace":)";
  append_json_string(out, in.default_workspace);
  out.push_back('}');
  return out;
}

Json write_record(const CreateWorkspaceResponse& in) {
  Json out = Json::object();
  out["workspace"] = write_record(in.workspace);
  out["workspaces"] = records(in.workspaces);
  out["default_workspace"] = in.default_workspace;
  return out;
}

Json write_record(const ChatUploadResponse& in) {
  Json out = Json::object();
  out["id"] = in.id;
  out["name"] = in.name;
  out["mime_type"] = in.mime_type;
  out["size"] = in.size;
  out["uri"] = in.uri;
  return out;
}

Json write_record(const PreviewsResponse& in) {
  Json out = Json::object();
  Json previews = Json::array();
  for (const auto& preview : in.previews) previews.push_back(common::previews::types::to_json(preview));
  out["previews"] = std::move(previews);
  out["tunnel_url"] = nullable(in.tunnel_url);
  return out;
}

// The members are registered first and filled by the final read, so a new one has to be added
// before that call. Their order is part of the format, since the array form of the request is
// matched by position.
void read_record(const common::record::Value& v, WorkspaceThreadInitRequest& out) {
  common::record::Fields fields("WorkspaceThreadInitRequest");
  fields.opt_by_name("thread_id", out.thread_id);
  fields.opt_by_name("agent_id", out.agent_id);
  fields.opt_by_name("profile_id", out.profile_id);
  fields.opt_by_name("session_id", out.session_id);
  fields.opt_by_name("workspace_path", out.workspace_path);
  fields.read(v);
}

}  // namespace server::api_types
