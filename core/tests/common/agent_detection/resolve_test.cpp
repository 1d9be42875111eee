/*
 * Checks which executable an agent's command line ends up running, and when a scan is made to find
 * out. A configured executable wins; after it, managed mode takes the managed copy, and the other
 * modes take the system choice kept in the detection file. The first group of tests writes
 * detections and preferences straight into a temporary home, so that the choice is tested without
 * a scan. The second group puts real scripts on PATH or in the data directory, lets a scan fill
 * the file, and then checks when that cached answer is used again.
 */
#include "common/agent_detection/resolve.hpp"

#include "common/agent_detection/availability.hpp"
#include "common/agent_state.hpp"
#include "common/config/store.hpp"
#include "common/error.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace ad = common::agent_detection;
namespace av = common::agent_availability;
namespace fs = std::filesystem;
using common::agent_state::AgentExecutablePreference;
using hm_test::detection::error_of;
using hm_test::detection::run;
using hm_test::detection::symlink;
using hm_test::detection::write_program;
using Policy = av::AgentScanPolicy;

// Compared in full, so a change of wording must be made here too. The text uses the agent's
// display name, not the id "claude" that callers pass.
const std::string kClaudeMissing =
    "Claude Code is not installed in the Hollowmere managed toolchain. Install it with Dadudari, or switch Settings > "
    "General > Agent Toolchain to System to use a local installation.";

// The path serves as its own real path, and the label is derived from the source. The user-default
// flag is false, which tells these candidates from ones built out of a preference, where it is
// true.
ad::AgentCandidate candidate(const std::string& path, const std::string& source, std::uint32_t rank,
                             std::optional<std::string> version = std::nullopt) {
  return ad::AgentCandidate{path, path, std::move(version), source, source + " label", rank, false, {}};
}

// Supplies the two inputs of a selection, the detection file and the configured executable,
// without running a scan.
class Resolution : public hm_test::detection::DetectionHome {
 protected:
  // Stores one agent's detection, its system choice the first candidate
  // that is neither managed nor app-bundled.
  void store(const std::string& agent, std::vector<ad::AgentCandidate> candidates) {
    // Starts from what is already stored, so that a test can add several agents one after another;
    // only the entry of the given agent is replaced.
    ad::AgentDetectionFile file = ad::read_detected_agents().value_or(ad::AgentDetectionFile{});
    ad::AgentDetection detection;
    for (const auto& c : candidates) {
      // The order of the list decides, not the rank. If it holds only managed or app-bundled
      // copies, both choices stay unset.
      if (ad::system_choosable(c)) {
        detection.default_candidate = detection.system_selected = c;
        break;
      }
    }
    // The move must come after the loop, which still reads the candidates.
    detection.candidates = std::move(candidates);
    file.agents[agent] = detection;
    ad::write_detected_agents(file);
  }

  // An empty optional takes the preference away again.
  void configure(const std::string& agent, std::optional<AgentExecutablePreference> preference) {
    common::agent_state::write_agent_executable(agent, std::move(preference));
  }
};

