#include "common/process/env.hpp"

#include "common/config/store.hpp"
#include "common/toolchain/layout.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace env = common::process::env;
using common::process::spawn::EnvMap;
using namespace std::chrono_literals;

// A fake login shell that prints the given NUL-separated entries.
std::string printing(const std::vector<std::string>& entries) {
  std::string body = "printf '";
  for (const auto& e : entries) body += e + "\\0";
  return body + "'";
}

// A file of "env -0" output.
EnvMap read_env_file(const fs::path& path) {
  EnvMap m;
  std::stringstream ss(hm_test::read_file(path));
  for (std::string e; std::getline(ss, e, '\0');) m[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  return m;
}

std::string fallback_path(const std::string& path) {
  EnvMap e{{"PATH", path}};
  env::enrich_unix_path_fallback(e);
  return e["PATH"];
}

class ChildEnv : public hm_test::TempHomeTest {
 protected:
  fs::path shell(const std::string& name, const std::string& body) {
    fs::path p = home() / name;
    hm_test::write_script(p, body);
    return p;
  }
  env::detail::ProbeInput input(std::vector<std::string> shells) {
    env::detail::ProbeInput in;
    in.process_env = {{"PATH", "/usr/bin:/bin"}, {"PWD", "/here"}, {"HOME", home().string()}, {"KEEP", "1"}};
    in.shells = std::move(shells);
    return in;
  }
};

TEST_F(ChildEnv, LoginShellEnvironmentIsMergedOverTheProcessOne) {
  fs::path sh =
      shell("fake-shell", "echo \"$1|$2\" > \"$HOME/args\"\n" +
                              printing({"PATH=/shell/bin:/usr/bin", "A=1", "B=2", "C=3", "D=4", "EQ=a=b", "PWD=/shell",
                                        "_=/x", "SHLVL=9", "OLDPWD=/o", "ZSH_EVAL_CONTEXT=z", "noequals", "A=later"}));
  hm_test::LogCapture log("common::process::env");
  EnvMap got = env::detail::probe(input({sh.string()}));
  EXPECT_EQ(got, (EnvMap{{"PATH", "/shell/bin:/usr/bin"},
                         {"PWD", "/here"},
                         {"HOME", home().string()},
                         {"KEEP", "1"},
                         {"A", "later"},
                         {"B", "2"},
                         {"C", "3"},
                         {"D", "4"},
                         {"EQ", "a=b"}}));
  EXPECT_EQ(hm_test::read_file(home() / "args"), "-ilc|env -0\n");
  EXPECT_TRUE(log.contains("[env] probed 6 vars from " + sh.string()));
}

TEST_F(ChildEnv, UnusableShellsAreSkippedUntilOneAnswers) {
  fs::path failing = shell("failing", "exit 1");
  fs::path few = shell("few", printing({"PATH=/few", "A=1", "B=2", "C=3", "D=4"}));
  fs::path no_path = shell("no-path", printing({"A=1", "B=2", "C=3", "D=4", "E=5", "F=6"}));
  fs::path good = shell("good", printing({"PATH=/good", "A=1", "B=2", "C=3", "D=4", "E=5"}));
  hm_test::LogCapture log("common::process::env");
  EnvMap got = env::detail::probe(
      input({(home() / "missing").string(), failing.string(), few.string(), no_path.string(), good.string()}));
  EXPECT_EQ(got["PATH"], "/good");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[env] shell " + failing.string() + " exited with non-zero status",
                                                   "[env] probed 6 vars from " + good.string()}));
}

TEST_F(ChildEnv, FailedProbesFallBackToThePatchedPath) {
  fs::path few = shell("few", printing({"PATH=/few", "A=1"}));
  fs::path marker = home() / "ran";
  fs::path noting = shell("noting", "touch " + marker.string() + "\n" + printing({"PATH=/x", "A", "B", "C", "D", "E"}));
  const std::string expected = fallback_path("/usr/bin:/bin");

  EXPECT_EQ(env::detail::probe(input({few.string()}))["PATH"], expected);
  auto from_terminal = input({noting.string()});
  from_terminal.has_terminal = true;
  EXPECT_EQ(env::detail::probe(from_terminal)["PATH"], expected);
  EXPECT_FALSE(fs::exists(marker)) << "no shell runs when a standard stream is a terminal";
}

