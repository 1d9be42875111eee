#pragma once

// The records the local service sends as JSON: the answers of its routes,
// the rows of its live-state sockets and one request body. Each has one
// writer: compact, members in declaration order, an optional member null when
// it has no value unless the record leaves it out, maps in ascending key
// order. Nested records of other parts are written as their owners write
// them.
//
// The chat socket's frame is in server/api_types/chat_event.hpp.

#include "common/agent_state.hpp"
#include "common/json.hpp"
#include "common/previews/types.hpp"
#include "common/profiles/catalog.hpp"
#include "common/profiles/connections.hpp"
#include "common/profiles/schema.hpp"
#include "common/pty/session.hpp"
#include "common/record.hpp"
#include "common/routing.hpp"
#include "common/tunnels/manager.hpp"
#include "common/tunnels/status.hpp"
#include "common/workspace/threads/store/model.hpp"
#include "hm_records/agents.hpp"
#include "hm_records/launcher.hpp"
#include "hm_records/runtime.hpp"
#include "hm_records/sessions.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace common::workspace::manager {
struct WorkspaceThreadRuntimeEntry;
}

namespace server::api_types {

using common::Json;
using common::workspace::threads::store::model::MultiAgentTurn;
using common::workspace::threads::store::model::ThreadAgent;

// ---- service ----

struct ServiceHealthResponse {
  bool ok = true;
  std::string service;
  std::string version;
};

struct ServiceInfoResponse {
  std::string service;
  std::string version;
  std::uint16_t port = 0;
  std::string mode;
  std::string auth_mode;
  std::string data_dir;
  std::string settings_path;
  std::string web_dist_path;
  bool host_search_available = false;
  bool replace_provider_web_search = false;
};

struct SettingsWriteResponse {
  bool ok = true;
};

// ---- agents ----

using hm_records::agents::AgentInfo;
using hm_records::agents::write_record;
// The catalog's entries for the ids, in their order; unknown ids drop out.
std::vector<AgentInfo> agent_infos_for_ids(std::span<const std::string> ids);

using hm_records::runtime::AgentsConfig;
using hm_records::runtime::write_record;

// The label of a model profile; nothing without an id or when the profile
// cannot be loaded.
std::optional<std::string> agent_profile_label(const std::optional<std::string>& profile_id);

// ---- model profiles ----

struct ProfileLaunchTarget {
  std::string id;
  std::string label;
  std::string api_type;
  std::optional<std::string> bridge_target_api_type;  // null when absent
};

struct ProfileLaunchOption {
  std::string id;
  std::string label;
  std::string provider;
  std::vector<ProfileLaunchTarget> launch_targets;