TEST_F(Resolution, ConfiguredExecutableMatchesTheDetectionThroughItsRealPath) {
  // The script would answer "probed", so a needless version probe would show up in the comparisons
  // below.
  const fs::path real = write_program(home() / "opt/claude/bin/claude", "echo probed");
  symlink(real, home() / "bin/claude");
  // The real path is made canonical because the temporary folder may itself lie behind a symbolic
  // link.
  ad::AgentCandidate stored = candidate(fs::canonical(real).string(), "native", 3, "2.0.5 (Claude Code)");
  stored.path = (home() / "opt/claude/bin/claude").string();
  // The matching candidate is second, so taking the first entry or the system choice would give
  // the wrong one.
  store("claude", {candidate("/usr/bin/claude", "path", 1), stored});

  // The link is followed to the stored candidate.
  configure("claude", AgentExecutablePreference::manual(home() / "bin/claude"));
  EXPECT_EQ(ad::configured_candidate("claude"), stored);
  // An alias finds the preference, but the detection file is keyed by exact id.
  EXPECT_EQ(ad::configured_candidate("claude-code")->source, "manual_path");
  // The version is already known from the detection; had the program been run, it would read
  // "probed".
  EXPECT_EQ(run(ad::configured_candidate_with_version("claude")), stored);  // its stored version, no probe
  EXPECT_EQ(ad::configured_candidate_from_detection("claude", home() / "bin/claude"), stored);
  // The lookup stays within the given agent's entry: the same file stored under "claude" does not
  // count for "codex".
  EXPECT_EQ(ad::configured_candidate_from_detection("codex", home() / "bin/claude"), std::nullopt);

  // Not in the detection: built from the preference.
  AgentExecutablePreference other = AgentExecutablePreference::manual(real);
  // This path does not exist, yet it must come back unchanged: a real path stored in the
  // preference is passed on, not resolved again.
  other.realpath = "/stored/realpath";
  other.version = "9.9.9";
  configure("claude", other);
  // With the file still there, the program would match the stored candidate and nothing would be
  // built from the preference.
  fs::remove(ad::detected_agents_path());
  EXPECT_EQ(
      ad::configured_candidate("claude"),
      (ad::AgentCandidate{real.string(), "/stored/realpath", "9.9.9", "manual_path", "Manual path", 0, true, {}}));
}

TEST_F(Resolution, ConfiguredExecutableThatIsNoFileIsNotConfigured) {
  EXPECT_EQ(ad::configured_candidate("codex"), std::nullopt);
  // The preference is saved although its program does not exist; the check for a file comes when
  // it is read.
  configure("codex", AgentExecutablePreference::manual(home() / "gone/codex"));
  EXPECT_EQ(ad::configured_candidate("codex"), std::nullopt);
  // A directory has the right name and exists, so this case tells a check for a regular file from
  // a mere check for existence.
  fs::create_directories(home() / "dir/codex");
  configure("codex", AgentExecutablePreference::manual(home() / "dir/codex"));
  EXPECT_EQ(ad::configured_candidate("codex"), std::nullopt);
  EXPECT_EQ(run(ad::configured_candidate_with_version("codex")), std::nullopt);
}

TEST_F(Resolution, ConfiguredVersionIsProbedOnlyWhenAskedAndUnknown) {
  const fs::path codex = write_program(home() / "bin/codex", "echo codex-cli 0.47.0");
  configure("codex", AgentExecutablePreference::manual(codex));
  // The plain form leaves the version unset, although the program could print one; callers that
  // must not start a child rely on this.
  EXPECT_EQ(ad::configured_candidate("codex")->version, std::nullopt);
  const auto probed = run(ad::configured_candidate_with_version("codex"));
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->version, "codex-cli 0.47.0");
  // The preference holds no real path, so it is resolved from the program's path.
  EXPECT_EQ(probed->realpath, fs::canonical(codex).string());
  EXPECT_TRUE(probed->is_user_default);

  // A stored version is kept as it is.
  AgentExecutablePreference with_version = AgentExecutablePreference::manual(codex);
  // Differs from what the script prints, so a probe that overwrote it would be noticed.
  with_version.version = "stored";
  configure("codex", with_version);
  EXPECT_EQ(run(ad::configured_candidate_with_version("codex"))->version, "stored");

  // An agent without a spec counts as not configured when a probe is needed.
  configure("nobody", AgentExecutablePreference::manual(codex));
  // The plain form needs no knowledge of the agent. The form below has to know how to ask for a
  // version, and gives up when the id is unknown.
  EXPECT_TRUE(ad::configured_candidate("nobody"));
  EXPECT_EQ(run(ad::configured_candidate_with_version("nobody")), std::nullopt);
}

