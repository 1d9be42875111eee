/*
 * Runs the scripted node agent as a supervised process and opens service threads on a manager. The
 * starter numbers each start under a lock, and that number names the pid file and the record file
 * that pid, kill and record read later. start_host_agent registers the process, waits for its
 * bridge to hand over a ready agent, and unregisters the process if a cancellable wait ends
 * without one. open_live_thread builds on open_attached_thread and adds one prompt, whose answer
 * it awaits before giving the thread's id.
 */
#include "support/scripted_threads.hpp"

#include "common/agent/bridge.hpp"
#include "common/json.hpp"
#include "common/sync.hpp"
#include "common/workspace/manager/bindings.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <boost/system/system_error.hpp>

#include <signal.h>

#include <fstream>
#include <utility>

namespace hm_test {

namespace asio = boost::asio;
namespace sv = common::process::supervisor;
namespace tr = common::workspace::threads::runtime;
using common::agent::bridge::AgentReady;

namespace {

// Callers count starts from 0 and the file names count from 1, so start 0 writes agent-1.pid.
std::filesystem::path pid_file(const std::filesystem::path& dir, std::size_t n) {
  return dir / ("agent-" + std::to_string(n + 1) + ".pid");
}

// Takes every update and permits nothing: the scripted prompt asks for none.
class QuietHandler final : public common::agent::runtime::AgentClientHandler {
 public:
  asio::awaitable<void> session_notification(common::Json) override { co_return; }
  asio::awaitable<common::Json> request_permission(common::Json) override {
    common::Json outcome = {{"outcome", {{"outcome", "cancelled"}}}};
    co_return outcome;
  }
  asio::awaitable<void> prompt_finished(bool) override { co_return; }
  std::shared_ptr<common::agent::runtime::AcpMcpServer> mcp_server() override { return nullptr; }
};

// Numbered like pid_file. kill rebuilds the agent's --record argument from this path, so the
// starter and kill must both take it from here.
std::filesystem::path record_file(const std::filesystem::path& dir, std::size_t n) {
  return dir / ("agent-" + std::to_string(n + 1) + ".jsonl");
}

// The hand-over as a value a bound wait can hold.
asio::awaitable<std::optional<common::Result<AgentReady>>> optional_reply(
    common::sync::Reply<common::Result<AgentReady>> reply) {
  auto got = co_await reply.get();
  std::optional<common::Result<AgentReady>> out(std::move(got));
  co_return out;
}

}  // namespace

ScriptedAgents::ScriptedAgents(std::shared_ptr<sv::Supervisor> supervisor, std::filesystem::path dir,
                               std::vector<std::string> args)
    : shared_(std::make_shared<Shared>()) {
  shared_->supervisor = std::move(supervisor);
  shared_->dir = std::move(dir);
  shared_->args = std::move(args);
}

std::optional<std::string> ScriptedAgents::missing() {
  if (!find_on_path("node")) return "node is not installed";
  if (!std::filesystem::is_directory(source_path("tests/peers/node_modules/@agentclientprotocol/sdk")))
    return "the test peers are not installed (scripts/setup.sh)";
  return std::nullopt;
}

asio::awaitable<std::optional<AgentReady>> start_host_agent(std::shared_ptr<sv::Supervisor> supervisor,
                                                            sv::SpawnSpec spec, tr::AgentStart start) {
  // A start cancelled beforehand ends here, before anything is registered, so there is no process
  // to remove.
  if (start.cancel && start.cancel->requested()) co_return std::nullopt;
  spec.cwd = start.cwd;
  for (const auto& [name, value] : start.env) spec.add_env(name, value);
  auto [sender, receiver] = common::sync::reply<common::Result<AgentReady>>();
  // The unique_ptr sits inside a shared_ptr so that the lambda below stays copyable; a lambda
  // holding the unique_ptr itself would be move-only.
  auto made =
      std::make_shared<std::unique_ptr<sv::ProcessBridge>>(std::make_unique<common::agent::bridge::AcpAgentBridge>(
          start.startup, start.agent_id, start.cwd, start.handler, std::move(sender)));
  // The exchange leaves null behind, so the bridge is given away once and a second call of the
  // factory would get a null pointer.
  sv::BridgeFactory factory = [made] { return std::exchange(*made, nullptr); };
  auto registering = supervisor->register_process(start.agent_id + ":thread", sv::ProcessKind::AcpAgent,
                                                  std::move(spec), sv::Never{}, std::move(factory));
  sv::ProcessId id = co_await std::move(registering);
  std::optional<common::Result<AgentReady>> ready;
  if (start.cancel) {
    // A start given up (a deadline) removes its process, as the real one does.
    try {
      // A system_error from this wait leaves ready empty, which is handled below just like a wait
      // that ended with no value. Other exceptions pass on to the caller.
      auto waiting = start.cancel->bind(optional_reply(std::move(receiver)));
      auto got = co_await std::move(waiting);
      ready = std::move(got);
    } catch (const boost::system::system_error&) {
    }
    // The removal is awaited after the try statement because C++ does not allow co_await inside a
    // catch handler.
    if (!ready) {
      auto removing = supervisor->unregister(id);
      co_await std::move(removing);
      co_return std::nullopt;
    }
  } else {
    auto got = co_await receiver.get();
    ready.emplace(std::move(got));
  }
  // ready holds a value on both ways here: the cancellable branch has returned if it was empty,
  // and the other one has just filled it.
  AgentReady value = std::move(*ready).value();
  value.agent->attach_process(id, supervisor);
  co_return value;
}

tr::AgentStarter ScriptedAgents::starter() {
  // The closure shares ownership of the state, so it may outlive the ScriptedAgents object. It is
  // not a coroutine itself: the number is taken and the spec built at the call, and the task it
  // returns owns its arguments, so nothing reads the captures later.
  return [shared = shared_](tr::AgentStart start) -> asio::awaitable<std::optional<AgentReady>> {
    std::size_t n = 0;
    {
      // The lock covers only the counter, which several starts may raise at once. The count goes
      // up before the cancel check, so starts() includes starts that were cancelled before they
      // had a process.
      std::lock_guard lock(shared->mutex);
      n = shared->starts++;
    }
    // The shell tells its process id, then becomes the agent.
    sv::SpawnSpec spec("/bin/sh");
    // With sh -c, the first argument after the command text becomes $0 and the rest become "$@".
    // For start 0, $0 is the path of agent-1.pid and "$@" is node, the script and --record with
    // agent-1.jsonl. exec keeps the process id, so the id written is that of node. The result of
    // find_on_path is used unchecked, so missing() has to be asked first.
    spec.add_args({"-c", "echo $$ > \"$0\" && exec \"$@\"", pid_file(shared->dir, n).string(),
                   find_on_path("node")->string(), source_path("tests/peers/scripted_acp_agent.mjs").string(),
                   "--record=" + record_file(shared->dir, n).string()});
    spec.add_args(shared->args);
    return start_host_agent(shared->supervisor, std::move(spec), std::move(start));
  };
}

// Gives nullopt while the file is absent, empty or without a positive number. The redirection
// creates the file before echo fills it, so an empty one can be seen. Zero and negative values
// must not get through, since the kill system call takes them as process groups.
std::optional<pid_t> ScriptedAgents::pid(std::size_t n) const {
  std::ifstream in(pid_file(shared_->dir, n));
  long value = 0;
  if (!(in >> value) || value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

bool ScriptedAgents::kill(std::size_t n) const {
  auto id = pid(n);
  return id && signal_if_still(*id, "--record=" + record_file(shared_->dir, n).string(), SIGKILL);
}

std::vector<common::Json> ScriptedAgents::record(std::size_t n) const {
  return hm_test::read_json_lines(record_file(shared_->dir, n));
}

std::size_t ScriptedAgents::starts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->starts;
}

asio::awaitable<std::shared_ptr<tr::ThreadRuntime>> open_attached_thread(
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager, std::filesystem::path cwd,
    common::workspace::manager::HostBinding host) {
  std::filesystem::create_directories(cwd);
  // Each value is named before the next wait: see docs/stack.md on g++ 12.
  auto workspace = co_await manager->ensure_workspace_for_cwd(cwd);
  auto thread = manager->new_thread_record_with_host(workspace.value().id, std::nullopt, host);
  auto persisted = co_await manager->ensure_thread_persisted(thread);
  // The value is not used; the call is there so that a failed save throws before a route is
  // attached.
  persisted.value();
  auto runtime = co_await manager->attach_web_route_to_thread(thread.id);
  co_return runtime.value();
}

asio::awaitable<std::shared_ptr<tr::ThreadRuntime>> open_attached_thread(
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager, std::filesystem::path cwd) {
  // Not a coroutine: the binding is made here, not in a coroutine's frame.
  return open_attached_thread(std::move(manager), std::move(cwd),
                              common::workspace::manager::HostBinding{"claude", std::nullopt});
}

asio::awaitable<common::workspace::manager::WorkspaceThreadId> open_live_thread(
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager, std::filesystem::path cwd) {
  auto runtime = co_await open_attached_thread(std::move(manager), std::move(cwd));
  const auto thread_id = runtime->thread_snapshot().id;
  common::Json prompt = common::Json::array({{{"type", "text"}, {"text", "hello"}}});
  common::routing::ChannelTarget target{common::workspace::manager::web_route_for_thread(thread_id), std::nullopt};
  std::shared_ptr<common::agent::runtime::AgentClientHandler> handler = std::make_shared<QuietHandler>();
  auto answer = co_await runtime->prompt(std::move(prompt), std::move(target), std::move(handler));
  // Raises a failed prompt, so the id is returned only once the agent has answered.
  answer.value();
  co_return thread_id;
}

}  // namespace hm_test
