/*
 * Turns what a preview call says about its caller into a checked parent thread id. The request's
 * fields first yield a thread, an agent session or nothing; the matching runtime is then looked up
 * or attached, and it is accepted only when its directory equals the preview's normalized one.
 * Failures travel back as Result values with a message, while a request without an identity is a
 * success that holds no thread.
 */
#include "server/mcp/preview_conversation.hpp"

#include "common/resources/agents.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/web_server/app_state.hpp"

#include <algorithm>
#include <cctype>

namespace server::mcp::preview_conversation {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Error;
using common::Failure;
using common::Result;
using common::workspace::threads::runtime::ThreadRuntime;

namespace {

bool is_codex(std::string_view agent) {
  constexpr std::string_view kCodex = "codex";
  return std::equal(agent.begin(), agent.end(), kCodex.begin(), kCodex.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> parent_runtime(const web_server::AppState& state,
                                                                       const ParentIdentity& identity, fs::path cwd) {
  if (const auto* thread = std::get_if<ParentThread>(&identity)) {
    // The lookup keeps a reference to the id until it ends.
    const WorkspaceThreadId id = WorkspaceThreadId::from(thread->thread_id);
    auto op = state.threads->runtime_for_thread(id);
    auto runtime = co_await std::move(op);
    co_return runtime;
  }
  const auto& session = std::get<ParentSession>(identity);
  const auto agent_id = common::resources::resolve_agent_id(session.agent);
  // The resolver's error is kept as the nested cause, so the message itself can show the agent as
  // the request spelled it.
  if (!agent_id)
    co_return common::failure(Error("invalid Preview parent agent '" + session.agent + "'",
                                    std::make_exception_ptr(Error(agent_id.error()))));
  auto op =
      state.threads->attach_external_session_to_web_thread(*agent_id, session.session_id, std::move(cwd), std::nullopt);
  auto runtime = co_await std::move(op);
  co_return runtime;
}

}  // namespace

ParentIdentity PreviewParentRequest::identity() const {
  if (thread_id) return ParentThread{*thread_id};
  std::optional<std::string> agent = agent_kind;
  // A metadata id alone implies Codex, but a session_id without an agent identifies nobody.
  if (!agent && codex_session_id) agent = "codex";
  if (!agent) return std::monostate{};
  // For Codex the metadata id beats the passed one: agent "Codex", session_id "a" and
  // codex_session_id "b" give {"Codex", "b"}; another agent with the same ids gets "a".
  const std::optional<std::string>& session = is_codex(*agent) && codex_session_id ? codex_session_id : session_id;
  if (!session) return std::monostate{};
  return ParentSession{*agent, *session};
}

asio::awaitable<Result<std::optional<WorkspaceThreadId>>> resolve_preview_parent_thread(
    const web_server::AppState& state, const PreviewParentRequest& request, fs::path cwd) {
  const ParentIdentity identity = request.identity();
  // Comes before the manager check, so a call that names no parent succeeds even when no manager
  // is running.
  if (std::holds_alternative<std::monostate>(identity)) co_return std::optional<WorkspaceThreadId>();
  if (!state.threads) co_return common::failure(Error("no thread manager is running"));
  // The path is copied, not moved, because the comparison below still needs it.
  auto op = parent_runtime(state, identity, cwd);
  auto runtime = co_await std::move(op);
  if (!runtime) co_return Failure(runtime.error());
  const auto parent = (*runtime)->state();
  const fs::path preview_cwd = common::workspace::manager::normalize_workspace_cwd(cwd);
  if (parent.cwd != preview_cwd)
    co_return common::failure(Error("parent task workspace " + parent.cwd.string() +
                                    " does not match Preview workspace " + preview_cwd.string()));
  co_return std::optional<WorkspaceThreadId>(parent.thread_id);
}

}  // namespace server::mcp::preview_conversation
