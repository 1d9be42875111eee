#include "common/logging.hpp"
#include "common/workspace/manager/manager.hpp"

namespace common::workspace::manager {

namespace asio = boost::asio;
using threads::store::ThreadEvent;

namespace {

std::shared_ptr<spdlog::logger> manager_threads_logger() { return logging::get("common::workspace::manager"); }

// what() is its text alone: callers get the message they always got (an
// agent-protocol error without its data), while the failure it stands for
// stays its cause.
class PlainError : public Error {
 public:
  PlainError(std::string text, std::exception_ptr cause) : Error(text, std::move(cause)), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

Failure detail::plain_error(const Failure& failed) {
  const auto* rpc = dynamic_cast<const threads::runtime::RpcError*>(&failed.error());
  return failure(PlainError(rpc ? rpc->rpc_message() : std::string(failed.error().what()), failed.error_ptr()));
}

WorkspaceThread WorkspaceThreadManager::new_thread_record_with_host(WorkspaceId workspace_id,
                                                                    std::optional<WorkspaceThreadId> parent,
                                                                    HostBinding host) const {
  const auto id = WorkspaceThreadId::random();
  ThreadProjection alone;
  alone.apply(
      ThreadEvent::created_with_preview(id, std::move(workspace_id), std::move(parent), std::nullopt, std::move(host)));
  return *alone.get(id);
}

asio::awaitable<Result<void>> WorkspaceThreadManager::ensure_thread_persisted(const WorkspaceThread& thread) {
  auto known = co_await this->thread(thread.id);
  if (!known) co_return Failure(known.error());
  if (*known) co_return Result<void>::success();
  const auto event = ThreadEvent::created_with_preview(thread.id, thread.workspace_id, thread.parent_thread_id,
                                                       thread.preview_slug, thread.host_binding);
  std::optional<Failure> failed;
  try {
    auto op = log_cache::append<ThreadProjection>(threads_, thread_cache_, event);
    co_await std::move(op);
  } catch (const Error&) {
    failed.emplace(Error("append workspace thread", std::current_exception()));
  }
  if (failed) co_return std::move(*failed);
  notify_change();
  co_return Result<void>::success();
}

// ---- live runtimes ----

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::runtime_for_thread(
    const WorkspaceThreadId& id) {
  if (auto registered = co_await registry_.get(id)) {
    auto retried = co_await retry_recovery(id, registered);
    if (!retried) co_return Failure(retried.error());
    co_return registered;
  }
  auto found = co_await thread(id);
  if (!found) co_return Failure(found.error());
  if (!*found) co_return failure(Error("thread " + id.text() + " not found"));
  auto op = runtime_from_thread(std::move(**found));
  auto runtime = co_await std::move(op);
  co_return runtime;
}

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::runtime_for_thread_id(
    const WorkspaceThreadId& id) {
  auto op = runtime_for_thread(id);
  auto runtime = co_await std::move(op);
  co_return runtime;
}

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::runtime_from_thread(
    WorkspaceThread thread) {
  if (auto registered = co_await registry_.get(thread.id)) {
    auto retried = co_await retry_recovery(thread.id, registered);
    if (!retried) co_return Failure(retried.error());
    co_return registered;
  }
  auto workspaces = co_await shared_workspaces();
  if (!workspaces) co_return Failure(workspaces.error());
  const WorkspaceRecord* workspace = (*workspaces)->get(thread.workspace_id);
  if (!workspace) co_return failure(Error("workspace " + thread.workspace_id.text() + " not found"));
  const WorkspaceThreadId id = thread.id;
  auto built = ThreadRuntime::with_change_tx(tasks_, std::move(thread), workspace->cwd, threads_, changes_, starter_);
  auto offer = registry_.get_or_insert(id, built);
  auto registered = co_await std::move(offer);
  if (registered != built) co_return registered;
  auto recovered = co_await recover_subagents(registered);
  if (!recovered) co_return Failure(recovered.error());
  notify_change();
  co_return registered;
}

asio::awaitable<Result<void>> WorkspaceThreadManager::retry_recovery(const WorkspaceThreadId& id,
                                                                     const std::shared_ptr<ThreadRuntime>& runtime) {
  {
    // Claimed by one caller at a time, so no subagent is marked twice.
    std::lock_guard lock(mutex_);
    if (recovery_due_.erase(id) == 0) co_return Result<void>::success();
  }
  auto recovered = co_await recover_subagents(runtime);
  if (!recovered) co_return recovered;
  notify_change();
  co_return Result<void>::success();
}

asio::awaitable<Result<void>> WorkspaceThreadManager::recover_subagents(const std::shared_ptr<ThreadRuntime>& runtime) {
  const WorkspaceThread thread = runtime->thread_snapshot();
  // A closed thread keeps its subagents as the log has them.
  if (thread.closed) co_return Result<void>::success();
  auto op = runtime->recover_interrupted_subagents();
  auto changed = co_await std::move(op);
  if (!changed) {
    {
      std::lock_guard lock(mutex_);
      recovery_due_.insert(thread.id);
    }
    co_return detail::plain_error(changed.failure());
  }
  if (!changed->empty())
    manager_threads_logger()->info(logging::with_fields("recovered interrupted subagents",
                                                        {logging::display("thread_id", thread.id.text()),
                                                         logging::display("agents", std::to_string(changed->size()))}));
  co_return Result<void>::success();
}

asio::awaitable<Result<void>> WorkspaceThreadManager::initialize_multi_agent_turn(const WorkspaceThreadId& id,
                                                                                  MultiAgentTurn turn,
                                                                                  std::vector<ThreadAgent> agents) {
  auto op = runtime_for_thread_id(id);
  auto runtime = co_await std::move(op);
  if (!runtime) co_return Failure(runtime.error());
  auto initialized = co_await (*runtime)->initialize_multi_agent_turn(std::move(turn), std::move(agents));
  if (!initialized) co_return Failure(initialized.error());
  co_return Result<void>::success();
}

}  // namespace common::workspace::manager