  // The profile with its launch targets under the merged connection preferences.
  static ProfileLaunchOption from(const common::profiles::schema::ProfileDef& profile,
                                  const common::profiles::connections::MergedConnections& connections);
};

struct ModelProfileLaunchTarget {
  std::string id;
  std::string label;
  std::string api_type;  // "apiType"
};

struct ModelProfileSummary {
  std::string id;
  std::string label;
  std::string provider;
  std::string provider_label;                // "providerLabel"
  std::optional<std::string> provider_icon;  // "providerIcon", null when absent
  common::profiles::schema::AuthMode auth_mode = common::profiles::schema::AuthMode::ApiKey;
  std::vector<std::string> api_types;
  std::vector<ModelProfileLaunchTarget> launch_targets;
  std::map<std::string, std::string> api_type_models;
  std::map<std::string, std::vector<common::profiles::catalog::ModelDef>> api_type_model_options;
  std::map<std::string, std::map<std::string, std::string>> api_type_headers;
};

// ---- launcher ----

using hm_records::launcher::LauncherAgentPreferenceSummary;
using hm_records::launcher::LauncherPreferencesResponse;
using hm_records::launcher::write_record;

struct LaunchPlanEnvVar {
  std::string key;
  std::string value;
};

struct LaunchPlanDisplay {
  std::string title;
};

struct LaunchPlanResponse {
  std::string launch_id;
  std::string agent_id;
  std::optional<std::string> profile_id;  // null when absent
  std::string launch_target;
  std::string command;
  std::vector<std::string> args;
  std::vector<LaunchPlanEnvVar> env;
  std::string cwd;
  std::optional<std::string> resume_session_id;  // null when absent
  bool native_execution = false;
  LaunchPlanDisplay display;
};

// ---- terminal and launch sessions ----

using hm_records::sessions::CreateSessionResponse;
using hm_records::sessions::SessionListItem;

SessionListItem session_list_item_of(const common::pty::session::PtySessionSummary& summary);
CreateSessionResponse create_session_response_of(const common::pty::session::PtySessionCreated& created);

struct TmuxSessionsResponse {
  bool available = false;
  std::vector<std::string> sessions;
};

using hm_records::sessions::LaunchSessionInfo;
using hm_records::sessions::write_record;

struct WorkspaceThreadInitResponse {
  std::string thread_id;
  std::string chat_id;
  std::string agent_id;
  std::optional<std::string> profile_id;  // null when absent
  std::optional<std::string> session_id;  // null when absent
  std::string workspace;
};

// The one request body: every member optional (null counts as absent),
// unknown members skipped; also a JSON array of exactly the five, in order.
struct WorkspaceThreadInitRequest {
  std::optional<std::string> thread_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> profile_id;
  std::optional<std::string> session_id;
  std::optional<std::string> workspace_path;
};

// ---- workspaces, files, previews ----

struct WorkspaceItem {
  std::string path;
  bool is_default = false;
  bool is_builtin = false;
};

struct WorkspacesResponse {
  std::vector<WorkspaceItem> workspaces;
  std::string default_workspace;
};

struct CreateWorkspaceResponse {
  WorkspaceItem workspace;
  std::vector<WorkspaceItem> workspaces;
  std::string default_workspace;
};

struct ChatUploadResponse {
  std::string id;
  std::string name;
  std::string mime_type;
  std::uint64_t size = 0;
  std::string uri;
};

struct PreviewsResponse {
  std::vector<common::previews::types::PreviewSnapshot> previews;
  std::optional<std::string> tunnel_url;  // null when absent
};

// ---- live-state rows ----

using hm_records::runtime::ChannelRuntime;
using hm_records::runtime::ChannelStatus;
using hm_records::runtime::TunnelRuntime;

TunnelRuntime tunnel_runtime_of(const common::tunnels::manager::TunnelInfo& tunnel);

using hm_records::runtime::AgentAttachedRoute;
using hm_records::runtime::AgentRuntime;

// The route's channel kind and chat id; its instance, topic and actor drop out.
AgentAttachedRoute attached_route_of(const common::routing::RouteKey& route);
// Reads the profile's file for its label: not for an io thread.
AgentRuntime agent_runtime_of(const common::workspace::manager::WorkspaceThreadRuntimeEntry& entry);

Json write_record(const ServiceHealthResponse& in);
Json write_record(const ServiceInfoResponse& in);
Json write_record(const SettingsWriteResponse& in);
Json write_record(const ProfileLaunchTarget& in);
Json write_record(const ProfileLaunchOption& in);
Json write_record(const ModelProfileLaunchTarget& in);
Json write_record(const ModelProfileSummary& in);
Json write_record(const LaunchPlanEnvVar& in);
Json write_record(const LaunchPlanDisplay& in);
Json write_record(const LaunchPlanResponse& in);
Json write_record(const TmuxSessionsResponse& in);
Json write_record(const WorkspaceThreadInitResponse& in);
Json write_record(const WorkspaceItem& in);
Json write_record(const WorkspacesResponse& in);
// The compact text of write_record(in), written without the document: the
// list is as long as the user made it.
std::string write_text(const WorkspacesResponse& in);
Json write_record(const CreateWorkspaceResponse& in);
Json write_record(const ChatUploadResponse& in);
Json write_record(const PreviewsResponse& in);

void read_record(const common::record::Value& v, WorkspaceThreadInitRequest& out);

}  // namespace server::api_types
