#include "common/process/registry.hpp"

#include "common/logging.hpp"

#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace registry = common::process::registry;
namespace table = common::process::table;
using common::process::spawn::Command;
using registry::ChildRegistry;
using registry::ProcessKind;
using namespace std::chrono_literals;

constexpr const char* kRegistryTarget = "common::process::registry";

// The running descendants of `root` that already run `program` or `other`.
std::vector<pid_t> descendants_of(pid_t root, const std::string& program, const std::string& other) {
  auto snap = table::snapshot();
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, info] : snap)
      if (info.parent == out[i] && !info.zombie) out.push_back(pid);
  out.erase(out.begin());
  std::erase_if(out, [&](pid_t pid) { return snap.at(pid).name != program && snap.at(pid).name != other; });
  return out;
}

TEST(ChildRegistry, KindsHaveTheirDebugAndLabelForms) {
  const std::pair<ProcessKind, std::pair<const char*, const char*>> kinds[] = {
      {ProcessKind::ChannelPlugin, {"ChannelPlugin", "channel_plugin"}},
      {ProcessKind::AcpAgent, {"AcpAgent", "acp_agent"}},
      {ProcessKind::Pty, {"Pty", "pty"}},
      {ProcessKind::Tunnel, {"Tunnel", "tunnel"}},
      {ProcessKind::SearchProvider, {"SearchProvider", "search_provider"}},
  };
  for (const auto& [kind, names] : kinds) {
    EXPECT_EQ(registry::debug_name(kind), names.first);
    EXPECT_EQ(registry::label(kind), names.second);
  }
}

TEST(ChildRegistry, RegisterAndRemoveLogOnceAndIdsAreNotReused) {
  hm_test::LogCapture log(kRegistryTarget);
  ChildRegistry reg;
  auto child = Command("/bin/sleep").arg("1000").spawn();
  pid_t pid = *child.id();
  auto first = reg.register_child(ProcessKind::ChannelPlugin, "telegram", std::move(child));
  auto back = reg.remove(first);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id(), pid);
  EXPECT_FALSE(reg.remove(first));
  auto second = reg.register_child(ProcessKind::Tunnel, "ngrok", std::move(*back));
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "[child-registry] register id=1 kind=ChannelPlugin label=telegram pid=Some(" + std::to_string(pid) + ")",
          "[child-registry] remove id=1 kind=ChannelPlugin label=telegram",
          "[child-registry] register id=2 kind=Tunnel label=ngrok pid=Some(" + std::to_string(pid) + ")",
      }));
  reg.kill_all();
}

TEST(ChildRegistry, KillAllOfNothingLogsTheCountOnly) {
  hm_test::LogCapture log(kRegistryTarget);
  ChildRegistry::global()->kill_all();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[child-registry] kill_all: 0 child(ren)"});
}

TEST(ChildRegistry, KillAllEndsARegisteredPipelineDeepestFirst) {
  // Adopts the pipeline's processes once the shell is gone, to see them end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The subshell becomes a tail that does not end when its own child is killed.
  auto shell = Command("/bin/sh")
                   .args({"-c", "(sleep 1000 & exec tail -f /dev/null) & sleep 1001 | sleep 1002 | sleep 1003; wait"})
                   .spawn();
  const pid_t root = *shell.id();
  std::vector<pid_t> below;
  hm_test::eventually([&] { return (below = descendants_of(root, "sleep", "tail")).size() >= 5; });
  ASSERT_EQ(below.size(), 5u) << "tail, its sleep and a three-command pipeline";
  auto before = table::snapshot();

  ChildRegistry reg;
  reg.register_child(ProcessKind::Pty, "pipeline", std::move(shell));
  hm_test::LogCapture log(kRegistryTarget);
  reg.kill_all();

  // Each ends killed; once its parent is gone it is ours to reap (a parent
  // killed a moment later may have reaped it first).
  for (pid_t pid : below) {
    EXPECT_TRUE(hm_test::eventually([&] {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) return !table::read_process(pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << pid;
      return true;
    })) << pid;
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1 + below.size() + 2) << testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "[child-registry] kill_all: 1 child(ren)");
  std::vector<pid_t> order;
  const std::regex killing(
      R"(\[child-registry\] killing descendant root_pid=(\d+) kind=Pty label=pipeline pid=(\d+) name=(\S+))");
  for (size_t i = 1; i <= below.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, killing)) << lines[i];
    EXPECT_EQ(std::stoi(m[1]), root);
    order.push_back(std::stoi(m[2]));
    EXPECT_TRUE(m[3] == "sleep" || m[3] == "tail") << lines[i];
  }
  // Every process goes before its parent.
  for (size_t i = 0; i < order.size(); ++i)
    for (size_t j = i + 1; j < order.size(); ++j) EXPECT_NE(before.at(order[j]).parent, order[i]);
  EXPECT_EQ(lines[below.size() + 1],
            "[child-registry] killed 5 descendant(s) for id=1 kind=Pty label=pipeline pid=" + std::to_string(root));
  EXPECT_EQ(lines.back(),
            "[child-registry] killed id=1 kind=Pty label=pipeline pid=Some(" + std::to_string(root) + ")");
}