TEST_F(Resolution, PreferencesAndCandidatesConvertBothWays) {
  const ad::AgentCandidate c{"/l/codex",   "/r/codex", "0.46.0", "npm_global",
                             "npm global", 2001,       false,    "@openai/codex"};
  // Only the path is exchanged for the chosen one; real path, version, source, label, rank and
  // package come from the candidate.
  const AgentExecutablePreference p = ad::executable_preference_from_candidate_path(c, "/chosen/codex");
  EXPECT_EQ(p, (AgentExecutablePreference{"/chosen/codex", fs::path("/r/codex"), "0.46.0", "npm_global", "npm global",
                                          2001, "@openai/codex"}));
  ad::AgentCandidate back = c;
  back.path = "/chosen/codex";
  // The round trip is not an identity: a preference has no such flag, so the candidate made from
  // it is always marked as the user's default, here turning false into true.
  back.is_user_default = true;
  EXPECT_EQ(ad::candidate_from_executable_preference(p), back);
  // Without a stored real path it is resolved (or left absent).
  EXPECT_EQ(ad::candidate_from_executable_preference(AgentExecutablePreference::manual("/missing/x")).realpath,
            std::nullopt);
}

TEST_F(Resolution, ToolchainModesChooseTheirCandidate) {
  const ad::AgentCandidate shell = candidate("/home/me/.local/bin/codex", "native", 0);
  const ad::AgentCandidate managed =
      candidate((data() / "plugins/node_modules/.bin/codex").string(), "npm_managed", 10002);
  const ad::AgentCandidate bundle = candidate("/Apps/Codex.app", "app_bundled", 20001);
  // The native copy comes first and so becomes the system choice; the managed one is third, where
  // only the managed rule would pick it.
  store("codex", {shell, candidate("/usr/bin/codex", "path", 4001), managed, bundle});
  // The one candidate is a managed copy, so this entry has no system choice either.
  store("cursor", {candidate((data() / "plugins/node_modules/.bin/cursor-agent").string(), "npm_managed", 10000)});
  const ad::AgentDetection codex = *av::cached_detection("codex");

  // The mode is compared without regard to case or surrounding white space.
  for (const char* mode : {"managed", " Managed\t", "MANAGED"}) {
    EXPECT_EQ(ad::preferred_managed_candidate("codex", codex, mode), managed) << mode;
    EXPECT_EQ(ad::selected_candidate_for_mode("codex", mode), managed) << mode;
  }
  // cursor has no npm package: the managed rule selects nothing.
  EXPECT_EQ(ad::selected_candidate_for_mode("cursor", "managed"), std::nullopt);
  // Whatever is not "managed" follows the system rule, including the empty string and a word that
  // merely begins with "managed".
  for (const char* mode : {"system", "", "hollowmere", "managed-ish"})
    EXPECT_EQ(ad::selected_candidate_for_mode("codex", mode), shell) << mode;

  // prefer_system ignores the managed copy, even in managed mode.
  EXPECT_EQ(av::select_agent_candidate("codex", std::nullopt, codex, "managed", true), shell);
  // A system choice that is a managed or app-bundled copy is never taken by the system rules.
  ad::AgentDetection odd = codex;
  for (const auto& bad : {managed, bundle}) {
    odd.system_selected = bad;
    EXPECT_EQ(av::select_agent_candidate("codex", std::nullopt, odd, "system", false), std::nullopt);
    EXPECT_EQ(av::select_agent_candidate("codex", std::nullopt, odd, "managed", true), std::nullopt);
  }
  // A configured candidate wins whatever its source.
  EXPECT_EQ(av::select_agent_candidate("codex", bundle, codex, "managed", true), bundle);

  // The cache is looked up by exact id, and case counts.
  EXPECT_EQ(av::cached_detection("Codex"), std::nullopt);
}

