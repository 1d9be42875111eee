#include "common/agent/install.hpp"

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/process/env.hpp"
#include "common/process/table.hpp"
#include "common/toolchain.hpp"
#include "common/unicode.hpp"

#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace install = common::agent::install;

TEST(NpmSpecs, SplitBinNameAndGlobalTarget) {
  struct Case {
    const char* spec;
    const char* name;
    std::optional<const char*> version;
    const char* bin;
    const char* global;
  };
  const Case cases[] = {
      {"@agentclientprotocol/claude-agent-acp@0.66.0", "@agentclientprotocol/claude-agent-acp", "0.66.0",
       "claude-agent-acp", "@agentclientprotocol/claude-agent-acp@0.66.0"},
      {"@google/gemini-cli", "@google/gemini-cli", std::nullopt, "gemini-cli", "@google/gemini-cli@latest"},
      {"pi-acp@0.0.27", "pi-acp", "0.0.27", "pi-acp", "pi-acp@0.0.27"},
      {"opencode-ai", "opencode-ai", std::nullopt, "opencode-ai", "opencode-ai@latest"},
      {"  \t pi-acp@0.0.27 \n", "pi-acp", "0.0.27", "pi-acp", "pi-acp@0.0.27"},
      {"pkg@", "pkg", "", "pkg", "pkg@"},
      {"@scope@1.0", "@scope@1.0", std::nullopt, "@scope@1.0", "@scope@1.0@latest"},
      {"", "", std::nullopt, "", "@latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto spec = install::npm_package_spec(c.spec);
    EXPECT_EQ(spec.name, c.name);
    EXPECT_EQ(spec.version.has_value(), c.version.has_value());
    if (spec.version && c.version) {
      EXPECT_EQ(*spec.version, *c.version);
    }
    EXPECT_EQ(install::npm_package_bin_name(c.spec), c.bin);
    EXPECT_EQ(install::npm_global_install_target(c.spec), c.global);
  }
}

TEST(NpmFailures, ARowHoldsTheLastLinesOfNpmsStandardError) {
  std::string warnings;
  for (int i = 0; i < 40; ++i) warnings += "npm warn deprecated thing@" + std::to_string(i) + "\n";
  const std::string cause =
      "npm error code E404\nnpm error 404 Not Found - GET http://127.0.0.1:4873/@openai%2fcodex\n\n"
      "npm error A complete log of this run can be found in: /root/.npm/_logs/x.log";
  const std::string wide(2000, 'x');
  struct Case {
    std::string stderr_text;
    std::string row;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"  \n\t\n", ""},
      {"  npm error 404  \n", "npm error 404"},
      {warnings + cause,
       "npm warn deprecated thing@37\nnpm warn deprecated thing@38\nnpm warn deprecated thing@39\n"
       "npm error code E404\nnpm error 404 Not Found - GET http://127.0.0.1:4873/@openai%2fcodex\n"
       "npm error A complete log of this run can be found in: /root/.npm/_logs/x.log"},
      // One long line keeps its end, and a character cut in two is left out.
      {wide, "\u2026" + wide.substr(800)},
      {"\u00e9" + std::string(1199, 'y'), "\u2026" + std::string(1199, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(install::npm_failure_tail(c.stderr_text), c.row) << c.stderr_text.size();
}

class InstalledCheck : public hm_test::TempHomeTest {
 protected:
  // An npm-like layout: the package folder and its .bin link.
  void package(const std::string& name, const std::string& version, const std::string& bin) {
    auto dir = root() / "node_modules" / name;
    fs::create_directories(dir / "bin");
    hm_test::write_file(dir / "package.json", R"({"name":")" + name + R"(","version":")" + version + R"("})");
    hm_test::write_file(dir / "bin" / "cli.js", "#!/usr/bin/env node\n");
    fs::create_directories(root() / "node_modules" / ".bin");
    fs::remove(root() / "node_modules" / ".bin" / bin);
    fs::create_symlink(fs::path("..") / name / "bin" / "cli.js", root() / "node_modules" / ".bin" / bin);
  }
  fs::path root() const { return data() / "plugins"; }
};

TEST_F(InstalledCheck, PinnedVersionAndLinkMustBothHold) {
  package("pi-acp", "0.0.27", "pi-acp");
  EXPECT_TRUE(install::npm_package_installed("pi-acp@0.0.27", "pi-acp"));
  EXPECT_TRUE(install::npm_package_installed(" pi-acp@0.0.27 ", "pi-acp"));
  EXPECT_TRUE(install::npm_package_installed("pi-acp", "pi-acp"));
  EXPECT_FALSE(install::npm_package_installed("pi-acp@0.0.28", "pi-acp"));
  EXPECT_FALSE(install::npm_package_installed("pi-acp@^0.0.27", "pi-acp"));
  EXPECT_FALSE(install::npm_package_installed("pi-acp@latest", "pi-acp"));
  EXPECT_FALSE(install::npm_package_installed("pi-acp@0.0.27", "other-bin"));

  package("@scope/tool", "1.2.3", "tool");
  EXPECT_TRUE(install::npm_package_installed_in_dir("@scope/tool@1.2.3", "tool", root()));

  // A dangling link counts as not installed, whatever the version says.
  fs::remove(root() / "node_modules" / "@scope" / "tool" / "bin" / "cli.js");
  EXPECT_FALSE(install::npm_package_installed_in_dir("@scope/tool", "tool", root()));
}

TEST_F(InstalledCheck, BrokenPackageFilesAnswerFalse) {
  package("pkg", "1.0.0", "pkg");
  auto manifest = root() / "node_modules" / "pkg" / "package.json";
  for (const char* text : {"not json", R"({"version":1})", R"(["1.0.0"])", "{\"version\":\"1.0.0\xff\"}"}) {
    hm_test::write_file(manifest, text);
    EXPECT_FALSE(install::npm_package_installed("pkg@1.0.0", "pkg")) << text;
  }
  hm_test::write_file(manifest, R"({"version":""})");
  EXPECT_TRUE(install::npm_package_installed("pkg@", "pkg"));
}

}  // namespace

// ---------------------------------------------------------------------------
// npm runs and installs, with real npm and node

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Children get the PATH given here through a login shell of the test's own.
class NpmTest : public hm_test::TempHomeTest {
 protected:
  NpmTest() { login_path("/usr/local/bin:/usr/bin:/bin"); }
  void login_path(const std::string& path) {
    hm_test::write_script(home() / "login-shell", "PATH='" + path + "'; export PATH; exec env -0");
    shell_.emplace("SHELL", (home() / "login-shell").c_str());
  }
  void settings(const std::string& text) {
    fs::create_directories(data());
    hm_test::write_file(data() / "settings.json", text);
  }
  std::optional<hm_test::ScopedEnv> shell_;
  hm_test::ScopedEnv unset_kit_registry_{"DADUDARI_NPM_REGISTRY", nullptr};
  hm_test::ScopedEnv unset_app_registry_{"HOLLOWMERE_NPM_REGISTRY", nullptr};
};

// The program and arguments npm_process prepares (a Command itself cannot
// leave a coroutine through co_spawn: it has no default value).
struct Prepared {
  std::string program;
  std::vector<std::string> arguments;
};
Prepared npm_process(std::vector<std::string> args, const fs::path& cwd) {
  return hm_test::run_async([](std::vector<std::string> a, fs::path d) -> boost::asio::awaitable<Prepared> {
    auto prepare = common::process::env::npm_process(std::move(a), std::move(d));
    auto cmd = co_await std::move(prepare);
    co_return Prepared{cmd.program(), cmd.arguments()};
  }(std::move(args), cwd));
}

// Whether any process still runs with `part` in its command line, waiting
// for the kernel to end those already killed.
bool runs_with(const std::string& part) {
  return !hm_test::eventually([&] {
    for (const auto& [pid, info] : common::process::table::snapshot()) {
      if (info.zombie) continue;
      for (const auto& arg : info.args)
        if (arg.find(part) != std::string::npos) return false;
    }
    return true;
  });
}

TEST_F(NpmTest, NpmRunsAsNodeOnItsCliScriptAndStreamsItsLines) {
  hm_test::LogCapture log("common::process::env");
  auto cmd = npm_process({"--version"}, home());
  EXPECT_EQ(cmd.program, "node");
  ASSERT_EQ(cmd.arguments.size(), 2u);
  auto script_path = fs::path(cmd.arguments[0]);
  EXPECT_EQ(script_path.filename(), "npm-cli.js");
  EXPECT_TRUE(fs::exists(script_path));
  EXPECT_TRUE(log.contains("[npm] node " + script_path.string() + " --version")) << log.text();

  std::vector<std::string> lines;
  auto run = hm_test::run_async(install::npm_command_streaming(
      {"--version"}, home(), [&](std::string line) { lines.push_back(std::move(line)); }, {}));
  EXPECT_TRUE(run.status.success());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(stdout: \d+\.\d+\.\d+)"))) << lines[0];
  EXPECT_EQ(run.out, lines[0].substr(8) + "\n");
}

class FakeNode : public NpmTest {
 protected:
  FakeNode() { login_path((fake() / "bin").string() + ":/usr/bin:/bin"); }
  fs::path fake() const { return home() / "fake-node"; }
  // A node that names itself, records its arguments and answers as told.
  void node(const std::string& otherwise) {
    hm_test::write_script(fake() / "bin" / "node",
                          "if [ \"$1\" = -p ]; then echo '" + (fake() / "bin" / "node").string() +
                              "'; exit 0; fi\necho \"$@\" >> '" + (fake() / "args").string() + "'\n" + otherwise);
  }
  void npm_cli(const fs::path& relative) {
    fs::create_directories((fake() / relative).parent_path());
    hm_test::write_file(fake() / relative, "");
  }
  std::string recorded() const { return fs::exists(fake() / "args") ? hm_test::read_file(fake() / "args") : ""; }
};

TEST_F(FakeNode, NpmCliIsLookedForNextToNodeFirst) {
  node("exit 0");
  npm_cli("lib/node_modules/npm/bin/npm-cli.js");
  auto cmd = npm_process({"x"}, home());
  EXPECT_EQ(cmd.arguments[0], (fake() / "bin" / "../lib/node_modules/npm/bin/npm-cli.js").string());
  npm_cli("bin/node_modules/npm/bin/npm-cli.js");
  cmd = npm_process({"x"}, home());
  EXPECT_EQ(cmd.arguments[0], (fake() / "bin" / "node_modules/npm/bin/npm-cli.js").string());
}

TEST_F(FakeNode, NodeThatCannotSayWhereItIsOrHasNoNpm) {
  hm_test::write_script(fake() / "bin" / "node", "exit 0");
  EXPECT_EQ(hm_test::error_of([&] { npm_process({}, home()); }), "cannot determine node install directory");

  node("exit 0");
  for (const char* fixed : {"/opt/homebrew/lib/node_modules/npm/bin/npm-cli.js",
                            "/usr/local/lib/node_modules/npm/bin/npm-cli.js", "/usr/share/nodejs/npm/bin/npm-cli.js"}) {
    if (fs::exists(fixed)) GTEST_SKIP() << fixed << " exists on this machine";
  }
  auto bin = (fake() / "bin").string();
  EXPECT_EQ(hm_test::error_of([&] { npm_process({}, home()); }),
            "npm-cli.js not found in any of: [\"" + bin + "/node_modules/npm/bin/npm-cli.js\", \"" + bin +
                "/../lib/node_modules/npm/bin/npm-cli.js\", \"/opt/homebrew/lib/node_modules/npm/bin/npm-cli.js\", "
                "\"/usr/local/lib/node_modules/npm/bin/npm-cli.js\", \"/usr/share/nodejs/npm/bin/npm-cli.js\"] "
                "\u2014 is npm installed with Node.js?");
}

TEST_F(FakeNode, GlobalInstallTargetsLatestAndNeedsNpmsPrefix) {
  npm_cli("bin/node_modules/npm/bin/npm-cli.js");
  hm_test::ScopedEnv registry("DADUDARI_NPM_REGISTRY", "http://registry.example");
  auto install_global = [&](const std::string& spec) {
    return hm_test::error_of(
        [&] { hm_test::run_async(install::auto_install_npm_global_package_with_progress_and_cancel(spec, {}, {})); });
  };
  // npm succeeds, but its prefix query prints only blank lines.
  node("case \"$2\" in install) exit 0 ;; esac; printf '\\n  \\n'");
  EXPECT_EQ(install_global("@google/gemini-cli"), "npm prefix -g returned no output");
  auto cli = (fake() / "bin" / "node_modules/npm/bin/npm-cli.js").string();
  EXPECT_EQ(recorded(),
            cli + " install -g @google/gemini-cli@latest --registry http://registry.example\n" + cli + " prefix -g\n");
  EXPECT_FALSE(fs::exists(home() / ".profile"));

  node("case \"$2\" in install) exit 0 ;; esac; echo ' boom ' >&2; exit 1");
  EXPECT_EQ(install_global("tool@1.0.0"), "npm prefix -g failed: boom");
  node("echo 'npm error 404' >&2; exit 1");
  EXPECT_EQ(install_global("tool"), "npm install -g tool@latest failed: npm error 404");
}

TEST_F(NpmTest, RegistryFromTheEnvironmentAndNoLoginInAnyText) {
  hm_test::HttpServer first;
  hm_test::HttpServer second;
  auto with_login = [](const hm_test::HttpServer& s) {
    return "http://user:s3cret@127.0.0.1:" + std::to_string(s.port()) + "/";
  };
  hm_test::ScopedEnv app_registry("HOLLOWMERE_NPM_REGISTRY", with_login(first).c_str());
  hm_test::LogCapture log("common::process::env");
  std::vector<std::string> lines;
  auto dir = data() / "tools";
  auto message = hm_test::error_of([&] {
    hm_test::run_async(install::auto_install_npm_package_in_dir_with_progress_and_cancel(
        "semver@7.6.3", dir, [&](std::string l) { lines.push_back(std::move(l)); }, {}));
  });
  EXPECT_THAT(message, StartsWith("npm install semver@7.6.3 failed: "));
  EXPECT_GE(first.hits("/semver"), 1);
  EXPECT_EQ(hm_test::read_file(dir / "package.json"), install::kManagedPackageJson);
  EXPECT_EQ(install::kManagedPackageJson.size(), 53u);
  EXPECT_THAT(log.text(), HasSubstr(" install semver@7.6.3 --registry http://***@127.0.0.1:"));
  for (const auto& text : std::vector<std::string>{message, log.text()}) EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("s3cret")));
    EXPECT_TRUE(line.starts_with("stdout: ") || line.starts_with("stderr: ")) << line;
  }

  // DADUDARI_NPM_REGISTRY wins; a package.json of the directory's own stays as it is.
  hm_test::write_file(dir / "package.json", R"({"name":"mine"})");
  hm_test::ScopedEnv kit_registry("DADUDARI_NPM_REGISTRY", second.url("/").c_str());
  hm_test::error_of([&] {
    hm_test::run_async(install::auto_install_npm_package_in_dir_with_progress_and_cancel("semver@7.6.3", dir, {}, {}));
  });
  EXPECT_GE(second.hits("/semver"), 1);
  EXPECT_EQ(first.hits("/semver"), 1);
  EXPECT_EQ(hm_test::read_file(dir / "package.json"), R"({"name":"mine"})");
}