// Holds the registry's thread at its "killed ... descendant(s)" line, the
// moment between a tree's descendants and the child itself, until `done`
// answers true (or ten seconds pass): a race with a restarting parent, made
// certain.
class PauseAtDescendantsKilled : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit PauseAtDescendantsKilled(std::function<bool()> done) : done_(std::move(done)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.find("descendant(s) for id=") == std::string_view::npos) return;
    hm_test::eventually(done_, 10s);
  }
  void flush_() override {}

 private:
  std::function<bool()> done_;
};

// The living processes with exactly these arguments.
std::vector<pid_t> running(const std::vector<std::string>& args) {
  std::vector<pid_t> out;
  for (const auto& [pid, info] : table::snapshot())
    if (!info.zombie && info.args == args) out.push_back(pid);
  return out;
}

// running(args) once some are (`any`) or none are, waiting up to three seconds.
std::vector<pid_t> running_when(const std::vector<std::string>& args, bool any) {
  std::vector<pid_t> now;
  hm_test::eventually([&] { return (now = running(args)).empty() != any; }, 3s);
  return now;
}

TEST(ChildRegistry, KillAllLeavesNoJobThatAParentRestartsMeanwhile) {
  // Adopts what the shell leaves, so that a restarted job is seen to live on.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::vector<std::string> job{"sleep", "1007"};
  auto shell = Command("/bin/sh").args({"-c", "while :; do sleep 1007; done"}).spawn();
  const pid_t root = *shell.id();
  const std::vector<pid_t> first = running_when(job, true);
  ASSERT_EQ(first.size(), 1u);

  // Until the shell is held, or has started the job again.
  auto sink = std::make_shared<PauseAtDescendantsKilled>([&] {
    auto info = table::read_process(root);
    return !info || info->stopped || info->zombie || running(job) != first;
  });
  auto logger = common::logging::get(kRegistryTarget);
  logger->sinks().push_back(sink);
  ChildRegistry reg;
  reg.register_child(ProcessKind::Pty, "restarting", std::move(shell));
  reg.kill_all();
  logger->sinks().pop_back();

  const std::vector<pid_t> left = running_when(job, false);
  EXPECT_TRUE(left.empty()) << "a restarted job outlived the kill: " << testing::PrintToString(left);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

TEST(ChildRegistry, KillAllTakesTheGroupMembersThatLeftTheTree) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The subshell ends at once, so its job's parent is no longer in the tree.
  const std::vector<std::string> job{"sleep", "1008"};
  Command command("/bin/sh");
  command.args({"-c", "(sleep 1008 &); exec sleep 1009"}).process_group(0);
  auto shell = command.spawn();
  const pid_t root = *shell.id();
  const std::vector<pid_t> stray = running_when(job, true);
  ASSERT_EQ(stray.size(), 1u);
  ASSERT_EQ(table::read_process(stray[0])->parent, ::getpid());
  ASSERT_EQ(::getpgid(stray[0]), root);

  ChildRegistry reg;
  reg.register_child(ProcessKind::Tunnel, "group", std::move(shell));
  hm_test::LogCapture log(kRegistryTarget);
  reg.kill_all();
  int status = 0;
  pid_t reaped = 0;
  hm_test::eventually([&] { return (reaped = ::waitpid(stray[0], &status, WNOHANG)) != 0; }, 3s);
  if (reaped == 0) ::kill(stray[0], SIGKILL);
  ASSERT_EQ(reaped, stray[0]) << "the group's stray job outlived the kill";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(log.contains("killing descendant root_pid=" + std::to_string(root) +
                           " kind=Tunnel label=group pid=" + std::to_string(stray[0]) + " name=sleep"))
      << log.text();
}

