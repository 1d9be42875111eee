#include "common/agent/runtime/program.hpp"

#include "common/agent_state.hpp"
#include "common/config/store.hpp"
#include "common/json.hpp"
#include "common/resources/agents.hpp"
#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace common::agent::runtime {
namespace {

namespace fs = std::filesystem;
using hm_test::run_async;
using hm_test::ScopedEnv;

class ProgramResolution : public hm_test::TempHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    common::config::reload();
  }
  void TearDown() override { common::config::reload(); }

  void managed_toolchain() {
    hm_test::write_file(data() / "settings.json", R"({"dadudari":{"toolchain_mode":"managed"}})");
    common::config::reload();
  }
  fs::path program(const fs::path& path) {
    fs::create_directories(path.parent_path());
    hm_test::write_file(path, "#!/bin/sh\necho 1.0.0\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string error_of_resolution(const std::string& agent) {
    try {
      run_async(resolve_agent_program(agent));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "resolved";
  }
};

TEST_F(ProgramResolution, BuiltInAgentOverridePathMustBeAFile) {
  fs::create_directories(home() / "agent-dir");
  {
    ScopedEnv path("HOLLOWMERE_HM_AGENT_PATH", (home() / "agent-dir").c_str());
    EXPECT_EQ(error_of_resolution("hm-agent"),
              "HOLLOWMERE_HM_AGENT_PATH is not a file: \"" + (home() / "agent-dir").string() + "\"");
  }
  {
    ScopedEnv path("HOLLOWMERE_HM_AGENT_PATH", "");
    EXPECT_EQ(error_of_resolution("hm-agent"), "HOLLOWMERE_HM_AGENT_PATH is not a file: \"\"");
  }
  fs::path entry = program(home() / "agent/main.js");
  ScopedEnv path("HOLLOWMERE_HM_AGENT_PATH", entry.c_str());
  ResolvedAgentProgram resolved = run_async(resolve_agent_program("hm-agent"));
  EXPECT_EQ(resolved.program, "node");
  EXPECT_EQ(resolved.args, std::vector<std::string>{entry.string()});
  EXPECT_FALSE(resolved.selected);
}

// A registry that takes connections and never answers: the install is
// stopped at its limit and the start fails naming it, having said all along
// what it installs and for how long it has.
TEST_F(ProgramResolution, HungAdapterInstallEndsAtItsLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string registry = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  ScopedEnv app_registry("HOLLOWMERE_NPM_REGISTRY", registry.c_str());

  const std::string package = "@agentclientprotocol/claude-agent-acp@0.66.0";
  std::vector<AdapterInstall> reports;
  InstallReport report = [&reports](AdapterInstall news) -> boost::asio::awaitable<void> {
    reports.push_back(std::move(news));
    co_return;
  };
  std::string error;
  try {
    run_async(resolve_npm_acp_entry("claude", package, "claude-agent-acp", std::chrono::milliseconds(4500), report));
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::close(listener);
  EXPECT_EQ(error.substr(0, error.find(':')), "npm install " + package + " did not finish within 4.5s");
  EXPECT_FALSE(fs::exists(data() / "plugins/node_modules/.bin/claude-agent-acp"));

  ASSERT_GE(reports.size(), 3u) << "a start, a report a period, the end";
  EXPECT_EQ(reports.front().state, AdapterInstall::State::Running);
  EXPECT_EQ(reports.front().elapsed.count(), 0);
  EXPECT_EQ(reports.back().state, AdapterInstall::State::Failed);
  EXPECT_EQ(reports.back().text, error);
  EXPECT_GE(reports.back().elapsed.count(), 4);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].agent_id, "claude");
    EXPECT_EQ(reports[i].package, package);
    if (i > 0) {
      EXPECT_GE(reports[i].elapsed, reports[i - 1].elapsed);
    }
    if (i + 1 < reports.size()) {
      EXPECT_EQ(reports[i].state, AdapterInstall::State::Running);
    }
  }
}

TEST_F(ProgramResolution, UnknownIdsAreExact) {
  EXPECT_EQ(error_of_resolution("Gemini"), "No resource definition for agent 'Gemini'");
}

TEST_F(ProgramResolution, ManagedToolchainWithoutTheAgentFailsBeforeAnyAdapterInstall) {
  managed_toolchain();
  EXPECT_EQ(error_of_resolution("claude"),
            "Claude Code is not installed in the Hollowmere managed toolchain. Install it with Dadudari, or switch "
            "Settings > General > Agent Toolchain to System to use a local installation.");
  EXPECT_FALSE(fs::exists(data() / "plugins"));
}