TEST_F(NpmTest, PastedTokenHoldingSlashesStaysOutOfTheLogLine) {
  hm_test::ScopedEnv app_registry("HOLLOWMERE_NPM_REGISTRY", "http://user:s3c/ret+t0k=@127.0.0.1:9/");
  hm_test::LogCapture log("common::process::env");
  npm_process(install::npm_install_args({"install", "semver@7.6.3"}), data());
  EXPECT_THAT(log.text(), HasSubstr("[npm] node "));
  EXPECT_THAT(log.text(), HasSubstr(" install semver@7.6.3 --registry http://***@127.0.0.1:9/"));
  EXPECT_THAT(log.text(), Not(HasSubstr("s3c")));
  EXPECT_THAT(log.text(), Not(HasSubstr("t0k")));
}

TEST_F(NpmTest, CancelWhileNpmRunsEndsItsWholeGroup) {
  hm_test::HttpServer stalled;
  stalled.handle("/semver", [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.wait_for_close(std::chrono::seconds(60));
  });
  auto registry = stalled.url("/");
  hm_test::ScopedEnv env("HOLLOWMERE_NPM_REGISTRY", registry.c_str());
  try {
    hm_test::run_async(install::auto_install_npm_package_in_dir_with_progress_and_cancel(
        "semver@7.6.3", data() / "tools", {}, [&] { return stalled.hits("/semver") > 0; }));
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "running npm install semver@7.6.3");
    EXPECT_STREQ(e.what(), "running npm install semver@7.6.3: install cancelled");
    EXPECT_THROW(std::rethrow_exception(e.cause()), common::install_callbacks::Cancelled);
  }
  EXPECT_FALSE(runs_with(registry)) << "a process of npm's group is still running";
}