TEST(ChildRegistry, KillOfOneEndsItsTreeAndLeavesTheOthers) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // A job in a session of its own: outside the child's group, still below it.
  auto shell = Command("/bin/sh").args({"-c", "setsid sleep 1010 & wait"}).process_group(0).spawn();
  const pid_t root = *shell.id();
  std::vector<pid_t> below;
  hm_test::eventually([&] { return (below = descendants_of(root, "sleep", "sleep")).size() == 1; });
  ASSERT_EQ(below.size(), 1u);
  ASSERT_NE(::getpgid(below[0]), root);
  auto other = Command("sleep").arg("1011").spawn();
  const pid_t other_pid = *other.id();

  ChildRegistry reg;
  const auto id = reg.register_child(ProcessKind::Tunnel, "tunnel", std::move(shell));
  const auto other_id = reg.register_child(ProcessKind::Tunnel, "other", std::move(other));
  EXPECT_TRUE(reg.kill(id));
  EXPECT_FALSE(reg.kill(id));
  EXPECT_FALSE(reg.remove(id));
  for (pid_t pid : {root, below[0]}) {
    int status = 0;
    EXPECT_TRUE(hm_test::eventually([&] {
      return ::waitpid(pid, &status, WNOHANG) == pid || !table::read_process(pid);
    })) << pid;
  }
  EXPECT_TRUE(hm_test::alive(other_pid));
  EXPECT_TRUE(reg.kill(other_id));
}

TEST(ChildRegistry, AReapedChildMakesItsKillFailHarmlessly) {
  ChildRegistry reg;
  auto done = Command("/bin/true").spawn();
  done.wait();
  reg.register_child(ProcessKind::SearchProvider, "search", std::move(done));
  hm_test::LogCapture log(kRegistryTarget);
  reg.kill_all();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[child-registry] kill_all: 1 child(ren)",
                             "[child-registry] start_kill failed id=1 label=search: invalid argument: can't kill an "
                             "exited process",
                         }));
}

