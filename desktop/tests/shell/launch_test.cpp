// Launches as a person makes them: from a page of the development server
// and from the tray, through the real hm-launch into Debian's xterm, where a
// recording stand-in for `claude` writes down its working folder, arguments
// and environment.

#include "shell/support.hpp"

#include "common/config/store.hpp"
#include "common/json.hpp"
#include "common/profiles.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace hm_desktop_test {
namespace {

namespace fs = std::filesystem;
using common::Json;

// Both answers go into one object that is posted at the end, so the test gets no report until both
// calls have returned. The first call names only the agent, the second a profile and the target to
// launch it for.
constexpr const char* kLaunchScript = R"JS((async () => {
  await fetch('/go');
  const r = {};
  r.direct = await call('profiles_launch_direct', { agentId: 'claude' });
  await fetch('/next');
  r.profile = await call('profiles_launch', { id: 'p1', launchTarget: 'claude' });
  await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
})();)JS";

// Each run of the stand-in: "<folder>\n<arguments, one a line>" and its environment.
constexpr const char* kRecordingClaude = R"sh(#!/bin/sh
n=$(ls "$HM_RUNS" | grep -c '^args-')
env > "$HM_RUNS/env-$n.tmp"
{ pwd; printf '%s\n' "$@"; } > "$HM_RUNS/args-$n.tmp"
mv "$HM_RUNS/env-$n.tmp" "$HM_RUNS/env-$n"
mv "$HM_RUNS/args-$n.tmp" "$HM_RUNS/args-$n"
)sh";

// One recorded run, split at line breaks: an argument that holds a line break takes up several
// entries of `lines`.
struct AgentRun {
  std::vector<std::string> lines;  // the folder, then the arguments
  std::map<std::string, std::string> env;
};