TEST_F(NpmTest, AnAgentsOwnInstallScriptRunsAndNoDependencysDoes) {
  // Two local packages, each with an install script that leaves a mark named
  // by its package: the agent, and a dependency of it.
  auto package = [&](const std::string& name, const std::string& dependencies) {
    const fs::path dir = home() / "src" / name;
    fs::create_directories(dir);
    hm_test::write_file(dir / "mark.js",
                        "require('fs').writeFileSync(require('path').join(process.env.HOME, 'ran-' + "
                        "require('./package.json').name), '')\n");
    hm_test::write_file(dir / "package.json", R"({"name":")" + name + R"(","version":"1.0.0","bin":{")" + name +
                                                  R"(":"mark.js"},"scripts":{"postinstall":"node mark.js"},)" +
                                                  R"("dependencies":)" + dependencies + "}");
    auto packed = hm_test::run({"/bin/sh", "-c", "cd '" + dir.string() + "' && npm pack --silent 2>&1"});
    return dir / std::string(common::unicode::trim(packed.out));
  };
  const fs::path dependency = package("hm-test-dependency", "{}");
  const fs::path agent = package("hm-test-agent", R"({"hm-test-dependency":"file:)" + dependency.string() + R"("})");
  std::vector<std::string> lines;
  hm_test::run_async(install::auto_install_npm_agent_cli_in_dir_with_progress_and_cancel(
      "hm-test-agent@file:" + agent.string(), data() / "plugins", [&](std::string l) { lines.push_back(std::move(l)); },
      {}));
  EXPECT_TRUE(fs::exists(home() / "ran-hm-test-agent"));
  EXPECT_FALSE(fs::exists(home() / "ran-hm-test-dependency"));
  EXPECT_TRUE(fs::exists(data() / "plugins" / "node_modules" / "hm-test-dependency" / "package.json"));
  EXPECT_TRUE(fs::is_symlink(data() / "plugins" / "node_modules" / ".bin" / "hm-test-agent"));
}