TEST_F(Resolution, CommandLinesRunTheSelectedExecutable) {
  // The space in the path forces quoting; the codex path below needs none and must stay bare.
  store("claude", {candidate("/opt/my tools/claude", "path", 1)});
  store("codex", {candidate("/home/me/.local/bin/codex", "native", 0)});
  struct Case {
    const char* agent;
    const char* command;
    const char* result;
  };
  // The first word is replaced whatever it says, and white space before it is dropped. In
  // "anything\t -m  o3  " the word ends at the tab, the gap after it shrinks to one space, and "-m
  // o3  " follows with its own spacing kept. If only white space follows the word, nothing is
  // appended.
  const Case cases[] = {
      {"codex", "codex", "/home/me/.local/bin/codex"},
      {"codex", "  codex --full-auto", "/home/me/.local/bin/codex --full-auto"},
      {"codex", "anything\t -m  o3  ", "/home/me/.local/bin/codex -m  o3  "},
      {"codex", " \t ", "/home/me/.local/bin/codex"},
      {"codex", "codex   ", "/home/me/.local/bin/codex"},
      {"claude", "claude --permission-mode acceptEdits", "'/opt/my tools/claude' --permission-mode acceptEdits"},
      {"claude", "", "'/opt/my tools/claude'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ad::resolve_agent_command_for_mode_strict(c.agent, c.command, "system"), c.result) << c.command;
  }
}

TEST_F(Resolution, NothingSelected) {
  // System mode: the command stays for the system's PATH lookup.
  EXPECT_EQ(ad::resolve_agent_command_for_mode_strict("claude", "claude --x", "system"), "claude --x");
  // Managed mode: an error naming the agent.
  EXPECT_EQ(error_of([] { ad::resolve_agent_command_for_mode_strict("claude", "claude --x", "managed"); }),
            kClaudeMissing);
  EXPECT_EQ(ad::managed_agent_missing_message("claude"), kClaudeMissing);
  // An id without a display name is printed as it is.
  EXPECT_TRUE(ad::managed_agent_missing_message("nobody").starts_with("nobody is not installed in the Hollowmere"));
  // A direct-only application is never rewritten, even in managed mode.
  store("claude-desktop", {candidate("/x/claude-desktop", "path", 0)});
  EXPECT_EQ(ad::resolve_agent_command_for_mode_strict("claude-desktop", "open -a Claude", "managed"), "open -a Claude");
  // A candidate is stored for this agent, so an ordinary lookup could have replaced "open" with
  // its path; the unchanged text shows that the lookup is skipped.
  EXPECT_EQ(ad::resolve_agent_command_for_mode_strict("claude-desktop", "open -a Claude", "system"), "open -a Claude");
}

TEST_F(Resolution, SettingsDecideTheModeOfTheStrictForms) {
  fs::create_directories(data());
  // The stored value "hollowmere_managed" has to be read as the mode "managed". The bare word
  // "hollowmere", tried above as a mode, selects the system rule instead.
  hm_test::write_file(data() / "settings.json", R"({"dadudari":{"toolchain_mode":"hollowmere_managed"}})");
  EXPECT_EQ(ad::settings_toolchain_mode(), "managed");
  EXPECT_EQ(error_of([] { ad::resolve_agent_command_strict("claude", "claude"); }), kClaudeMissing);
  const std::string managed = (data() / "plugins/node_modules/.bin/claude").string();
  // The managed copy has the higher rank number and comes second, so only the mode read from the
  // settings can bring it forward.
  store("claude", {candidate("/usr/bin/claude", "path", 0), candidate(managed, "npm_managed", 10001)});
  EXPECT_EQ(ad::selected_candidate("claude")->path, managed);
  EXPECT_EQ(ad::resolve_agent_command_strict("claude", "claude --x"), managed + " --x");
}

// Adds what a real scan needs, programs that can be found and run, to the stored inputs of the
// base class.
class Availability : public Resolution {
 protected:
  // A codex the scan finds on PATH.
  fs::path codex_on_path() {
    const fs::path codex = write_program(home() / "tools/codex", "echo codex-cli 0.46.0");
    set_path({home() / "tools"});
    return codex;
  }
  // As the settings page saves it, so that the settings' cached view follows.
  static void use_managed_toolchain() {
    common::config::update_settings_json([](common::Json& d) { d["dadudari"]["toolchain_mode"] = "managed"; });
  }
  // The defaults describe the plainest request: codex in system mode, managed copies not set
  // aside, no version probe. The policy comes first here but third in the call below.
  av::AgentAvailability resolve(Policy policy, const std::string& mode = "system", bool prefer_system = false,
                                bool probe = false, const std::string& agent = "codex") {
    return run(av::resolve_agent_availability(agent, mode, policy, prefer_system, probe));
  }
};

TEST_F(Availability, ScansWhenNothingIsSelected) {
  const fs::path codex = codex_on_path();
  // No detection file exists yet, so nothing can be selected without a scan.
  const av::AgentAvailability first = resolve(Policy::RescanIfUnselected);
  EXPECT_TRUE(first.scanned);
  ASSERT_TRUE(first.selected);
  EXPECT_EQ(first.selected, first.detection.system_selected);
  EXPECT_EQ(first.selected->path, codex.string());
  EXPECT_EQ(first.selected->version, "codex-cli 0.46.0");
  // The scan's result is stored as well as returned, which the second call depends on.
  EXPECT_EQ(av::cached_detection("codex"), first.detection);

  // Now the cache selects it: no second scan.
  fs::remove(codex);
  const av::AgentAvailability second = resolve(Policy::RescanIfUnselected);
  EXPECT_FALSE(second.scanned);
  // The program is gone by now, and the cached choice is still returned: a selection from the
  // cache is not checked against the disk.
  EXPECT_EQ(second.selected, first.selected);
  // Values above 3 behave alike.
  EXPECT_FALSE(resolve(static_cast<Policy>(7)).scanned);
}

TEST_F(Availability, CacheOnlyNeverScans) {
  codex_on_path();
  // The agent is on PATH, so a scan would have found it; the empty result shows that none ran.
  const av::AgentAvailability a = resolve(Policy::CacheOnly);
  EXPECT_EQ(a, av::AgentAvailability{});
  // Asking the cache must not create the file either, since an empty file would look like an
  // earlier scan.
  EXPECT_FALSE(fs::exists(ad::detected_agents_path()));
  EXPECT_EQ(av::resolve_cached_agent_availability("codex", "system", false), av::AgentAvailability{});
}

TEST_F(Availability, AConfiguredExecutableNeedsNoScan) {
  codex_on_path();
  const fs::path mine = write_program(home() / "mine/codex", "echo mine 1.0");
  configure("codex", AgentExecutablePreference::manual(mine));
  // Managed mode has no say here, because a configured executable is chosen before the mode is
  // looked at.
  const av::AgentAvailability a = resolve(Policy::RescanIfUnconfigured, "managed");
  EXPECT_FALSE(a.scanned);
  // Nothing was cached and nothing was scanned, so the detection stays empty while the selection
  // is filled.
  EXPECT_EQ(a.detection, ad::AgentDetection{});
  ASSERT_TRUE(a.configured);
  EXPECT_EQ(a.selected, a.configured);
  EXPECT_EQ(a.configured->version, std::nullopt);
  // With the probe the configured candidate carries its version.
  EXPECT_EQ(resolve(Policy::RescanIfUnconfigured, "system", false, true).configured->version, "mine 1.0");
  // Without a configured executable the same policy scans.
  configure("codex", std::nullopt);
  // The codex on PATH has been there all along; only the loss of the preference makes this call
  // scan.
  EXPECT_TRUE(resolve(Policy::RescanIfUnconfigured).scanned);
}

TEST_F(Availability, RescanAlwaysScansAndFailsWithTheScan) {
  const fs::path codex = codex_on_path();
  // Leaves an entry without candidates, an outdated answer that the rescan has to replace.
  store("codex", {});
  const av::AgentAvailability a = resolve(Policy::Rescan);
  EXPECT_TRUE(a.scanned);
  ASSERT_TRUE(a.selected);
  EXPECT_EQ(a.selected->path, codex.string());
  // The scan's exception travels through the future in run() and is thrown again here, not turned
  // into an empty result.
  EXPECT_EQ(error_of([this] { resolve(Policy::Rescan, "system", false, false, "nobody"); }),
            "agent 'nobody' not found");
  // An unknown agent has nothing selected, so this policy comes to the same scan and the same
  // error.
  EXPECT_EQ(error_of([this] { resolve(Policy::RescanIfUnselected, "system", false, false, "nobody"); }),
            "agent 'nobody' not found");
}

TEST_F(Availability, ManagedModePrefersTheManagedCopy) {
  codex_on_path();
  // This folder is not on the PATH set above, so the scan has to look into the data directory on
  // its own account.
  const fs::path managed = write_program(data() / "plugins/node_modules/.bin/codex", "echo codex-cli 0.40.0");
  const av::AgentAvailability a = resolve(Policy::RescanIfUnselected, "managed");
  EXPECT_TRUE(a.scanned);
  ASSERT_EQ(a.detection.candidates.size(), 2u);
  // The copy from PATH is listed first, so the managed one is selected by the mode and not by its
  // place in the list.
  EXPECT_EQ(a.detection.candidates[0].source, "path");
  ASSERT_TRUE(a.selected);
  EXPECT_EQ(a.selected->path, managed.string());
  EXPECT_EQ(a.selected->source, "npm_managed");
  // prefer_system: the system choice.
  EXPECT_EQ(resolve(Policy::CacheOnly, "managed", true).selected, a.detection.system_selected);
}

TEST_F(Availability, ALookupOnAHomeNeverScannedScansFirst) {
  const fs::path managed = write_program(data() / "plugins/node_modules/.bin/claude", "echo '2.0.1 (Claude Code)'");
  // The tools folder is never created in this test, so it adds no program to the lookup.
  set_path({home() / "tools"});
  // In the system mode the launch finds the agent on PATH: nothing to scan.
  run(av::scan_if_uncached("claude"));
  EXPECT_FALSE(fs::exists(ad::detected_agents_path()));
  // Comes after the check in system mode on purpose: from here on a missing entry is a reason to
  // scan.
  use_managed_toolchain();
  // What the tray met on a fresh home: installed, and not in any cache.
  EXPECT_EQ(error_of([] { ad::resolve_agent_command_for_mode_strict("claude", "claude", "managed"); }), kClaudeMissing);
  run(av::scan_if_uncached("claude"));
  EXPECT_EQ(ad::resolve_agent_command_for_mode_strict("claude", "claude --x", "managed"), managed.string() + " --x");
  const auto cached = av::cached_detection("claude");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->candidates.front().version, "2.0.1 (Claude Code)");
  // Another agent's entry was added beside it, not over it.
  run(av::scan_if_uncached("codex"));
  // The whole entry is compared, so a scan for one agent must leave the other's versions and
  // choices as they were.
  EXPECT_EQ(av::cached_detection("claude"), cached);
  ASSERT_TRUE(av::cached_detection("codex"));
  // An entry with no candidates means "looked and found nothing", which differs from having no
  // entry at all; the step below depends on that difference.
  EXPECT_EQ(av::cached_detection("codex")->candidates, std::vector<ad::AgentCandidate>{});

  // An entry is the cache's answer, even one that found nothing: installed
  // since, the agent is found by the next scan a person asks for, not here.
  write_program(data() / "plugins/node_modules/.bin/codex", "echo codex-cli 0.46.0");
  run(av::scan_if_uncached("codex"));
  // Still empty although the program now exists: the presence of an entry decides, not its
  // content.
  EXPECT_EQ(av::cached_detection("codex")->candidates, std::vector<ad::AgentCandidate>{});
}

TEST_F(Availability, OnlyAgentsAScanCanFindAreScannedWhenUncached) {
  // A program of that name is on PATH, so the missing file shows that the agent was passed over,
  // not that the search failed.
  write_program(home() / "tools/claude-desktop", "echo 1.0");
  set_path({home() / "tools"});
  // Without managed mode nothing would be scanned for any id, and the loop would prove nothing.
  use_managed_toolchain();
  // Not in the catalog, direct-only, built in: nothing to scan, nothing written.
  for (const char* id : {"nobody", "claude-desktop", "hm-agent", ""}) {
    run(av::scan_if_uncached(id));
    // The file must be absent after each id, since even an empty entry would count as the cache's
    // answer later on.
    EXPECT_FALSE(fs::exists(ad::detected_agents_path())) << id;
  }
}

}  // namespace
