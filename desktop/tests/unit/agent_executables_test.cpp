// The agent-executable commands against a local npm registry (verdaccio)
// holding two versions of a stand-in Claude Code package, the older one
// installed globally under the test's own npm prefix. A wrapper in front of
// the real npm plays the failing, hanging and prompting cases, as a file of
// the test's home says.

#include "probe_client.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace hm_desktop_probe_test {
namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr const char* kPackage = "@anthropic-ai/claude-code";

// The path is trimmed because it is pasted into the wrapper script's last line. Calling npm by
// this full path keeps the wrapper from finding itself first in PATH and running itself without
// end.
std::string real_npm() {
  std::string out = run_in(fs::current_path(), {"sh", "-c", "command -v npm"});
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Builds everything in the constructor, and the order matters: both versions are published before
// the install that needs one of them, and the wrapper is written last, so the set-up itself talks
// to the real npm.
class AgentExecutables : public hm_test::TempHomeTest {
 protected:
  AgentExecutables() : registry_(home() / "registry") {
    for (const char* version : {"1.0.0", "2.0.0"}) {
      const fs::path dir = home() / "packages" / version;
      hm_test::write_file(dir / "package.json",
                          Json{{"name", kPackage}, {"version", version}, {"bin", {{"claude", "cli.js"}}}}.dump(2));
      // The script prints its own version, for example "1.0.0 (Claude Code)", so running the
      // installed file shows which version is really there.
      hm_test::write_file(dir / "cli.js",
                          std::string("#!/usr/bin/env node\nconsole.log('") + version + " (Claude Code)');\n");
      registry_.publish(dir);
    }
    // Asking for 1.0.0 by number leaves the installation one version behind the registry's 2.0.0,
    // which the update below depends on.
    run_in(home(), {"npm", "install", "-g", "--prefix", prefix().string(), "--registry", registry_.url(),
                    "--ignore-scripts", std::string(kPackage) + "@1.0.0"});
    const fs::path wrapper = home() / "fakebin" / "npm";
    // The case word is the scenario and npm's first argument joined by a colon, such as
    // "hang:view". A scenario therefore touches one subcommand only. Other calls, and a missing or
    // empty scenario file, which gives ":view", fall through to the real npm.
    hm_test::write_file(wrapper,
                        "#!/bin/sh\n"
                        "case \"$(cat \"$HOME/npm-scenario\" 2>/dev/null):$1\" in\n"
                        "  hang:view) exec sleep 60 ;;\n"
                        "  quiet:install) exit 1 ;;\n"
                        "  noisy:install) printf '\\n  \\n' >&2; printf '\\n  out line  \\nmore\\n'; exit 3 ;;\n"
                        "  prompt:install) printf 'Proceed? '; read answer; exit 0 ;;\n"
                        "esac\n"
                        "exec " +
                            real_npm() + " \"$@\"\n");
    fs::permissions(wrapper, static_cast<fs::perms>(0755));
    // Login shells reset PATH: the test's own start-up file puts the wrapper first.
    hm_test::write_file(home() / ".profile", "PATH=\"" + (home() / "fakebin").string() + ":$PATH\"\nexport PATH\n");
    // This program lies outside the npm prefix, so it can be run and asked for its version but
    // belongs to no npm installation.
    manual_ = home() / "bin" / "my-claude";
    hm_test::write_file(manual_, "#!/bin/sh\necho '9.9.9 (manual)'\n");
    fs::permissions(manual_, static_cast<fs::perms>(0755));
  }

  fs::path prefix() const { return home() / "npm-global"; }
  fs::path installed() const { return prefix() / "bin" / "claude"; }
  // The wrapper reads the file again on each call, so a scenario can change while the probe keeps
  // running.
  void scenario(const std::string& name) const { hm_test::write_file(home() / "npm-scenario", name); }

  std::map<std::string, std::string> env() const {
    return {{"NPM_CONFIG_PREFIX", prefix().string()},
            {"NPM_CONFIG_REGISTRY", registry_.url()},
            {"PATH", (home() / "fakebin").string() + ":" + std::getenv("PATH")}};
  }

  Registry registry_;
  fs::path manual_;
};

// The steps build on one another: the update to 2.0.0 changes what the second version check sees,
// and the stored choices are counted at the end.
TEST_F(AgentExecutables, ListedComparedUpdatedAndRefused) {
  ProbeProcess probe(std::nullopt, env());
  int id = 0;
  // The id differs from call to call, so it is taken out before whole answers are compared.
  auto call = [&](const std::string& name, const Json& args) {
    Json answer = probe.call(id++, name, args);
    answer.erase("id");
    return answer;
  };
  const std::string path = installed().string();

  const Json resolution = call("launcher_agent_executable_resolution", {{"agentId", "Claude"}, {"scan", true}});
  ASSERT_TRUE(resolution["ok"].get<bool>()) << resolution;
  EXPECT_EQ(resolution["value"]["agentId"], "claude");
  // The machine may have other installations of the same agent, so only candidates at the test's
  // own path are kept. Exactly one must remain, which also rules out a double listing.
  std::vector<Json> ours;
  for (const auto& candidate : resolution["value"]["candidates"])
    if (candidate["path"] == path) ours.push_back(candidate);
  ASSERT_EQ(ours.size(), 1u) << resolution;
  EXPECT_EQ(ours[0]["source"], "npm_global");
  EXPECT_EQ(ours[0]["version"], "1.0.0 (Claude Code)");
  EXPECT_EQ(ours[0]["updateCommand"], "npm install -g @anthropic-ai/claude-code@latest");
  // The listing leaves the newest version open even with a scan; the separate command below is
  // what fills it in.
  EXPECT_EQ(ours[0]["latestVersion"], nullptr);
  EXPECT_EQ(ours[0]["updateAvailable"], nullptr);

  // The blanks around the path must be gone from the answer, which carries the bare path.
  const Json latest{{"agentId", "claude"}, {"executablePath", " " + path + " "}};
  EXPECT_EQ(call("launcher_agent_executable_latest", latest),
            ok({{"path", path}, {"latestVersion", "2.0.0"}, {"updateAvailable", true}}));
  EXPECT_EQ(call("launcher_update_agent", {{"agentId", "claude"}, {"executablePath", path}}), ok(nullptr));
  EXPECT_EQ(run_in(home(), {installed().string()}), "2.0.0 (Claude Code)\n");
  EXPECT_EQ(call("launcher_agent_executable_latest", latest),
            ok({{"path", path}, {"latestVersion", "2.0.0"}, {"updateAvailable", false}}));

  scenario("hang");
  // The wrapper would sleep for 60 seconds here. The answer must come back as a success with both
  // values null, and not before 7 seconds, so a slow registry is given time before it is given up.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("launcher_agent_executable_latest", latest),
            ok({{"path", path}, {"latestVersion", nullptr}, {"updateAvailable", nullptr}}));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(7));

  const Json update{{"agentId", "claude"}, {"executablePath", path}};
  scenario("quiet");
  EXPECT_EQ(call("launcher_update_agent", update), failed("agent update failed"));
  scenario("noisy");
  // The error output holds only blank lines, so the message comes from standard output: its first
  // line with text, trimmed from "  out line  " to "out line", without the "more" that follows.
  EXPECT_EQ(call("launcher_update_agent", update), failed("out line"));
  scenario("prompt");
  EXPECT_EQ(call("launcher_update_agent", update), ok(nullptr)) << "the question reads the end of its input";
  scenario("");

  // An unknown agent is quoted as it was sent, with its leading blank, unlike the paths, which are
  // trimmed.
  EXPECT_EQ(call("launcher_agent_executable_latest", {{"agentId", " Nope"}, {"executablePath", path}}),
            failed("unknown agent: ' Nope'"));
  // Two blanks trim to an empty path, so the message ends right after the colon and its space.
  EXPECT_EQ(call("launcher_agent_executable_latest", {{"agentId", "claude"}, {"executablePath", "  "}}),
            failed("executable path is not a file: "));
  EXPECT_EQ(call("launcher_update_agent", {{"agentId", "claude"}, {"executablePath", home().string()}}),
            failed("executable path is not a file: " + home().string()));
  EXPECT_EQ(call("launcher_set_agent_executable_path", {{"agentId", "claude-desktop"}, {"executablePath", "/no/such"}}),
            failed("agent path is not a valid executable file: /no/such"));
  EXPECT_EQ(call("launcher_update_agent", {{"agentId", "claude"}, {"executablePath", manual_.string()}}),
            failed("no update command for Manual path"));

  // A path detection does not know is stored as a manual path with its version.
  EXPECT_EQ(
      call("launcher_set_agent_executable_path", {{"agentId", "claude"}, {"executablePath", manual_.string() + " "}}),
      ok(nullptr));
  // The path was sent with a trailing blank and is stored without it. The chosen program also
  // comes first among the candidates.
  const Json chosen = call("launcher_agent_executable_resolution", {{"agentId", "claude"}});
  EXPECT_EQ(chosen["value"]["configuredPath"], manual_.string());
  EXPECT_EQ(chosen["value"]["selected"]["source"], "manual_path");
  EXPECT_EQ(chosen["value"]["selected"]["sourceLabel"], "Manual path");
  EXPECT_EQ(chosen["value"]["selected"]["version"], "9.9.9 (manual)");
  EXPECT_EQ(chosen["value"]["candidates"][0]["path"], manual_.string());
  // A request without a path is accepted as well and causes the second of the two notices counted
  // below.
  EXPECT_EQ(call("launcher_set_agent_executable_path", {{"agentId", "claude"}}), ok(nullptr));
  EXPECT_EQ(probe.finish(), 0);
  int notices = 0;
  // Each comparison adds 0 or 1. The manual path and the request without a path make 2, while the
  // refused "/no/such" adds nothing.
  for (const auto& event : probe.events()) notices += event["event"] == "launch-config-changed";
  EXPECT_EQ(notices, 2) << "one per stored choice, none for a refusal";
}

}  // namespace
}  // namespace hm_desktop_probe_test
