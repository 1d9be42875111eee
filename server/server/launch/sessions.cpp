#include "server/launch/sessions.hpp"

#include "common/blocking.hpp"
#include "common/pty/manager.hpp"
#include "server/http/json_body.hpp"
#include "server/streams/pty_attach.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>

namespace server::launch {

namespace asio = boost::asio;
using common::pty::runtime::PtySize;
using common::pty::runtime::PtyTool;

namespace {

common::Failure bad_request(std::string message) { return http::refuse(http::Status::bad_request, std::move(message)); }

// The terminal's shell changes into the folder first and ends at once when it
// cannot: refused before anything starts, so the answer says why.
bool missing_project(const std::optional<std::string>& project_path) {
  if (!project_path) return false;
  std::error_code ec;
  return !std::filesystem::is_directory(*project_path, ec);
}

common::Failure project_refused(const std::string& project_path) {
  return bad_request(fmt::format("project_path is not a directory: {}", project_path));
}

std::optional<PtySize> size_of(const CreateSessionBody& body) {
  if (!body.rows || !body.cols) return std::nullopt;
  return PtySize{*body.cols, *body.rows};
}

common::Result<api_types::CreateSessionResponse> session_from_plan(common::pty::manager::PtySessionManager& manager,
                                                                   const BuiltPlan& built,
                                                                   const CreateSessionBody& body) {
  const LaunchPlanResponse& plan = built.plan;
  auto tool = PtyTool::from_agent_id(plan.agent_id);
  if (!tool) return bad_request(fmt::format("agent '{}' cannot be launched in a PTY", plan.agent_id));
  common::pty::manager::CommandSessionRequest request;
  request.tool = *tool;
  request.command = plan_command_line(built);
  for (const auto& entry : plan.env) request.extra_env.emplace_back(entry.key, entry.value);
  request.profile_id = plan.profile_id;
  request.profile_label = plan.display.title;
  request.launch_target = plan.launch_target;
  if (missing_project(body.project_path)) return project_refused(*body.project_path);
  request.project_path = body.project_path ? *body.project_path : plan.cwd;
  request.theme = body.theme;
  request.size = size_of(body);
  try {
    return api_types::create_session_response_of(manager.create_command_session(request));
  } catch (const common::Error& e) {
    return http::refuse(http::Status::internal_server_error, e.message(), e.cause());
  }
}

common::Result<api_types::CreateSessionResponse> session_from_plan_body(
    common::pty::manager::PtySessionManager& manager, LaunchPlanBody plan_body, const CreateSessionBody& body) {
  plan_body.terminal = std::string(kWebPtyTerminal);
  auto built = build_launch_plan(plan_body);
  if (!built) return http::refusal_of(built);
  return session_from_plan(manager, *built, body);
}

std::string tool_name(PtyTool tool) { return std::string(tool.json_name()); }

common::Result<api_types::CreateSessionResponse> create_resume_session(common::pty::manager::PtySessionManager& manager,
                                                                       const CreateSessionBody& body) {
  if (body.tmux_session) return bad_request("resume sessions cannot attach tmux");
  LaunchPlanBody plan_body;
  plan_body.session_id = body.resume_session_id;
  if (!body.profile_id && !body.launch_target) {
    if (!body.tool) return bad_request("missing tool for direct resume session");
    if (*body.tool == PtyTool::Generic) return bad_request("resume sessions require a coding-agent tool");
    plan_body.agent_id = tool_name(*body.tool);
  } else if (!body.profile_id || !body.launch_target) {
    return bad_request("profile_id and launch_target must be provided together");
  } else {
    if (body.tool) return bad_request("profile resume sessions cannot also specify tool");
    plan_body.profile_id = body.profile_id;
    plan_body.launch_target = body.launch_target;
  }
  return session_from_plan_body(manager, std::move(plan_body), body);
}

}  // namespace

void read_record(const common::record::Value& v, CreateSessionBody& out) {
  common::record::Fields fields("CreateSessionBody");
  fields.opt_by_name("tool", out.tool);
  fields.opt_by_name("profile_id", out.profile_id);
  fields.opt_by_name("launch_target", out.launch_target);
  fields.opt_by_name("resume_session_id", out.resume_session_id);
  fields.opt_by_name("project_path", out.project_path);
  fields.opt_by_name("tmux_session", out.tmux_session);
  fields.opt_by_name("theme", out.theme);
  fields.opt_by_name("cols", out.cols);
  fields.opt_by_name("rows", out.rows);
  fields.read(v);
}

std::string plan_command_line(const BuiltPlan& built) {
  std::string line = built.command_is_path ? common::pty::runtime::shell_quote(built.plan.command) : built.plan.command;
  for (const auto& arg : built.plan.args) {
    line += ' ';
    line += common::pty::runtime::shell_quote(arg);
  }
  return line;
}

common::Result<api_types::CreateSessionResponse> create_session(common::pty::manager::PtySessionManager& manager,
                                                                const CreateSessionBody& body) {
  if (body.resume_session_id) return create_resume_session(manager, body);
  if (!body.profile_id) {
    if (body.launch_target) return bad_request("profile_id and launch_target must be provided together");
    if (!body.tool) return bad_request("missing tool for direct session");
    if (body.tmux_session && *body.tool != PtyTool::Generic)
      return bad_request("tmux sessions must use the generic tool");
    if (*body.tool == PtyTool::Generic) {
      if (missing_project(body.project_path)) return project_refused(*body.project_path);
      try {
        return api_types::create_session_response_of(
            manager.create_session(PtyTool::Generic, body.project_path, body.tmux_session, body.theme, size_of(body)));
      } catch (const common::Error& e) {
        return http::refuse(http::Status::internal_server_error, e.message(), e.cause());
      }
    }
    LaunchPlanBody plan_body;
    plan_body.agent_id = tool_name(*body.tool);
    return session_from_plan_body(manager, std::move(plan_body), body);
  }
  if (!body.launch_target) return bad_request("profile_id and launch_target must be provided together");
  if (body.tool) return bad_request("profile sessions cannot also specify tool");
  if (body.tmux_session) return bad_request("profile sessions cannot attach tmux");
  LaunchPlanBody plan_body;
  plan_body.profile_id = body.profile_id;
  plan_body.launch_target = body.launch_target;
  return session_from_plan_body(manager, std::move(plan_body), body);
}

asio::awaitable<http::Reply> list_sessions_handler(web_server::SharedAppState state, http::Request&) {
  common::Json rows = common::Json::array();
  for (const auto& summary : state->pty_manager->list_sessions())
    rows.push_back(api_types::write_record(api_types::session_list_item_of(summary)));
  co_return http::json(http::Status::ok, rows);
}

asio::awaitable<http::Reply> create_session_handler(web_server::SharedAppState state, http::Request& request) {
  auto body = http::json_body::record_body<CreateSessionBody>(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  auto work = [manager = state->pty_manager, body = std::get<CreateSessionBody>(body)] {
    return create_session(*manager, body);
  };
  common::Result<api_types::CreateSessionResponse> created = http::refuse(http::Status::internal_server_error, "");
  try {
    created = co_await common::blocking::run(std::move(work));
  } catch (const std::exception& e) {
    co_return http::text(http::Status::internal_server_error, e.what());
  }
  if (!created) co_return http::response_of(created.error());
  co_return http::json(http::Status::ok, api_types::write_record(*created));
}

asio::awaitable<http::Reply> delete_session_handler(web_server::SharedAppState state, http::Request& request) {
  const std::string text(request.param("session_id"));
  auto id = streams::parse_session_id(text);
  if (!id) co_return http::text(http::Status::bad_request, "Invalid session_id");
  if (!state->pty_manager->delete_session(*id))
    co_return http::text(http::Status::not_found, fmt::format("Session {} not found", text));
  co_return http::text(http::Status::ok, fmt::format("Session {} deleted", text));
}

asio::awaitable<http::Reply> list_tmux_sessions_handler(http::Request&) {
  // Both probes wait on the child asynchronously, holding no runtime thread.
  api_types::TmuxSessionsResponse out;
  out.available = co_await common::pty::runtime::tmux_available();
  if (out.available) out.sessions = co_await common::pty::runtime::list_tmux_sessions();
  co_return http::json(http::Status::ok, api_types::write_record(out));
}

}  // namespace server::launch
