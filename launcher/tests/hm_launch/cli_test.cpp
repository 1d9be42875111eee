#include "hm_launch/main.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "support/error_text.hpp"
#include "support/launcher_run.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hm_launcher_test::run_launcher;

constexpr std::string_view kUsage = "\n\nUsage: hm-launch [OPTIONS]\n\nFor more information, try '--help'.\n";

class LauncherProgram : public hm_test::TempHomeTest {
 protected:
  fs::path profile(const std::string& json, const std::string& name = "p.json") {
    return hm_launcher_test::write_profile(home(), name, json);
  }
};

TEST_F(LauncherProgram, CommandLineErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "hm-launch: launch profile is required; pass --profile <name> or --profile-path <path>\n"},
           {{"--dry-run", "--json"},
            "hm-launch: launch profile is required; pass --profile <name> or --profile-path <path>\n"},
           {{"--profile", "work", "--profile-path", "/nonexistent.json"},
            "hm-launch: use either --profile or --profile-path, not both\n"},
           {{"--profile", "../x"}, "hm-launch: invalid profile name '../x'\n"},
           {{"--profile", " "}, "hm-launch: invalid profile name ' '\n"},
           {{"--profile", "Foo"}, "hm-launch: profile 'Foo' not found\n"},
           {{"--profile", "a", "--profile", "b"},
            "error: --profile: At Most 1 required but received 2" + std::string(kUsage)},
           {{"--profile-path", "x", "--json", "--json"},
            "error: --json: At Most 1 required but received 2" + std::string(kUsage)},
           {{"stray"}, "error: The following argument was not expected: stray" + std::string(kUsage)},
           {{"--bogus"}, "error: The following argument was not expected: --bogus" + std::string(kUsage)},
           {{"--profile"}, "error: --profile: 1 required PROFILE missing" + std::string(kUsage)},
       }) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto run = run_launcher(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(LauncherProgram, HelpNamesTheProgramAndItsOptions) {
  auto run = run_launcher({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const char* part :
       {"Launch local coding agents through the @hm/launcher native boundary", "Usage: hm-launch [OPTIONS]",
        "--profile PROFILE", "--profile-path PROFILE_PATH", "--dry-run", "--json", "-h,--help"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
}

TEST_F(LauncherProgram, AFailingMigrationStopsEvenHelp) {
  hm_test::write_file(home() / "file", "x");
  auto run = run_launcher({"--help"}, {{"HOLLOWMERE_DATA_DIR", (home() / "file" / "data").string()}});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("hm-launch: create data directory " + (home() / "file" / "data").string()))
      << run.err;
}

TEST_F(LauncherProgram, LoadingErrorsShowTheirCauses) {
  fs::path missing = home() / "missing.json";
  auto run = run_launcher({"--profile-path", missing.string(), "--dry-run"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "hm-launch: read launch profile " + missing.string() + "\n\nCaused by:\n    No such file or directory\n");

  fs::path unknown = profile(R"({"agent": "codex", "title": "x"})");
  run = run_launcher({"--profile-path", unknown.string(), "--dry-run", "--json"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "hm-launch: parse launch profile " + unknown.string() +
                         "\n\nCaused by:\n    unknown field `title`, expected one of `schemaVersion`, `id`, `agent`, "
                         "`profileId`, `launchTarget`, `workspace`, `sessionId`, `terminal`, `command`, "
                         "`executablePath`, `windowsExecutablePath`, `windowLabel`, `env`, `args`, `cleanupPaths`, "
                         "`macosAppProbe`, `windowsProcessProbe` at line 1 column 26\n");
}

TEST_F(LauncherProgram, ADryRunPrintsThePlanAsJsonWithSecretsMaskedAndWritesNothing) {
  fs::path bin = home() / "bin";
  hm_test::write_script(bin / "codex", "exit 0");
  fs::path work = home() / "work";
  fs::create_directory(work);
  fs::path p = profile(R"({"schemaVersion":1,"id":"lp-1","agent":"codex","profileId":null,"launchTarget":"codex",
    "workspace":")" + work.string() +
                       R"(","sessionId":null,"terminal":null,"command":null,"executablePath":null,
    "windowsExecutablePath":null,"windowLabel":null,
    "env":{"b":"lower","OPENAI_API_KEY":"sk-1","Z_TOKEN":"t","A":"x y"},"args":{"native":["--n","--api-key=sk-live-4711","--max-turns=3"]},
    "cleanupPaths":[")" +
                       (home() / "lp-1.json").string() + R"("],"macosAppProbe":null,"windowsProcessProbe":null})");
  auto run = run_launcher({"--profile-path", p.string(), "--dry-run", "--json"}, {{"PATH", bin.string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, R"({
  "status": "dry-run",
  "plan": {
    "agent": "codex",
    "profileId": "lp-1",
    "launchTarget": "codex",
    "terminal": "system-terminal",
    "command": ")" + (bin / "codex").string() +
                         R"(",
    "args": [
      "-c",
      "check_for_update_on_startup=false",
      "--n",
      "--api-key=<redacted>",
      "--max-turns=3"
    ],
    "workspace": ")" + fs::canonical(work).string() +
                         R"(",
    "env": {
      "A": "x y",
      "OPENAI_API_KEY": "<redacted>",
      "Z_TOKEN": "<redacted>",
      "b": "lower"
    },
    "cleanupPaths": [
      ")" + (home() / "lp-1.json").string() +
                         R"("
    ],
    "windowLabel": "lp-1"
  }
}
)");
  EXPECT_FALSE(fs::exists(common::config::settings_path()));
  // The text form shows the same plan.
  run = run_launcher({"--profile-path", p.string(), "--dry-run"}, {{"PATH", bin.string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("--n --api-key=<redacted> --max-turns=3"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("sk-live-4711"), std::string::npos) << run.out;
}

TEST_F(LauncherProgram, ADryRunPrintsTextWithoutScriptAndEmptyCollectionsInJson) {
  fs::path p = profile(R"({"agent": "mystery", "command": "/bin/true", "workspace": ")" + home().string() + "\"}");
  auto run = run_launcher({"--profile-path", p.string(), "--dry-run"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "status: DryRun\ncommand: /bin/true \nworkspace: " + fs::canonical(home()).string() +
                         "\nterminal: system-terminal\n");
  run = run_launcher({"--json", "--profile-path", p.string(), "--dry-run"});
  EXPECT_NE(run.out.find("\"env\": {},\n    \"cleanupPaths\": [],\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("scriptPath"), std::string::npos);
  EXPECT_EQ(run.out.find("null"), std::string::npos);
}

TEST_F(LauncherProgram, AWorkspaceThatIsNotUtf8CannotBePrintedAsJson) {
  fs::path odd = home() / "caf\xe9";
  fs::create_directory(odd);
  fs::path p = profile(R"({"agent": "mystery", "command": "/bin/true"})");
  auto json = run_launcher({"--profile-path", p.string(), "--dry-run", "--json"}, {}, odd);
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, "hm-launch: path contains invalid UTF-8 characters\n");
  auto text = run_launcher({"--profile-path", p.string(), "--dry-run"}, {}, odd);
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("workspace: " + fs::canonical(home()).string() + "/caf\uFFFD\n"), std::string::npos)
      << text.out;
}

TEST_F(LauncherProgram, LogLinesGoToTheLogFileNotToThePrintedPlan) {
  // A settings file the migration cannot read makes it log a warning.
  fs::create_directories(data());
  hm_test::write_file(data() / "settings.json", "not json");
  fs::path p = profile(R"({"agent": "mystery", "command": "/bin/true", "terminal": "xterm"})");
  auto run = run_launcher({"--profile-path", p.string(), "--dry-run", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(common::Json::parse(run.out)["status"], "dry-run") << run.out;
  std::string logged;
  for (const auto& name : hm_test::entries(data() / "logs" / "runtime"))
    logged += hm_test::read_file(data() / "logs" / "runtime" / name);
  EXPECT_NE(logged.find("skipping invalid settings during migration"), std::string::npos) << logged;
}

// Under a file-size limit that its log has reached, the program's appends
// fail and it answers all the same: the limit's signal does not end it. The
// signal's default is restored for the child, which must ignore it itself.
TEST_F(LauncherProgram, AFileSizeLimitFailsTheLogAppendNotTheProgram) {
  fs::create_directories(data());
  hm_test::write_file(data() / "settings.json", "not json");  // the migration warns
  fs::path p = profile(R"({"agent": "mystery", "command": "/bin/true", "terminal": "xterm"})");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string program = hm_launcher_test::launcher_program().string();
  std::vector<std::string> args{program, "--profile-path", p.string(), "--dry-run"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    const struct rlimit none = {0, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &none);
    ::dup2(out[1], 1);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  std::array<char, 4096> piece{};
  for (ssize_t n; (n = ::read(out[0], piece.data(), piece.size())) > 0;) printed.append(piece.data(), n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(printed.starts_with("status: DryRun\n")) << printed;
  std::uintmax_t logged = 0;
  const fs::path logs = data() / "logs" / "runtime";
  if (fs::exists(logs))
    for (const auto& name : hm_test::entries(logs)) logged += fs::file_size(logs / name);
  EXPECT_EQ(logged, 0u);
}

TEST(ErrorReport, CausesAreIndentedAndNumberedWhenThereAreSeveral) {
  using common::Error;
  auto chain = [](std::exception_ptr inner) { return std::make_exception_ptr(Error("middle\nsecond line", inner)); };
  Error one("top", std::make_exception_ptr(Error("cause")));
  EXPECT_EQ(hm_launch::error_report(one), "top\n\nCaused by:\n    cause");
  Error two("top", chain(std::make_exception_ptr(Error("root"))));
  EXPECT_EQ(hm_launch::error_report(two), "top\n\nCaused by:\n    0: middle\n       second line\n    1: root");
  EXPECT_EQ(hm_launch::error_report(Error("alone")), "alone");
}

}  // namespace