AgentRun read_run(const fs::path& runs, int n) {
  AgentRun out;
  std::istringstream args(hm_test::read_file(runs / ("args-" + std::to_string(n))));
  for (std::string line; std::getline(args, line);) out.lines.push_back(line);
  std::istringstream env(hm_test::read_file(runs / ("env-" + std::to_string(n))));
  // The split is at the first equals sign, so `A=b=c` is kept as `A` with the value `b=c`. A line
  // without one, such as the rest of a value that spans lines, is dropped.
  for (std::string line; std::getline(env, line);)
    if (auto eq = line.find('='); eq != std::string::npos) out.env[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// The prefix covers the launch target and the launch id but not HOLLOWMERE_PROFILE_ID, which is
// why the direct runs are checked for that name separately.
bool has_launch_context(const AgentRun& run) {
  for (const auto& [name, value] : run.env)
    if (name.starts_with("HOLLOWMERE_LAUNCH_")) return true;
  return false;
}

TEST(DesktopLaunch, ThePageAndTheTrayOpenClaudeInXtermDirectAndUnderAProfile) {
  Session session;
  const fs::path bin = session.root() / "bin";
  const fs::path runs = session.root() / "runs";
  // The blank in the name is deliberate: if a step between the program and the agent split the
  // path at blanks, the recorded folder would no longer match.
  const fs::path workspace = session.root() / "work space";
  fs::create_directories(bin);
  fs::create_directories(runs);
  fs::create_directories(workspace);
  hm_test::write_file(bin / "claude", kRecordingClaude);
  fs::permissions(bin / "claude", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  hm_test::ScopedEnv path_env("PATH", path.c_str());
  hm_test::ScopedEnv runs_env("HM_RUNS", runs.c_str());
  const fs::path launcher = program_path("hollowmere-desktop-dev").parent_path() / ".." / "launcher" / "hm-launch";
  hm_test::ScopedEnv launcher_env("HOLLOWMERE_HM_LAUNCH_BIN", launcher.c_str());

  common::config::update_settings_json([&](Json& document) {
    document["onboarded"] = true;
    // The workspace and `--verbose` set here are what all four runs are checked for below, whether
    // a profile is used or not.
    document["launcher"] = Json{
        {"terminal", "xterm"},
        {"default_agent", "claude"},
        {"agents", {{"claude", {{"workspace", workspace.string()}, {"launch_args", {{"terminal", {"--verbose"}}}}}}}}};
  });
  // The id is what the page passes and what the runs carry in their environment. The tray shows
  // the label behind the provider's name, as "Custom - Anthropic p1".
  common::profiles::schema::ProfileDef profile;
  profile.id = "p1";
  profile.label = "Anthropic p1";
  profile.provider = "custom";
  profile.api_configs["anthropic"].enabled = true;
  profile.api_configs["anthropic"].base_url = "http://127.0.0.1:9/";
  profile.api_configs["anthropic"].model = "m";
  profile.credentials["api_key"] = "sk-test";
  common::profiles::save_profile(profile);

  hm_test::PortHolder holder(kServicePort);
  ASSERT_TRUE(holder.held()) << "port " << kServicePort << " is in use";

  DevPage page(page_with_script(kLaunchScript));
  // The second launch waits for the first one's run, so that the runs are
  // numbered in the order of the launches.
  page.server().handle("/next", [&runs](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    // The result is not looked at: if the first run never comes, the page still gets its answer
    // after the limit, and the checks below report the failure.
    hm_test::eventually([&] { return fs::exists(runs / "args-0"); }, kLimit);
    c.respond(200, "next", "text/plain");
  });

  Program program(program_path("hollowmere-desktop-dev"), session.root() / "dev.log");
  ASSERT_TRUE(hm_test::eventually([] { return TrayMenu::find("Quick Launch").has_value(); }, kLimit)) << program.log();
  page.go();
  const auto reported = page.report();
  ASSERT_TRUE(reported) << program.log();
  const Json& r = *reported;
  EXPECT_EQ(r["direct"], (Json{{"ok", true}, {"value", nullptr}})) << program.log();
  EXPECT_EQ(r["profile"], (Json{{"ok", true}, {"value", nullptr}})) << program.log();
  // An ok answer only says that the launch was made, so the run itself is waited for before the
  // tray adds the next one.
  ASSERT_TRUE(hm_test::eventually([&] { return fs::exists(runs / "args-1"); }, kLimit)) << program.log();

  // Each click waits for its own run, which fixes the numbers: 0 is the page's direct launch, 1
  // its profile launch, 2 Quick Launch and 3 the profile's tray entry.
  TrayMenu::click(TrayMenu::find("Quick Launch")->id);
  ASSERT_TRUE(hm_test::eventually([&] { return fs::exists(runs / "args-2"); }, kLimit)) << program.log();
  // The profile's entry under Claude Code ("launch_profile:p1:claude"); the
  // same label stands under each agent the profile serves.
  std::optional<MenuEntry> entry;
  std::optional<int> claude_depth;
  // This relies on the layout listing a parent before its children. With "Claude Code" at depth 1,
  // a matching label at depth 2 is taken and one at depth 3 is not; the next item at depth 1 or
  // less ends the section, before its own label is looked at.
  for (const auto& item : TrayMenu::layout()) {
    if (claude_depth && item.depth <= *claude_depth) claude_depth.reset();
    if (item.label == "Claude Code") claude_depth = item.depth;
    if (claude_depth && item.depth == *claude_depth + 1 && item.label == "Custom - Anthropic p1") entry = item;
  }
  ASSERT_TRUE(entry) << "the profile's entry under Claude Code";
  TrayMenu::click(entry->id);
  ASSERT_TRUE(hm_test::eventually([&] { return fs::exists(runs / "args-3"); }, kLimit)) << program.log();

  const std::string folder = fs::canonical(workspace).string();
  for (int n : {0, 2}) {
    const AgentRun run = read_run(runs, n);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], folder) << n;
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "--verbose"), run.lines.end()) << n;
    EXPECT_FALSE(has_launch_context(run)) << "a direct launch carries no launch context: " << n;
    EXPECT_EQ(run.env.count("HOLLOWMERE_PROFILE_ID"), 0u) << n;
  }
  for (int n : {1, 3}) {
    const AgentRun run = read_run(runs, n);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], folder) << n;
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "--verbose"), run.lines.end()) << n;
    // A missing name makes `at` throw, which fails the test here instead of comparing with an
    // empty string.
    EXPECT_EQ(run.env.at("HOLLOWMERE_PROFILE_ID"), "p1") << n;
    EXPECT_EQ(run.env.at("HOLLOWMERE_LAUNCH_TARGET"), "claude") << n;
    EXPECT_EQ(run.env.at("HOLLOWMERE_LAUNCH_ID").size(), 36u) << n;
    EXPECT_EQ(run.env.count("ANTHROPIC_BASE_URL"), 1u) << "the rendered profile: " << n;
  }
  // Both runs used the same profile and agent, so the id has to belong to the single launch and
  // not to the profile.
  EXPECT_NE(read_run(runs, 1).env.at("HOLLOWMERE_LAUNCH_ID"), read_run(runs, 3).env.at("HOLLOWMERE_LAUNCH_ID"));

  // The files went with their launchers, from a folder only this user may enter.
  const fs::path profiles = session.root() / "run" / "hollowmere" / "launch" / "profiles";
  EXPECT_EQ(hm_test::mode_of(profiles), 0700u);
  EXPECT_TRUE(hm_test::eventually([&] { return fs::is_empty(profiles); }, kLimit)) << program.log();
  // One line for each of the four launches: direct ones go through the launcher as well.
  EXPECT_EQ(program.count("[launcher] hm-launch spawned pid="), 4) << program.log();
}

}  // namespace
}  // namespace hm_desktop_test
