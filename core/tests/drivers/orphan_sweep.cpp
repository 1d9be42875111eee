// The orphan sweep on a fixture, run as the first process of its own PID
// namespace (unshare --pid --fork --mount-proc orphan_sweep init), so that
// the test alone decides who is an orphan.
//
//   init [taken-in]
//               process 1: starts "sweep" and reaps every orphan handed to it;
//               with taken-in, starts "reaper" in its place
//   reaper      a subreaper above the sweep, as a test harness or a container's
//               init is: starts "sweep-taken-in" and reaps what is handed to it
//   sweep       builds the fixture, runs orphan_sweep, prints "result: NAME alive|dead"
//   sweep-taken-in
//               the same for the orphans of a run that "reaper" takes in
//   idle ARG... a candidate that waits forever (ARG makes its command line;
//               a tunnel is one by the owner mark in its environment)
//   keeper      a living parent (not a candidate) of an idle $KEEPER_TARGET
//   adapter ARG an agent-protocol adapter with an adapter child of its own, a
//               plain child (the agent it runs) and a child of another user
//   subreaper   run under the name "systemd": adopts an orphaned idle $KEEPER_TARGET
//   parent living|ending marked|plain MODE ARG...
//               the parent of this program run as MODE ARG... (with the owner
//               mark or without); an ending one has ended its first thread and
//               reads as ended while its child is still its own
#include "common/process/owner_mark.hpp"
#include "common/process/registry.hpp"

#include "common/process/table.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

[[noreturn]] void exec_self(const std::vector<std::string>& args, const std::string& as = self_path()) {
  std::vector<std::string> all{as};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(as.c_str(), argv.data());
  std::perror("execv");
  ::_exit(127);
}

[[noreturn]] void idle_forever() {
  for (;;) ::pause();
}

