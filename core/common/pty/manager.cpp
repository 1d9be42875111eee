#include "common/pty/manager.hpp"

#include "common/error.hpp"
#include "common/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>

namespace common::pty::manager {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::PtyRunState;
using session::SessionContext;
using session::SessionMetadata;

namespace {

using Changes = std::shared_ptr<sync::Broadcast<ChangeNotice>>;

// The pumps take references to what the session task holds: g++ 12 destroys
// twice a by-value argument with a destructor inside a co_await expression.
asio::awaitable<void> pump_output(runtime::StreamReceiver<runtime::Chunk>& output, session::CircularBuffer& scrollback,
                                  sync::Broadcast<session::SharedChunk>& broadcast) {
  for (;;) {
    auto chunk = co_await output.recv();
    if (!chunk) co_return;
    // Scrollback first: a viewer subscribes before it dumps, so it misses nothing.
    scrollback.push(*chunk);
    broadcast.send(std::make_shared<const runtime::Chunk>(std::move(*chunk)));
  }
}

asio::awaitable<void> pump_states(runtime::StreamReceiver<PtyRunState>& states, sync::Watch<PtyRunState>& state,
                                  sync::Broadcast<ChangeNotice>& changes) {
  for (;;) {
    auto next = co_await states.recv();
    if (!next) co_return;
    state.set(*next);
    changes.send({});
  }
}

// The session's task: the two pumps, then the clean-up once both have ended
// (the child has exited and its output is drained, or the terminal was
// released).
asio::awaitable<void> run_session(runtime::StreamReceiver<runtime::Chunk> output,
                                  runtime::StreamReceiver<PtyRunState> states,
                                  std::shared_ptr<session::CircularBuffer> scrollback,
                                  std::shared_ptr<sync::Broadcast<session::SharedChunk>> broadcast,
                                  std::shared_ptr<sync::Watch<PtyRunState>> state, SharedRegistry registry,
                                  Changes changes, SessionId id) {
  co_await (pump_output(output, *scrollback, *broadcast) && pump_states(states, *state, *changes));
  // The state's writer goes now, so viewers following it see it closed.
  state.reset();
  if (auto context = registry->remove(id)) {
    context->bridge.release();
    changes->send({});
  }
}

// Ends everything of a session taken out of the registry: its terminal
// session is hung up and the terminal released.
void forget(const std::shared_ptr<SessionContext>& context) {
  try {
    context->bridge.kill();
  } catch (const Error&) {
    // Removed all the same.
  }
  context->bridge.release();
}

}  // namespace

PtySessionManager::PtySessionManager(SharedRegistry registry, asio::any_io_executor executor)
    : registry_(std::move(registry)),
      changes_(std::make_shared<sync::Broadcast<ChangeNotice>>(kChangeCapacity)),
      tasks_(std::make_shared<TaskGroup>(std::move(executor), "pty sessions")) {}

PtySessionManager PtySessionManager::from_registry(SharedRegistry registry, asio::any_io_executor executor) {
  return PtySessionManager(std::move(registry), std::move(executor));
}

PtySessionCreated PtySessionManager::create_session(runtime::PtyTool tool,
                                                    const std::optional<std::string>& project_path,
                                                    const std::optional<std::string>& tmux_session,
                                                    const std::optional<std::string>& theme,
                                                    const std::optional<runtime::PtySize>& size) {
  runtime::PtySpawnRequest request;
  request.tool = tool;
  if (project_path) request.cwd = std::filesystem::path(*project_path);
  request.tmux_session = tmux_session;
  request.theme = theme;
  request.size = size;
  auto spawned = with_context("Failed to spawn PTY", [&] { return runtime::spawn_pty_with_command(request, tasks_); });
  SessionMetadata metadata;
  metadata.project_path = project_path;
  metadata.tmux_session = tmux_session;
  metadata.created_at = common::time::unix_seconds_now();
  metadata.tool = tool;
  return register_session(std::move(spawned), std::move(metadata));
}

PtySessionCreated PtySessionManager::create_command_session(const CommandSessionRequest& r) {
  runtime::PtySpawnRequest request;
  request.tool = r.tool;
  if (r.project_path) request.cwd = std::filesystem::path(*r.project_path);
  request.theme = r.theme;
  request.size = r.size;
  request.command = r.command;
  request.extra_env = r.extra_env;
  auto spawned =
      with_context("Failed to spawn command PTY", [&] { return runtime::spawn_pty_with_command(request, tasks_); });
  SessionMetadata metadata;
  metadata.project_path = r.project_path;
  metadata.profile_id = r.profile_id;
  metadata.profile_label = r.profile_label;
  metadata.launch_target = r.launch_target;
  metadata.created_at = common::time::unix_seconds_now();
  metadata.tool = r.tool;
  return register_session(std::move(spawned), std::move(metadata));
}

PtySessionCreated PtySessionManager::register_session(runtime::SpawnedPty spawned, SessionMetadata metadata) {
  const SessionId id = SessionId::random();
  auto scrollback = std::make_shared<session::CircularBuffer>();
  auto broadcast = std::make_shared<sync::Broadcast<session::SharedChunk>>(session::kOutputBroadcastCapacity);
  auto state = std::make_shared<sync::Watch<PtyRunState>>(PtyRunState::running(metadata.tool));

  PtySessionCreated created{id.text(),           metadata.tool,          metadata.created_at,   metadata.project_path,
                            metadata.profile_id, metadata.profile_label, metadata.launch_target};

  auto context = std::make_shared<SessionContext>(SessionContext{
      std::move(spawned.bridge), std::move(metadata), state->subscribe(), scrollback, broadcast, tasks_.get()});
  registry_->insert(id, context);
  changes_->send({});

  if (!tasks_->spawn(asio::make_strand(tasks_->executor()),
                     run_session(std::move(spawned.output), std::move(spawned.states), std::move(scrollback),
                                 std::move(broadcast), std::move(state), registry_, changes_, id))) {
    // Stopped meanwhile.
    if (registry_->remove(id)) changes_->send({});
    forget(context);
    throw Error("the terminal sessions are stopping");
  }
  return created;
}

std::vector<PtySessionSummary> PtySessionManager::list_sessions() const {
  std::vector<PtySessionSummary> rows;
  for (const auto& [id, context] : registry_->entries()) {
    auto state = context->state;
    const auto& m = context->metadata;
    rows.push_back(PtySessionSummary{id.text(), m.tool, state.get(), m.created_at, m.project_path, m.profile_id,
                                     m.profile_label, m.launch_target, m.tmux_session});
  }
  return rows;
}

std::optional<AttachHandles> PtySessionManager::attach_handles(const SessionId& id) const {
  auto context = registry_->find(id);
  if (!context) return std::nullopt;
  return AttachHandles{context->bridge.resize, context->scrollback,    context->state,
                       context->output,        context->bridge.writer, context->deleted};
}

bool PtySessionManager::delete_session(const SessionId& id) {
  if (auto found = registry_->find(id)) found->deleted->store(true);
  auto context = registry_->remove(id);
  if (!context) return false;
  forget(context);
  changes_->send({});
  return true;
}

asio::awaitable<void> PtySessionManager::stop(std::chrono::milliseconds grace) {
  for (const auto& [id, context] : registry_->entries())
    if (context->owner == tasks_.get()) delete_session(id);
  co_await tasks_->stop(grace);
}

sync::BroadcastReceiver<ChangeNotice> PtySessionManager::subscribe_changes() const { return changes_->subscribe(); }

}  // namespace common::pty::manager
