#include "server/launch/thread_init.hpp"

#include "common/blocking.hpp"
#include "common/config/store.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/http/json_body.hpp"
#include "server/resources/reply.hpp"

#include <exception>
#include <filesystem>

namespace server::launch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace manager = common::workspace::manager;
using api_types::WorkspaceThreadInitResponse;
using InitOr = common::Result<WorkspaceThreadInitResponse>;

namespace {

common::Failure bad_request(std::string message, std::exception_ptr cause = nullptr) {
  return http::refuse(http::Status::bad_request, std::move(message), std::move(cause));
}

InitOr from_runtime(const common::Result<std::shared_ptr<manager::ThreadRuntime>>& runtime) {
  if (!runtime) return bad_request(runtime.error().message(), runtime.error().cause());
  return web_thread_response(**runtime);
}

}  // namespace

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out(common::unicode::trim(*text));
  if (out.empty()) return std::nullopt;
  return out;
}

WorkspaceThreadInitResponse web_thread_response(const manager::ThreadRuntime& runtime) {
  const auto state = runtime.state();
  WorkspaceThreadInitResponse out;
  out.thread_id = state.thread_id.text();
  out.chat_id = manager::web_chat_id_for_thread(state.thread_id);
  out.agent_id = state.host_binding.agent_id;
  out.profile_id = state.host_binding.profile_id;
  out.session_id = state.session_id;
  out.workspace = resources::path_text(state.cwd);
  return out;
}

asio::awaitable<InitOr> init_workspace_thread(web_server::SharedAppState state,
                                              api_types::WorkspaceThreadInitRequest request) {
  const auto& threads = state->threads;
  if (auto thread_id = trimmed(request.thread_id)) {
    const auto id = manager::WorkspaceThreadId::from(*thread_id);
    auto attaching = threads->attach_web_route_to_thread(id);
    auto runtime = co_await std::move(attaching);
    co_return from_runtime(runtime);
  }

  auto agent = common::resources::resolve_agent_id(request.agent_id.value_or(""));
  if (!agent) co_return bad_request(agent.error());
  auto resolve = [path = request.workspace_path] {
    if (path) return manager::normalize_workspace_cwd(*path);
    return manager::normalize_workspace_cwd(common::config::ensure_loaded()->resolve_workspace());
  };
  auto resolving = common::blocking::run(resolve);
  fs::path workspace;
  try {
    workspace = co_await std::move(resolving);
  } catch (const std::exception& e) {
    co_return bad_request(e.what());
  }

  if (auto session_id = trimmed(request.session_id)) {
    auto attaching =
        threads->attach_external_session_to_web_thread(*agent, *session_id, std::move(workspace), request.profile_id);
    auto runtime = co_await std::move(attaching);
    co_return from_runtime(runtime);
  }

  auto profile = manager::normalize_optional_launch_profile_id(request.profile_id);
  if (!profile) {
    auto lookup = [id = *agent] { return manager::launch_setting_profile_for_agent(id); };
    auto defaulting = common::blocking::run(lookup);
    try {
      profile = co_await std::move(defaulting);
    } catch (const std::exception& e) {
      co_return bad_request(e.what());
    }
  }
  auto registering = threads->ensure_workspace_for_cwd(std::move(workspace));
  auto registered = co_await std::move(registering);
  if (!registered) co_return bad_request(registered.error().message(), registered.error().cause());
  auto record =
      threads->new_thread_record_with_host(registered->id, std::nullopt, manager::HostBinding{*agent, profile});
  WorkspaceThreadInitResponse out;
  out.thread_id = record.id.text();
  out.chat_id = manager::web_chat_id_for_thread(record.id);
  out.agent_id = *agent;
  out.profile_id = profile;
  out.workspace = resources::path_text(registered->cwd);
  auto route = manager::web_route_for_thread(record.id);
  auto drafting = threads->put_pending_thread(std::move(route), std::move(record));
  co_await std::move(drafting);
  co_return out;
}

asio::awaitable<http::Reply> init_workspace_thread_handler(web_server::SharedAppState state, http::Request& request) {
  auto body = http::json_body::record_body<api_types::WorkspaceThreadInitRequest>(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  auto initializing =
      init_workspace_thread(std::move(state), std::get<api_types::WorkspaceThreadInitRequest>(std::move(body)));
  InitOr answer = co_await std::move(initializing);
  if (!answer) co_return http::response_of(answer.error());
  co_return http::json(http::Status::ok, api_types::write_record(*answer));
}

}  // namespace server::launch