TEST_F(NpmTest, RealInstallOfAPinnedPackageWithABin) {
  std::vector<std::string> lines;
  hm_test::run_async(install::auto_install_npm_agent_with_progress_and_cancel(
      "semver@7.6.3", [&](std::string l) { lines.push_back(std::move(l)); }, [] { return false; }));
  auto plugins = data() / "plugins";
  // Written before npm ran; npm then added the package to it.
  auto manifest = common::Json::parse(hm_test::read_file(plugins / "package.json"));
  EXPECT_EQ(manifest["name"], "hollowmere-managed");
  EXPECT_EQ(manifest["private"], true);
  EXPECT_EQ(manifest["dependencies"]["semver"], "^7.6.3");
  EXPECT_TRUE(fs::is_symlink(plugins / "node_modules" / ".bin" / "semver"));
  EXPECT_EQ(common::process::env::resolve_acp_agent_bin("semver"),
            fs::canonical(plugins / "node_modules" / "semver" / "bin" / "semver.js"));
  EXPECT_TRUE(install::npm_package_installed("semver@7.6.3", "semver"));
  EXPECT_FALSE(install::npm_package_installed("semver@7.6.4", "semver"));
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("stdout: ") || line.starts_with("stderr: ")) << line;
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Installing Hollowmere portable Node.js"), 0);

  auto bin = common::process::env::resolve_acp_agent_bin("semver");
  auto run = hm_test::run({"/bin/sh", "-c", "node '" + bin.string() + "' 1.2.3 2>&1"});
  EXPECT_EQ(run.out, "1.2.3\n");
}