TEST_F(ProgramResolution, ConfiguredExecutableRunsANativeAgent) {
  fs::path gemini = program(home() / "tools/bin/gemini");
  common::agent_state::write_agent_executable("gemini", common::agent_state::AgentExecutablePreference::manual(gemini));
  ScopedEnv override_path("HOLLOWMERE_HM_AGENT_PATH", "/nowhere");  // read for the built-in agent only
  ResolvedAgentProgram resolved = run_async(resolve_agent_program("gemini"));
  EXPECT_EQ(resolved.program, gemini.string());
  ASSERT_TRUE(resolved.selected);
  EXPECT_EQ(resolved.selected->path, gemini.string());
  EXPECT_FALSE(resolved.args.empty());
}

TEST_F(ProgramResolution, InstalledAdapterRunsUnderNodeAndKeepsTheSelectedExecutable) {
  fs::path codex = program(home() / "tools/bin/codex");
  common::agent_state::write_agent_executable("codex", common::agent_state::AgentExecutablePreference::manual(codex));
  // An installed adapter: its bin link inside the plug-in folder's node_modules.
  fs::path package_dir = data() / "plugins/node_modules/@agentclientprotocol/codex-acp";
  fs::path script = program(package_dir / "dist/index.js");
  const std::string spec = *common::resources::agent_by_id("codex")->acp.npm_package;
  hm_test::write_file(
      package_dir / "package.json",
      common::Json({{"name", "@agentclientprotocol/codex-acp"}, {"version", spec.substr(spec.rfind('@') + 1)}}).dump());
  fs::create_directories(data() / "plugins/node_modules/.bin");
  fs::create_symlink(script, data() / "plugins/node_modules/.bin/codex-acp");
  ResolvedAgentProgram resolved = run_async(resolve_agent_program("codex"));
  EXPECT_EQ(resolved.program, "node");
  EXPECT_EQ(resolved.args, std::vector<std::string>{fs::canonical(script).string()});
  ASSERT_TRUE(resolved.selected);
  EXPECT_EQ(resolved.selected->path, codex.string());
}

TEST_F(ProgramResolution, RuntimeFoldersOnlyForTheBuiltInAgent) {
  const EnvList given{{"HOLLOWMERE_DATA_DIR", "/mine"}, {"A", "1"}, {"HOLLOWMERE_AGENT_DIR", "/x"}, {"B", "2"}};
  EnvList claude = given;
  append_agent_runtime_env(claude, "claude");
  EXPECT_EQ(claude, given);
  EnvList built_in = given;
  append_agent_runtime_env(built_in, "hm-agent");
  EXPECT_EQ(built_in, (EnvList{{"A", "1"},
                               {"B", "2"},
                               {"HOLLOWMERE_AGENT_DIR", (data() / "agents/hm-agent").string()},
                               {"HOLLOWMERE_DATA_DIR", data().string()}}));
}

TEST(SelectedAgentEnv, PathPutsTheExecutablesFolderFirst) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::optional<std::string> selected;
    Map child;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/opt/a/bin/codex", {{"PATH", "/usr/bin:/opt/a/bin"}}, "/opt/a/bin:/usr/bin:/opt/a/bin"},
      {"/opt/a/bin/codex", {}, "/opt/a/bin"},
      {"codex", {{"PATH", "/usr/bin"}}, std::nullopt},
      {std::nullopt, {{"PATH", "/usr/bin"}}, std::nullopt},
      {"/opt/a:b/codex", {{"PATH", "/usr/bin"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(selected_agent_path_env(c.selected, c.child), c.path) << c.path.value_or("-");
}

TEST(SelectedAgentEnv, CodexPathUnlessGivenAlready) {
  using Map = std::map<std::string, std::string>;
  const std::optional<std::string> exe = "/opt/codex";
  EXPECT_EQ(selected_agent_executable_env("codex", exe, {}, {}),
            (std::pair<std::string, std::string>("CODEX_PATH", "/opt/codex")));
  EXPECT_EQ(selected_agent_executable_env("claude", exe, {}, {}), std::nullopt);
  EXPECT_EQ(selected_agent_executable_env("codex", std::nullopt, {}, {}), std::nullopt);
  EXPECT_EQ(selected_agent_executable_env("codex", exe, Map{{"CODEX_PATH", "/c"}}, {}), std::nullopt);
  EXPECT_EQ(selected_agent_executable_env("codex", exe, {}, {{"CODEX_PATH", "/mine"}}), std::nullopt);
}

}  // namespace

}  // namespace common::agent::runtime