TEST(OrphanSweep, PluginDirectoryMatchIgnoresCaseAndSeparators) {
  struct Case {
    std::string cmd;  // already lower-cased with "/" separators, as the sweep passes it
    std::string dir;
    bool match;
  };
  const Case cases[] = {
      {"node /home/u/.hollowmere/plugins/tg/index.js", "/home/u/.hollowmere/plugins", true},
      {"node /home/u/.hollowmere/plugins/tg/index.js", "/Home/U/.Hollowmere/Plugins/", true},
      {"node c:/users/u/.hollowmere/plugins/tg/index.js", "C:\\Users\\U\\.hollowmere\\plugins\\", true},
      {"node /home/u/.hollowmere/plugins", "/home/u/.hollowmere/plugins", false},  // the folder itself
      {"node /home/u/.hollowmere/plugins-old/x.js", "/home/u/.hollowmere/plugins", false},
      {"node /anything/x.js", "///", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(registry::command_references_plugin_dir(c.cmd, c.dir), c.match) << c.cmd << " | " << c.dir;
}

TEST(OrphanSweep, AncestorWalkKillsAChainWhoseTopIsOrphaned) {
  enum Ended { kLives, kZombie, kExiting };
  auto proc = [](pid_t pid, std::optional<pid_t> parent, std::string name = "node", Ended ended = kLives) {
    table::ProcessInfo p;
    p.pid = pid;
    p.parent = parent;
    p.name = std::move(name);
    p.zombie = ended == kZombie;
    p.exiting = ended == kExiting;
    return p;
  };
  table::Snapshot snap;
  for (auto p : {proc(1, std::nullopt, "init"), proc(10, 1), proc(11, 10), proc(20, 30), proc(30, 1, "bash"),
                 proc(40, 99), proc(50, std::nullopt), proc(60, 70), proc(70, 1, "systemd"), proc(80, 81),
                 proc(81, 70, "kitty"), proc(90, 91), proc(91, 1, "node", kZombie), proc(92, 93),
                 proc(93, 30, "node", kZombie), proc(94, 95), proc(95, 1, "node", kExiting)})
    snap.emplace(p.pid, p);
  // An ended or ending process is no candidate: the sweep passes over zombies,
  // and an ending one's mark can no longer be read.
  const std::set<pid_t> candidates{10, 11, 20, 40, 50, 60, 80, 90, 92, 94};
  std::map<pid_t, bool> memo;
  auto orphaned = [&](pid_t pid) { return registry::has_orphaned_candidate_ancestor(pid, snap, candidates, memo); };
  EXPECT_TRUE(orphaned(11));  // under candidate 10, which process 1 took in
  EXPECT_TRUE(orphaned(10));
  EXPECT_FALSE(orphaned(20));  // a shell of the user's owns it
  EXPECT_TRUE(orphaned(40));   // its parent is gone
  EXPECT_TRUE(orphaned(50));   // no parent at all
  EXPECT_TRUE(orphaned(60));   // adopted by the session's subreaper
  EXPECT_FALSE(orphaned(80));  // a terminal under the subreaper owns it
  EXPECT_TRUE(orphaned(90));   // its parent ended under process 1 and waits to be reaped
  EXPECT_FALSE(orphaned(92));  // its parent ended, but the shell that started that one lives
  EXPECT_TRUE(orphaned(94));   // its parent, under process 1, is on its way out
  EXPECT_EQ(memo.size(), 13u);
}

class OrphanSweepRun : public hm_test::TempHomeTest {
 protected:
  // The driver's fixture swept in a PID namespace of its own: its output,
  // each process's id and whether it was left alive or dead.
  struct Swept {
    hm_test::RunResult run;
    std::map<std::string, std::string> results;
    std::map<std::string, std::string> pids;
  };
  static Swept sweep_in_namespace(const std::vector<std::string>& init_args) {
    std::vector<std::string> command{
        "/usr/bin/unshare", "--pid", "--fork", "--mount-proc", hm_test::driver_path("orphan_sweep").string(), "init"};
    command.insert(command.end(), init_args.begin(), init_args.end());
    Swept swept{hm_test::run(command), {}, {}};
    std::istringstream lines(swept.run.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag, name, value;
      words >> tag >> name >> value;
      if (tag == "result:") swept.results[name] = value;
      if (tag == "fixture:") swept.pids[name] = value;
    }
    return swept;
  }
};

TEST_F(OrphanSweepRun, KillsOnlyOrphansOfThisUserInAPidNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root here";
  auto [r, results, pids] = sweep_in_namespace({});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(results, (std::map<std::string, std::string>{
                         {"orphan", "dead"},
                         {"tunnel", "dead"},
                         {"tunnel-of-another-data-dir", "alive"},
                         {"adapter", "dead"},
                         {"adapter-child", "dead"},
                         {"adapter-agent", "dead"},
                         {"adapter-other-user", "alive"},
                         {"adopted", "dead"},
                         {"owned", "alive"},
                         {"other-user", "alive"},
                         {"current-run", "alive"},
                     }))
      << r.out;
  const std::string plugin = (data() / "plugins" / "demo" / "index.js").string();
  const std::string killing =
      "[child-registry] orphan_sweep: killing pid=" + pids["orphan"] + " ppid=Some(1) kind=plugin cmd=";
  auto at = r.out.find(killing);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with("orphan_sweep idle " + plugin)) << line;
  EXPECT_NE(r.out.find("kind=agent-acp"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[child-registry] orphan_sweep: killed 5 orphan(s)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[child-registry] orphan_sweep: killing descendant pid=" + pids["adapter-agent"] +
                       " of pid=" + pids["adapter"] + " name=orphan_sweep"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[child-registry] orphan_sweep: killed 1 descendant(s) of orphans"), std::string::npos) << r.out;
}

// The next start under a subreaper that took in the killed run (a test
// harness, a container's init), some of whose processes are ending as it
// sweeps: the children of an ending parent go to that subreaper a moment
// later, so with the run's mark they are its orphans already.
TEST_F(OrphanSweepRun, TheOrphansOfARunTakenInAboveAreSweptThroughParentsThatAreEnding) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root here";
  const auto swept = sweep_in_namespace({"taken-in"});
  ASSERT_EQ(swept.run.exit_code, 0) << swept.run.out;
  EXPECT_EQ(swept.results, (std::map<std::string, std::string>{
                               {"marked-taken-in", "dead"},
                               {"marked-under-ending", "dead"},
                               {"marked-under-ending-twice", "dead"},
                               // Without the mark it may be the user's own, started from the shell above.
                               {"plain-plugin-under-ending", "alive"},
                               {"marked-under-living", "alive"},
                           }))
      << swept.run.out;
}

}  // namespace