TEST_F(NpmTest, RealGlobalInstallPutsNpmsBinOnTheUsersPath) {
  auto prefix = home() / "npm-global";
  hm_test::ScopedEnv npm_prefix("NPM_CONFIG_PREFIX", prefix.c_str());
  std::vector<std::string> lines;
  hm_test::run_async(install::auto_install_npm_global_package_with_progress_and_cancel(
      "semver@7.6.3", [&](std::string l) { lines.push_back(std::move(l)); }, {}));
  EXPECT_TRUE(fs::exists(prefix / "bin" / "semver"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Added " + (prefix / "bin").string() + " to user PATH");
  // SHELL is the test's own login shell, neither bash, zsh nor fish.
  EXPECT_THAT(hm_test::read_file(home() / ".profile"), HasSubstr("*) export PATH=\"$PATH:$HOME/npm-global/bin\" ;;"));
}

TEST_F(NpmTest, AutomaticAgentInstallsTakePinnedSpecsOnly) {
  for (const char* spec : {"pi-acp", "pi-acp@latest", "pi-acp@^0.0.27", "pi-acp@"}) {
    EXPECT_EQ(hm_test::error_of([&] { hm_test::run_async(install::auto_install_npm_agent(spec)); }),
              std::string(spec) + " is not a pinned npm package");
  }
  EXPECT_FALSE(fs::exists(data() / "plugins"));
  EXPECT_TRUE(install::is_pinned_npm_spec("@agentclientprotocol/claude-agent-acp@0.66.0"));
  EXPECT_TRUE(install::is_pinned_npm_spec("pkg@1.0.0-beta.2+build.5"));
  EXPECT_FALSE(install::is_pinned_npm_spec("pkg@1.0"));
}

TEST_F(NpmTest, PortableNodeStepRunsOnlyWhenAskedAndNeeded) {
  std::vector<std::string> lines;
  auto progress = [&](std::string l) { lines.push_back(std::move(l)); };
  // Off: nothing happens, whatever the cancel check says.
  hm_test::run_async(install::ensure_managed_node_for_npm(progress, [] { return true; }));
  EXPECT_TRUE(lines.empty());
}

TEST_F(NpmTest, PortableNodeStepKeepsAReadyManagedNode) {
  settings(R"({"dadudari":{"portable_toolchain":true}})");
  auto release = data() / "runtime" / "node" / "versions" / "v20.0.0";
  hm_test::write_script(release / "bin" / "node", "echo v20.0.0");
  common::toolchain::write_runtime_manifest(common::toolchain::node_manifest_path(), "v20.0.0", release);
  std::vector<std::string> lines;
  hm_test::run_async(install::ensure_managed_node_for_npm([&](std::string l) { lines.push_back(l); }, {}));
  EXPECT_TRUE(lines.empty());
}

TEST_F(NpmTest, PortableNodeStepInstallsWhenMissing) {
  settings(R"({"dadudari":{"portable_toolchain":true}})");
  std::vector<std::string> lines;
  auto message = hm_test::error_of([&] {
    hm_test::run_async(
        install::ensure_managed_node_for_npm([&](std::string l) { lines.push_back(l); }, [] { return true; }));
  });
  EXPECT_EQ(message, "install cancelled");
  EXPECT_EQ(lines, std::vector<std::string>{"Installing Hollowmere portable Node.js"});
}

TEST_F(NpmTest, ProgramLookupUsesTheChildPath) {
  EXPECT_TRUE(install::is_program_available("sh"));
  EXPECT_FALSE(install::is_program_available("hm-no-such-program"));
}

TEST_F(NpmTest, AgentInstallCommandsRunOnlyWhenStartedExplicitly) {
  auto marker = home() / "ran";
  auto command = "curl -fsSL https://example.invalid/install.sh | bash; touch '" + marker.string() + "'";
  EXPECT_EQ(
      hm_test::error_of([&] { hm_test::run_async(install::auto_install_agent_cmd_with_output(command, "kiro")); }),
      "kiro is not installed. Install it with: " + command);
  EXPECT_FALSE(fs::exists(marker));

  EXPECT_EQ(install::install_command_invocation("a | b"),
            (std::pair<std::string, std::vector<std::string>>{"sh", {"-lc", "a | b"}}));

  std::vector<std::string> lines;
  auto output = hm_test::run_async(
      install::run_agent_install_command("echo fetched; echo note >&2; touch '" + marker.string() + "'", "kiro",
                                         [&](std::string l) { lines.push_back(std::move(l)); }, {}));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(output.stdout_text, "fetched\n");
  EXPECT_EQ(output.stderr_text, "note\n");
  EXPECT_THAT(lines, testing::UnorderedElementsAre("stdout: fetched", "stderr: note"));

  EXPECT_EQ(hm_test::error_of([&] {
              hm_test::run_async(install::run_agent_install_command("echo ' oops ' >&2; exit 3", "kiro", {}, {}));
            }),
            "install kiro failed: oops");
  EXPECT_EQ(hm_test::error_of([&] {
              hm_test::run_async(install::run_agent_install_command("sleep 30", "kiro", {}, [] { return true; }));
            }),
            "running install cmd for kiro: install cancelled");
}

}  // namespace