// Starts `run` in a grandchild whose parent then exits, so that the
// grandchild is handed to process 1 (or to a subreaper). Returns its id.
template <class Run>
pid_t orphaned(Run run, uid_t as_user = 0) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t middle = ::fork();
  if (middle == 0) {
    ::close(fds[0]);
    if (as_user != 0 && ::setuid(as_user) != 0) ::_exit(3);
    pid_t pid = ::fork();
    if (pid == 0) run();
    (void)!::write(fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t pid = 0;
  (void)!::read(fds[0], &pid, sizeof pid);
  ::close(fds[0]);
  ::waitpid(middle, nullptr, 0);
  return pid;
}

// The process table as the sweep reads it: a process that ends while it is
// read is simply not there (a plain file stream throws on such a read).
std::string cmdline_of(pid_t pid) {
  auto info = common::process::table::read_process(pid);
  return info ? common::process::registry::process_cmdline(*info) : std::string();
}

// Waits until the process runs the program it was started for.
void await_exec(pid_t pid, const std::string& mark) {
  for (int i = 0; i < 1000; ++i) {
    if (cmdline_of(pid).find(mark) != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "process %d never ran %s\n", pid, mark.c_str());
  std::exit(4);
}

bool alive(pid_t pid) {
  auto info = common::process::table::read_process(pid);
  return info && !info->zombie;
}

// A child of `parent` that runs with `mark` in its command line.
pid_t child_of(pid_t parent, const std::string& mark) {
  for (int i = 0; i < 1000; ++i) {
    for (const auto& [pid, info] : common::process::table::snapshot())
      if (info.parent == parent && common::process::registry::process_cmdline(info).find(mark) != std::string::npos)
        return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "process %d never started %s\n", parent, mark.c_str());
  std::exit(5);
}

// Prints what the sweep left of the fixture once the picture holds still,
// then ends everything else in the namespace but `spare` (the reaper that
// waits for this process).
int report(const std::map<std::string, pid_t>& fixture, pid_t spare = 0) {
  // Killed processes take a moment to go; wait until the picture holds still.
  auto count_alive = [&] {
    int n = 0;
    for (const auto& [name, pid] : fixture) n += alive(pid);
    return n;
  };
  int last = count_alive();
  for (int stable = 0, i = 0; stable < 30 && i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int now = count_alive();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  for (const auto& [name, pid] : fixture) std::printf("result: %s %s\n", name.c_str(), alive(pid) ? "alive" : "dead");
  std::fflush(stdout);
  if (spare == 0) {
    ::kill(-1, SIGKILL);  // everything else in the namespace
    return 0;
  }
  for (const auto& [pid, info] : common::process::table::snapshot())
    if (pid != 1 && pid != ::getpid() && pid != spare) ::kill(pid, SIGKILL);
  return 0;
}

int sweep() {
  const fs::path data = std::getenv("HOLLOWMERE_DATA_DIR");
  fs::create_directories(data);
  const std::string plugin = (data / "plugins" / "demo" / "index.js").string();
  const std::string adapter_mark = "node_modules/@agentclientprotocol/sdk/dist/index.js";
  std::map<std::string, pid_t> fixture;

  fixture["orphan"] = orphaned([&] { exec_self({"idle", plugin}); });
  fixture["other-user"] = orphaned(
      [&] {
        std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("sleep 1000; :"),
                                const_cast<char*>(plugin.c_str()), nullptr};
        ::execv("/bin/sh", argv.data());
        ::_exit(127);
      },
      65534);
  fixture["adapter"] = orphaned([&] { exec_self({"adapter", adapter_mark}); });
  // Tunnels and terminals are known only by the mark of the data directory they serve.
  const std::string owner_env(common::process::registry::kChildOwnerEnv);
  fixture["tunnel"] = orphaned([&] {
    ::setenv(owner_env.c_str(), common::process::registry::child_owner_mark().c_str(), 1);
    exec_self({"idle", "cloudflared"});
  });
  fixture["tunnel-of-another-data-dir"] = orphaned([&] {
    ::setenv(owner_env.c_str(), (data / "elsewhere").c_str(), 1);
    exec_self({"idle", "cloudflared"});
  });
  ::setenv("KEEPER_TARGET", plugin.c_str(), 1);
  pid_t keeper = ::fork();
  if (keeper == 0) exec_self({"keeper"});
  pid_t own = ::fork();
  if (own == 0) exec_self({"idle", plugin});
  fixture["current-run"] = own;

  // A subreaper named like the systemd user manager.
  const fs::path systemd = data / "systemd";
  fs::create_symlink(self_path(), systemd);
  pid_t subreaper = ::fork();
  if (subreaper == 0) exec_self({"subreaper"}, systemd.string());

  await_exec(fixture["orphan"], "idle");
  await_exec(fixture["other-user"], "sleep");
  await_exec(fixture["adapter"], "adapter");
  await_exec(fixture["tunnel"], "cloudflared");
  await_exec(fixture["tunnel-of-another-data-dir"], "cloudflared");
  await_exec(own, "idle");
  fixture["adapter-child"] = child_of(fixture["adapter"], adapter_mark + "/child");
  fixture["adapter-agent"] = child_of(fixture["adapter"], "plain-agent");
  fixture["adapter-other-user"] = child_of(fixture["adapter"], "other-agent");
  fixture["owned"] = child_of(keeper, "idle");
  fixture["adopted"] = child_of(subreaper, "idle");

  for (const auto& [name, pid] : fixture) std::printf("fixture: %s %d\n", name.c_str(), pid);
  std::fflush(stdout);

  common::process::registry::orphan_sweep();
  return report(fixture);
}

// A killed run's processes taken in by a subreaper above the next run, with
// parents caught as they end: an ending parent's children are handed to that
// subreaper a moment later, so they are the run's orphans already.
int sweep_taken_in() {
  const fs::path data = std::getenv("HOLLOWMERE_DATA_DIR");
  fs::create_directories(data);
  const std::string plugin = (data / "plugins" / "demo" / "index.js").string();
  std::map<std::string, pid_t> fixture;
  const std::string owner_env(common::process::registry::kChildOwnerEnv);
  fixture["marked-taken-in"] = orphaned([&] {
    ::setenv(owner_env.c_str(), common::process::registry::child_owner_mark().c_str(), 1);
    exec_self({"idle", "cloudflared"});
  });
  // Each idles under the parents named, the first of them an orphan taken in.
  struct Chain {
    std::string name;
    std::vector<std::string> parents;  // "living" or "ending", from the top
    std::string mark;
    std::string command;
  };
  const std::vector<Chain> chains{
      {"marked-under-ending", {"ending"}, "marked", "sleep-under-ending"},
      {"marked-under-ending-twice", {"ending", "ending"}, "marked", "sleep-under-ending-twice"},
      {"plain-plugin-under-ending", {"ending"}, "plain", plugin},
      {"marked-under-living", {"living"}, "marked", "sleep-under-living"},
  };
  for (const auto& c : chains) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < c.parents.size(); ++i)
      args.insert(args.end(), {"parent", c.parents[i], i + 1 == c.parents.size() ? c.mark : "plain"});
    args.insert(args.end(), {"idle", c.command});
    pid_t at = orphaned([&] { exec_self(args); });
    for (std::size_t i = 1; i < c.parents.size(); ++i) at = child_of(at, "parent");
    fixture[c.name] = child_of(at, c.command);
    await_exec(fixture[c.name], "idle");
  }
  // The sweep must find each ending parent ended already.
  for (int i = 0; i < 1000; ++i) {
    int running = 0;
    for (const auto& [pid, info] : common::process::table::snapshot())
      running +=
          !info.zombie && common::process::registry::process_cmdline(info).find(" parent ending ") != std::string::npos;
    if (running == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& [name, pid] : fixture) std::printf("fixture: %s %d\n", name.c_str(), pid);
  std::fflush(stdout);
  common::process::registry::orphan_sweep();
  return report(fixture, ::getppid());
}

// Starts `mode` and reaps every process handed to this one until it ends.
int run_and_reap(const std::string& mode) {
  pid_t first = ::fork();
  if (first == 0) exec_self({mode});
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid == first) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (pid < 0 && errno == ECHILD) return 1;
  }
}