TEST_F(ChildEnv, HangingShellIsKilledWithItsGroupAtTheTimeLimit) {
  fs::path hang = shell("hang", "echo $$ > \"$HOME/shell.pid\"\nsleep 1000 &\necho $! > \"$HOME/job.pid\"\nwait");
  auto in = input({hang.string()});
  in.limit = 300ms;
  hm_test::LogCapture log("common::process::env");
  auto start = std::chrono::steady_clock::now();
  EnvMap got = env::detail::probe(in);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(got["PATH"], fallback_path("/usr/bin:/bin"));
  EXPECT_TRUE(log.contains("[env] shell " + hang.string() + " did not finish within 300 ms"));
  pid_t shell_pid = std::stoi(hm_test::read_file(home() / "shell.pid"));
  pid_t job_pid = std::stoi(hm_test::read_file(home() / "job.pid"));
  EXPECT_FALSE(hm_test::alive(shell_pid));
  EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(job_pid); }))
      << "the shell's background job outlived the probe";
}

TEST_F(ChildEnv, StartUpFileThatPrintsWithoutEndIsStoppedAtTheOutputLimit) {
  fs::path flood = shell("flood", "echo $$ > \"$HOME/shell.pid\"\nexec yes 'Welcome back!'");
  auto in = input({flood.string()});
  in.limit = 30s;  // far more than printing the limit takes
  hm_test::LogCapture log("common::process::env");
  EnvMap got = env::detail::probe(in);
  EXPECT_EQ(got["PATH"], fallback_path("/usr/bin:/bin"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[env] shell " + flood.string() + " printed more than " +
                                                  std::to_string(env::kLoginShellOutputLimit) + " bytes"});
  EXPECT_FALSE(hm_test::alive(std::stoi(hm_test::read_file(home() / "shell.pid"))));
}

TEST_F(ChildEnv, FallbackAddsNvmDefaultVersionsAndKeepsEmptyEntries) {
  for (const char* v : {"v22.1.0", "v18.22.0", "v20.0.0"})
    fs::create_directories(home() / ".nvm/versions/node" / v / "bin");
  fs::create_directories(home() / ".nvm/alias");
  hm_test::write_file(home() / ".nvm/alias/default", " 22\n");
  std::string listed = (home() / ".nvm/versions/node/v18.22.0/bin").string();
  EnvMap e{{"HOME", home().string()}, {"PATH", "/a::/b"}};
  env::enrich_unix_path_fallback(e);
  std::vector<std::string> entries;
  std::stringstream ss(e["PATH"]);
  for (std::string part; std::getline(ss, part, ':');) entries.push_back(part);
  ASSERT_GE(entries.size(), 5u) << e["PATH"];
  std::set<std::string> front{entries[0], entries[1]};
  EXPECT_EQ(front, (std::set<std::string>{(home() / ".nvm/versions/node/v22.1.0/bin").string(), listed}));
  EXPECT_EQ(std::vector<std::string>(entries.begin() + 2, entries.begin() + 5),
            (std::vector<std::string>{"/a", "", "/b"}));
  EXPECT_EQ(e["PATH"].find("v20.0.0"), std::string::npos);
  bool local = fs::exists("/usr/local/bin");
  EXPECT_EQ(entries.size(), 5u + (local ? 1 : 0) + (fs::exists("/opt/homebrew/bin") ? 1 : 0));

  // A version directory already named anywhere in PATH is not added again.
  EnvMap again{{"HOME", home().string()}, {"PATH", listed + "/x"}};
  env::enrich_unix_path_fallback(again);
  EXPECT_EQ(again["PATH"].find(listed + ":"), std::string::npos);
}

TEST_F(ChildEnv, ManagedToolchainGoesFirstOnPath) {
  fs::path node_release = data() / "runtime/node/versions/v22.11.0";
  fs::path git_release = data() / "runtime/git/versions/2.0";
  fs::create_directories(node_release / "bin");
  fs::create_directories(git_release / "bin");
  hm_test::write_file(node_release / "bin/node", "");
  hm_test::write_file(git_release / "bin/git", "");
  common::toolchain::write_runtime_manifest(common::toolchain::node_manifest_path(), "v22.11.0", node_release);
  common::toolchain::write_runtime_manifest(common::toolchain::git_manifest_path(), "2.0", git_release);
  const std::string npm = env::managed_npm_bin_dir().string();
  const std::string node = (node_release / "bin").string();
  const std::string git = (git_release / "bin").string();
  // A person's own Node.js, and a folder whose node cannot run.
  const fs::path own = home() / "own-bin";
  hm_test::write_script(own / "node", "echo v20.0.0");
  const fs::path unrunnable = home() / "unrunnable-bin";
  hm_test::write_file(unrunnable / "node", "");

  struct Case {
    const char* what;
    bool managed, portable, npm_exists;
    std::string path, expected;
  };
  const Case cases[] = {
      {"everything", true, true, true, "/usr/bin: :/bin", npm + ":" + node + ":" + git + ":/usr/bin:/bin"},
      {"system mode", false, true, true, "/usr/bin::/bin", node + ":" + git + ":/usr/bin::/bin"},
      {"npm only, no node of the machine's", true, false, true, "", npm + ":" + node},
      {"no node of the machine's: the managed one last", false, false, false, "/hm-none:" + unrunnable.string(),
       "/hm-none:" + unrunnable.string() + ":" + node},
      {"the machine's own node", false, false, false, "/hm-none:" + own.string(), "/hm-none:" + own.string()},
      {"npm already listed", true, false, true, "/usr/bin:" + npm, "/usr/bin:" + npm},
      {"npm missing", true, false, false, "/usr/bin::/bin", "/usr/bin::/bin"},
      {"node already listed", false, true, true, "/usr/bin:" + node, git + ":/usr/bin:" + node},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    if (c.npm_exists) fs::create_directories(npm);
    else fs::remove_all(npm, ec);
    EnvMap enriched{{"PATH", c.path}, {"X", "y"}};
    EnvMap got = env::detail::child_env_from(enriched, {c.managed, c.portable});
    EXPECT_EQ(got["PATH"], c.expected);
    EXPECT_EQ(got["X"], "y");
  }
}

