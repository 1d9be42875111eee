#include "common/agent/runtime/spawn.hpp"

#include "common/agent.hpp"
#include "common/agent/folder_trust.hpp"
#include "common/agent/skills.hpp"
#include "common/blocking.hpp"
#include "common/check.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/process/env.hpp"
#include "common/process/owner_mark.hpp"
#include "common/process/spawn.hpp"
#include "common/quote.hpp"
#include "common/resources/agents.hpp"
#include "common/sync_reply.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <variant>

namespace common::agent::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sv = process::supervisor;

namespace {

auto spawn_logger() { return logging::get("common::agent::runtime"); }

void warn_cleanup_failed(ProcessId id, std::string_view error) {
  spawn_logger()->warn(
      logging::with_fields("failed to clean cancelled agent registration",
                           {logging::display("process_id", sv::to_string(id)), logging::debug("error", error)}));
}

asio::awaitable<void> remove_process(std::weak_ptr<Supervisor> supervisor, ProcessId id) {
  auto held = supervisor.lock();
  if (!held) {
    warn_cleanup_failed(id, "supervisor is gone");
    co_return;
  }
  try {
    co_await held->unregister(id);
  } catch (const std::exception& e) {
    warn_cleanup_failed(id, e.what());
  }
}

// The hand-over as a value; nothing when the bridge dropped its sender unsent.
asio::awaitable<std::optional<Result<AgentReady>>> take_ready(ReadyReceiver& ready) {
  auto got = co_await sync::reply_if_sent(ready);
  co_return got;
}

void prepare_project_for(const std::string& agent_id, const fs::path& cwd, EnvList& mcp_env) {
  with_context(fmt::format("sync project skills for {}", agent_id), [&] {
    if (can_manage_project_files(agent_id, cwd)) skills::sync_project_skill(agent_id, cwd);
  });
  // The MCP installer decides on its own whether the folder may be managed.
  mcp_env = with_context(fmt::format("install project MCP for {}", agent_id),
                         [&] { return install_project_mcp(agent_id, cwd); });
}

std::string joined(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

// What the wait for the hand-over found: nothing when cancelled, an empty
// `got` when the bridge ended without sending it.
struct ReadyWait {
  bool cancelled = false;
  std::optional<Result<AgentReady>> got;
};

asio::awaitable<ReadyWait> wait_for_ready(ReadyReceiver& ready, const std::optional<Cancellation>& cancel) {
  ReadyWait out;
  if (!cancel) {
    out.got = co_await take_ready(ready);
    co_return out;
  }
  if (cancel->requested()) {
    out.cancelled = true;
    co_return out;
  }
  try {
    auto taking = cancel->bind(take_ready(ready));
    std::optional<Result<AgentReady>> got = co_await std::move(taking);
    out.got = std::move(got);
  } catch (const boost::system::system_error&) {
    if (!cancel->requested()) throw;
  }
  // A cancellation that came with the hand-over still wins.
  if (cancel->requested()) {
    out.cancelled = true;
    out.got.reset();
  }
  co_return out;
}

Error died_during_init(const std::string& agent_id, const std::optional<std::string>& cause) {
  const std::string text = fmt::format("Agent bridge for {} died during init", agent_id);
  if (!cause || cause->empty()) return Error(text);
  return Error(text, std::make_exception_ptr(Error(*cause)));
}

// Why a child that never ran could not start, as its spawn would have found
// (the supervisor says so only in its log): no runnable program of that
// name on the child's PATH. Nothing when the program is there.
std::optional<std::string> spawn_obstacle(const std::string& program, const std::optional<std::string>& path) {
  try {
    (void)process::spawn::resolve_program(program, path);
  } catch (const Error& e) {
    return fmt::format("failed to spawn {}: {}", program, e.message());
  }
  return std::nullopt;
}

}  // namespace

PendingProcessRegistration::PendingProcessRegistration(ProcessId id, std::shared_ptr<Supervisor> supervisor)
    : id_(id), supervisor_(std::move(supervisor)) {}

PendingProcessRegistration::PendingProcessRegistration(PendingProcessRegistration&& other) noexcept
    : id_(other.id_), supervisor_(std::move(other.supervisor_)) {}

PendingProcessRegistration::~PendingProcessRegistration() {
  if (!supervisor_) return;
  // In the supervisor's own group: the caller gets its error without waiting,
  // and the removal ends with the supervisor at the latest.
  auto supervisor = std::exchange(supervisor_, nullptr);
  if (!supervisor->spawn_task(remove_process(supervisor, id_))) warn_cleanup_failed(id_, "supervisor is stopping");
}

void PendingProcessRegistration::transfer_to(Agent& agent) {
  HM_CHECK(supervisor_ != nullptr, "pending process registration already transferred");
  auto supervisor = std::exchange(supervisor_, nullptr);
  const bool attached = agent.attach_process(id_, supervisor);
  HM_CHECK(attached, "agent process registration already installed");
}

asio::awaitable<void> PendingProcessRegistration::unregister() {
  HM_CHECK(supervisor_ != nullptr, "pending process registration already transferred");
  auto supervisor = std::exchange(supervisor_, nullptr);
  co_await remove_process(supervisor, id_);
}

asio::awaitable<std::optional<AgentReady>> await_agent_ready(std::string agent_id, ReadyReceiver ready,
                                                             std::optional<Cancellation> cancel) {
  ReadyWait wait = co_await wait_for_ready(ready, cancel);
  if (wait.cancelled) co_return std::nullopt;
  if (!wait.got) throw died_during_init(agent_id, std::nullopt);
  if (!wait.got->ok()) std::rethrow_exception(wait.got->error_ptr());
  co_return std::move(**wait.got);
}

asio::awaitable<std::optional<AgentReady>> spawn_cancellable(AgentSpawn request, std::optional<Cancellation> cancel) {
  const std::string agent_id = request.agent_id;
  {
    auto valid = resources::validate_acp_runtime_agent(agent_id);
    if (!valid) throw Error(valid.error());
  }
  EnvList env = std::move(request.env);
  append_agent_runtime_env(env, agent_id);
  const fs::path cwd = request.cwd;
  const std::string name = agent_id + ":" + request.route_key.display_key();

  EnvList mcp_env;
  prepare_project_for(agent_id, cwd, mcp_env);

  InstallReport report;
  if (request.handler)
    report = [handler = request.handler](AdapterInstall news) { return handler->adapter_install(std::move(news)); };
  auto resolving = resolve_agent_program(agent_id, std::move(report));
  std::optional<ResolvedAgentProgram> found;
  if (cancel && !cancel->requested()) {
    // An adapter's install can take minutes: a raise stops it (and npm with it).
    try {
      auto bound = cancel->bind(std::move(resolving));
      ResolvedAgentProgram value = co_await std::move(bound);
      found.emplace(std::move(value));
    } catch (...) {
      // However the install ended when stopped (an abort, or both sides of
      // its race), a raise makes it a cancelled start.
      if (!cancel->requested()) throw;
    }
    if (cancel->requested()) co_return std::nullopt;
  } else {
    ResolvedAgentProgram value = co_await std::move(resolving);
    found.emplace(std::move(value));
  }
  ResolvedAgentProgram resolved = std::move(*found);
  std::vector<std::string> args = std::move(resolved.args);
  args.insert(args.end(), request.args.begin(), request.args.end());
  EnvList environment;
  for (const auto& entry : process::env::child_env()) environment.push_back(entry);
  environment.insert(environment.end(), mcp_env.begin(), mcp_env.end());
  environment.insert(environment.end(), env.begin(), env.end());
  SessionTrust trust = session_trust(agent_id, cwd, environment);
  args.insert(args.end(), trust.args.begin(), trust.args.end());
  mcp_env.insert(mcp_env.end(), trust.env.begin(), trust.env.end());
  spawn_logger()->info("[{}] spawning {} {} in {}", name, resolved.program, joined(args), quoted(cwd));

  sv::SpawnSpec spec(resolved.program);
  spec.add_args(std::move(args));
  spec.cwd = cwd;
  // An agent that dies says why on its last line of standard error, which
  // then reaches the turn it ended.
  spec.reason_from_stderr = true;
  std::optional<std::string> child_path;
  {
    const process::env::EnvMap child = process::env::child_env();
    if (auto found = child.find("PATH"); found != child.end()) child_path = found->second;
    std::optional<std::string> selected_path;
    if (resolved.selected) selected_path = resolved.selected->path;
    if (auto path = selected_agent_path_env(selected_path, child)) spec.add_env("PATH", std::move(*path));
    if (auto pair = selected_agent_executable_env(agent_id, selected_path, child, env))
      spec.add_env(std::move(pair->first), std::move(pair->second));
  }
  // What the agent leaves behind when this run is killed (its tools'
  // processes, orphaned) is known to the next start's sweep by this mark.
  spec.add_env(std::string(process::registry::kChildOwnerEnv), process::registry::child_owner_mark());
  // The MCP entry's credential goes before the caller's entries, which win.
  for (auto& [key, value] : mcp_env) spec.add_env(std::move(key), std::move(value));
  for (auto& [key, value] : env) spec.add_env(std::move(key), std::move(value));
  // The PATH the child gets: the last of the entries, else the child environment's.
  for (const auto& [key, value] : spec.env)
    if (key == "PATH") child_path = value;
  const std::string program = spec.program;

  auto [sender, receiver] = sync::reply<Result<AgentReady>>();
  auto slot = std::make_shared<std::unique_ptr<sv::ProcessBridge>>(std::make_unique<bridge::AcpAgentBridge>(
      std::move(request.startup_session), agent_id, cwd, std::move(request.handler), std::move(sender)));

  if (cancel && cancel->requested()) co_return std::nullopt;

  std::shared_ptr<Supervisor> supervisor = request.supervisor;
  if (!supervisor) {
    auto executor = co_await asio::this_coro::executor;
    supervisor = Supervisor::global(executor);
  }
  // The slot lives in the factory alone: when the supervisor drops a child
  // that never ran, the bridge and its sending half go with it.
  auto registering = supervisor->register_process(
      name, sv::ProcessKind::AcpAgent, std::move(spec), sv::Never{}, [slot = std::move(slot)] {
        HM_CHECK(*slot != nullptr,
                 "AcpAgentBridge factory called more than once — RestartPolicy::Never guarantees single-spawn");
        return std::exchange(*slot, nullptr);
      });
  const ProcessId id = co_await std::move(registering);
  PendingProcessRegistration registration(id, supervisor);

  ReadyWait wait = co_await wait_for_ready(receiver, cancel);
  if (wait.cancelled) {
    co_await registration.unregister();
    co_return std::nullopt;
  }
  if (!wait.got) {
    auto checking = blocking::run([program, child_path] { return spawn_obstacle(program, child_path); });
    auto cause = co_await std::move(checking);
    throw died_during_init(agent_id, cause);
  }
  if (!wait.got->ok()) std::rethrow_exception(wait.got->error_ptr());
  std::optional<AgentReady> ready(std::move(**wait.got));
  registration.transfer_to(*ready->agent);
  co_return ready;
}

asio::awaitable<AgentReady> spawn(AgentSpawn request) {
  auto starting = spawn_cancellable(std::move(request), std::nullopt);
  std::optional<AgentReady> ready = co_await std::move(starting);
  HM_CHECK(ready.has_value(), "uncancellable agent spawn cannot be cancelled");
  co_return std::move(*ready);
}

}  // namespace common::agent::runtime