[[noreturn]] void parent(const std::string& kind, const std::string& mark, const std::vector<std::string>& child) {
  if (::fork() == 0) {
    if (mark == "marked")
      ::setenv(std::string(common::process::registry::kChildOwnerEnv).c_str(),
               common::process::registry::child_owner_mark().c_str(), 1);
    exec_self(child);
  }
  if (kind == "ending") {
    // Another thread keeps the process from ending, so the table shows its
    // first thread ended for as long as the sweep looks.
    pthread_t keep;
    ::pthread_create(
        &keep, nullptr, [](void*) -> void* { idle_forever(); }, nullptr);
    ::pthread_exit(nullptr);
  }
  idle_forever();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "init") return run_and_reap(argc > 2 && std::strcmp(argv[2], "taken-in") == 0 ? "reaper" : "sweep");
  if (mode == "reaper") {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return run_and_reap("sweep-taken-in");
  }
  if (mode == "sweep") return sweep();
  if (mode == "sweep-taken-in") return sweep_taken_in();
  if (mode == "idle") idle_forever();
  if (mode == "parent" && argc > 4) parent(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  if (mode == "keeper" || mode == "adapter") {
    std::string target = mode == "keeper" ? std::getenv("KEEPER_TARGET") : std::string(argv[2]) + "/child";
    if (::fork() == 0) exec_self({"idle", target});
    if (mode == "adapter") {
      // The agent an adapter runs matches no pattern of the sweep.
      if (::fork() == 0) exec_self({"idle", "plain-agent"});
      if (::fork() == 0) {
        if (::setuid(65534) != 0) ::_exit(3);
        std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("sleep 1000; :"),
                                const_cast<char*>("other-agent"), nullptr};
        ::execv("/bin/sh", argv.data());
        ::_exit(127);
      }
    }
    idle_forever();
  }
  if (mode == "subreaper") {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string plugin = std::getenv("KEEPER_TARGET");
    orphaned([&] { exec_self({"idle", plugin}); });
    for (;;)
      if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) ::pause();
  }
  std::fprintf(
      stderr, "usage: orphan_sweep init [taken-in]|reaper|sweep|sweep-taken-in|idle|keeper|adapter|subreaper|parent\n");
  return 2;
}