TEST_F(ChildEnv, ToolchainSettingsComeFromTheSettingsView) {
  struct Case {
    std::string settings;
    bool managed, portable;
  };
  const Case cases[] = {
      {R"({"dadudari": {"toolchain_mode": " Managed ", "portable_toolchain": true}})", true, true},
      {R"({"dadudari": {"toolchain_mode": "system", "portable_toolchain": "yes"}})", false, false},
      {R"({"dadudari": {"toolchain_mode": "managed"}} trailing)", false, false},
  };
  fs::create_directories(data());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    hm_test::write_file(data() / "settings.json", c.settings);
    common::config::reload();
    auto got = env::read_toolchain_settings();
    EXPECT_EQ(got.managed, c.managed);
    EXPECT_EQ(got.portable_toolchain, c.portable);
  }
}

TEST_F(ChildEnv, CommandsGetTheCachedEnrichedEnvironmentWithTheToolchain) {
  fs::path sh =
      shell("login-shell", printing({"PATH=/shell/bin:/usr/bin:/bin", "FROM_SHELL=1", "A=1", "B=2", "C=3", "D=4"}));
  fs::create_directories(data());
  hm_test::write_file(data() / "settings.json", R"({"dadudari": {"toolchain_mode": "managed"}})");
  fs::create_directories(env::managed_npm_bin_dir());
  hm_test::ScopedEnv shell_env("SHELL", sh.c_str());
  hm_test::ScopedEnv mine("HM_PARENT_ONLY", "kept");
  auto r = hm_test::run(
      {hm_test::driver_path("child_env").string(), (home() / "first").string(), (home() / "second").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[env] probed 6 vars from " + sh.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[env] enriched environment ("), std::string::npos) << r.out;

  EnvMap first = read_env_file(home() / "first");
  EXPECT_EQ(first["PATH"], env::managed_npm_bin_dir().string() + ":/shell/bin:/usr/bin:/bin");
  EXPECT_EQ(first["FROM_SHELL"], "1");
  EXPECT_EQ(first["HM_PARENT_ONLY"], "kept");
  EnvMap second = read_env_file(home() / "second");
  EXPECT_EQ(second.count("HM_LATE_VARIABLE"), 0u) << "the enriched environment is taken once";
  EXPECT_EQ(second["PATH"], first["PATH"]);
}

// A child given the home its parent has left (each case of a test program
// has its own, removed at its end) makes that folder again with whatever it
// writes there, as npm does with its logs.
TEST_F(ChildEnv, AProcessThatMovesToAnotherHomeProbesAgainForItsNextChild) {
  fs::path sh =
      shell("login-shell", printing({"PATH=/shell/bin:/usr/bin:/bin", "FROM_SHELL=1", "A=1", "B=2", "C=3", "D=4"}));
  hm_test::ScopedEnv shell_env("SHELL", sh.c_str());
  const fs::path moved = home() / "moved-home";
  fs::create_directories(moved);
  auto r = hm_test::run({hm_test::driver_path("child_env").string(), (home() / "first").string(),
                         (home() / "second").string(), (home() / "moved").string(), moved.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EnvMap first = read_env_file(home() / "first");
  EnvMap after = read_env_file(home() / "moved");
  EXPECT_EQ(first["HOME"], home().string());
  EXPECT_EQ(after["HOME"], moved.string());
  // Probed again, with what the process's environment holds by then.
  EXPECT_EQ(after["HM_LATE_VARIABLE"], "1");
  EXPECT_EQ(after["FROM_SHELL"], "1") << r.out;
}

}  // namespace
