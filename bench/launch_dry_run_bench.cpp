// Wall time of one `hm-launch --profile-path p.json --dry-run --json`: the
// whole program as the desktop program starts it (process start, the data
// migration's check, loading the file, planning and printing the plan).
//
//   launch_dry_run_bench [--benchmark_filter=...]
//
// TrueProgram is the reference: /bin/true started the same way.
//
// The data directory is a fresh temporary one in the state a machine is in
// after its first launch: settings.json holds the terminal setting and the
// agent's remembered executable. The launch profile is written the way the
// desktop program writes it (all seventeen keys, compact).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Setup {
  fs::path dir;
  fs::path profile;
};

Setup prepare() {
  fs::path dir = fs::temp_directory_path() / fmt::format("hm-launch-bench-{}", ::getpid());
  fs::path agent = dir / "bin" / "claude";
  write(agent, "#!/bin/sh\nexit 0\n");
  fs::permissions(agent, fs::perms::owner_all);
  write(dir / "data" / "settings.json",
        fmt::format(R"({{"workspaces": [], "launcher": {{"terminal": "system-terminal", "agents": {{"claude":
          {{"executable": {{"path": "{0}", "realpath": "{0}", "source": "path_scan", "source_label": "PATH scan",
          "rank": 4000}}}}}}}}}})",
                    agent.string()));
  fs::path profile = dir / "launch-1.json";
  write(profile,
        fmt::format(
            R"({{"schemaVersion":1,"id":"launch-1","agent":"claude","profileId":"work","launchTarget":"claude",)"
            R"("workspace":"{0}","sessionId":null,"terminal":"system-terminal","command":null,"executablePath":null,)"
            R"("windowsExecutablePath":null,"windowLabel":"Work","env":{{"ANTHROPIC_BASE_URL":)"
            R"("http://127.0.0.1:12358/hm/bridge","ANTHROPIC_AUTH_TOKEN":"t-123","ANTHROPIC_MODEL":"m",)"
            R"("HOLLOWMERE_PROFILE_ID":"work"}},"args":{{"native":["--verbose"]}},"cleanupPaths":["{1}"],)"
            R"("macosAppProbe":null,"windowsProcessProbe":null}})",
            dir.string(), profile.string()));
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("HOLLOWMERE_DATA_DIR", (dir / "data").c_str(), 1);
  ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  return {dir, profile};
}

// One run of `args` with standard output into `out`; its exit status.
int run_program(std::vector<std::string> args, const fs::path& out) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_once(const fs::path& profile, const fs::path& out) {
  return run_program({HM_LAUNCH_PROGRAM, "--profile-path", profile.string(), "--dry-run", "--json"}, out);
}

void DryRunJson(benchmark::State& state) {
  Setup setup = prepare();
  fs::path first = setup.dir / "first-output.json";
  if (run_once(setup.profile, first) != 0) {
    state.SkipWithError("hm-launch failed on the benchmark's launch profile");
    return;
  }
  std::stringstream printed;
  printed << std::ifstream(first).rdbuf();
  if (printed.str().find("\"status\": \"dry-run\"") == std::string::npos) {
    state.SkipWithError("hm-launch printed no dry-run plan");
    return;
  }
  for (auto _ : state) {
    if (run_once(setup.profile, "/dev/null") != 0) {
      state.SkipWithError("hm-launch failed");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(setup.dir, ec);
}
BENCHMARK(DryRunJson)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: a program that does nothing, started the same way in the same
// environment.
void TrueProgram(benchmark::State& state) {
  Setup setup = prepare();
  for (auto _ : state) {
    if (run_program({"/bin/true"}, "/dev/null") != 0) {
      state.SkipWithError("/bin/true failed");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(setup.dir, ec);
}
BENCHMARK(TrueProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
