// Desktop-app detection and the launch-entry commands: the detection file
// as the window's commands write and read it, the probes' text helpers, the
// Start-apps reader, and whether the selected agent can be launched now.

#include "probe_client.hpp"

#include "common/agent_detection/records.hpp"
#include "common/agent_detection/scan.hpp"
#include "common/config/store.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "hollowmere_desktop/desktop_detection.hpp"
#include "hollowmere_desktop/profiles/commands.hpp"
#include "hollowmere_desktop/profiles/launch_entries.hpp"
#include "support/async.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace hm_desktop_probe_test {
namespace {

namespace fs = std::filesystem;
namespace dd = hollowmere_desktop::desktop_detection;
using common::Json;

// Runs commands in a probe process of their own and finds the detection file in the temp data
// directory. Each run() starts a new probe, so what one leaves for the next has to be on disk.
class DesktopAppEntries : public hm_test::TempHomeTest {
 protected:
  std::vector<Json> run(const std::vector<std::pair<std::string, Json>>& calls) {
    ProbeProcess probe;
    std::vector<Json> answers = call_all(probe, calls);
    // A probe that answers well but does not exit with 0 still fails the test.
    EXPECT_EQ(probe.finish(), 0);
    return answers;
  }
  fs::path file() const { return data() / "desktop-apps.detected.json"; }
};

TEST_F(DesktopAppEntries, TheRescanWritesTheFourMembersAndTheReadGivesThemBack) {
  // All three go to one probe, in order: nothing there yet, the scan, then what the scan stored.
  const auto answers = run({{"get_desktop_app_entries", Json::object()},
                            {"rescan_desktop_app_entries", Json::object()},
                            {"get_desktop_app_entries", Json::object()}});
  EXPECT_EQ(answers[0], ok(nullptr)) << "before any rescan";
  ASSERT_TRUE(answers[1]["ok"].get<bool>()) << answers[1];
  const Json scanned = answers[1]["value"];
  // The time cannot be known beforehand, so it is taken from the answer and put into the expected
  // values below.
  const auto ms = scanned["scannedAtUnixMs"].get<std::uint64_t>();
  // Tells milliseconds from seconds: a time in seconds has three digits fewer and would fail.
  EXPECT_GT(ms, 1700000000000u);
  EXPECT_EQ(scanned,
            (Json{{"schemaVersion", 2}, {"platform", "linux"}, {"scannedAtUnixMs", ms}, {"apps", Json::object()}}));
  // Compares the text itself, which pins the order of the members, the two-space indent and the
  // missing newline at the end. The parsed comparison above would not notice a change in these.
  EXPECT_EQ(hm_test::read_file(file()),
            "{\n  \"schemaVersion\": 2,\n  \"platform\": \"linux\",\n  \"scannedAtUnixMs\": " + std::to_string(ms) +
                ",\n  \"apps\": {}\n}");
  EXPECT_EQ(answers[2], ok(scanned));
}

TEST_F(DesktopAppEntries, FilesThatReadAsAbsent) {
  const Json entry{{"appName", "Claude"},
                   {"path", "/x/Claude.app"},
                   {"source", "macos_spotlight"},
                   {"sourceLabel", "macOS Spotlight"}};
  const Json app{{"installed", true}, {"launchCommand", "open -a Claude"}, {"entry", entry}};
  // Varies the schema, the platform and the apps, and keeps the rest valid, so that a case fails
  // to read for the reason its name gives.
  auto file_with = [&](int schema, const char* platform, Json apps) {
    return Json{{"schemaVersion", schema}, {"platform", platform}, {"scannedAtUnixMs", 5}, {"apps", std::move(apps)}}
        .dump();
  };
  Json without_installed = app;
  without_installed.erase("installed");
  Json null_entry = app;
  null_entry["entry"] = nullptr;
  // absent means the reader gives no value at all; has_entry is looked at only when it gives one.
  struct Case {
    const char* name;
    std::string text;
    bool absent;
    bool has_entry;
  };
  // One app without "installed" makes the whole file absent, not just that app. A null entry is
  // different: the file is read and the app is there, with its entry empty. The cut at 20
  // characters leaves an object that is never closed.
  const std::vector<Case> cases{
      {"schema 1", file_with(1, "linux", Json::object()), true, false},
      {"windows", file_with(2, "windows", Json::object()), true, false},
      {"macos", file_with(2, "macos", Json::object()), true, false},
      {"an app without installed", file_with(2, "linux", Json{{"claude-desktop", without_installed}}), true, false},
      {"cut short", file_with(2, "linux", Json::object()).substr(0, 20), true, false},
      {"an entry", file_with(2, "linux", Json{{"claude-desktop", app}}), false, true},
      {"a null entry", file_with(2, "linux", Json{{"claude-desktop", null_entry}}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = dd::file_from_text(c.text);
    // An assertion, because the block below looks into the value.
    ASSERT_EQ(!read.has_value(), c.absent);
    if (read) {
      EXPECT_EQ(read->apps.at("claude-desktop").entry.has_value(), c.has_entry);
    }
  }
  // The same rule seen through the command: a file for another platform answers null, exactly as
  // if no scan had been made.
  hm_test::write_file(file(), file_with(2, "windows", Json::object()));
  EXPECT_EQ(run({{"get_desktop_app_entries", Json::object()}})[0], ok(nullptr));
}

TEST_F(DesktopAppEntries, StartAppsOnLinux) {
  // The first three ids are desktop apps, for which Linux has an empty list and not an error. The
  // id "claude" is known but is a command-line agent, so it is refused with a message different
  // from that of an unknown id.
  const auto answers = run({{"list_windows_start_apps", {{"agentId", "codex-desktop"}}},
                            {"list_windows_start_apps", {{"agentId", "chatgpt-app"}}},
                            {"list_windows_start_apps", {{"agentId", "claude-app"}}},
                            {"list_windows_start_apps", {{"agentId", "claude"}}},
                            {"list_windows_start_apps", {{"agentId", " Nope "}}},
                            {"list_windows_start_apps", Json::object()}});
  EXPECT_EQ(answers[0], ok(Json::array()));
  EXPECT_EQ(answers[1], ok(Json::array()));
  EXPECT_EQ(answers[2], ok(Json::array()));
  EXPECT_EQ(answers[3], failed("agent 'claude' is not a desktop app"));
  // The id is not trimmed: the message repeats it with its blanks.
  EXPECT_EQ(answers[4], failed("unknown agent: ' Nope '"));
  // Checks just that a missing agentId is refused, leaving the wording open.
  EXPECT_FALSE(answers[5]["ok"].get<bool>());
}

TEST_F(DesktopAppEntries, TheRescanOfAgentsWritesTheNineCommandLineAgents) {
  const auto answers = run({{"rescan_agent_entries", Json::object()}});
  ASSERT_TRUE(answers[0]["ok"].get<bool>()) << answers[0];
  std::vector<std::string> ids;
  for (const auto& [id, detection] : answers[0]["value"]["agents"].items()) ids.push_back(id);
  // Compares the order as well as the names. Adding an agent changes this list and the count
  // below.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "cursor", "gemini", "hm-agent", "kiro", "opencode", "pi",
                                           "qwen-code"}));
  // Read in the test's own process although the probe wrote it, which shows that the file on disk
  // is complete and readable by the shared code.
  const auto file = common::agent_detection::read_detected_agents();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->agents.size(), 9u);
}

TEST_F(DesktopAppEntries, TheRescanOfAgentsWritesNothingWhenASpecFails) {
  namespace ad = common::agent_detection;
  std::vector<std::string> asked;
  // Passes each request on to the real lookup until it comes to pi, and notes every id first, so
  // that pi itself is in the list.
  auto failing = [&asked](const ad::AgentSourceCatalog& catalog, std::string_view id) {
    asked.emplace_back(id);
    if (id == "pi") throw common::Error("no command spec for pi");
    return ad::agent_command_spec(catalog, id);
  };
  // Gives the error's message, or "no failure" when the scan went through, so a missing error
  // shows up in the comparison.
  auto message_of = [&] {
    try {
      hm_test::run_async(ad::scan_and_persist(failing));
    } catch (const common::Error& e) {
      return e.message();
    }
    return std::string("no failure");
  };
  // No file before: none after.
  EXPECT_EQ(message_of(), "no command spec for pi");
  EXPECT_FALSE(fs::exists(ad::detected_agents_path()));
  // The agents after pi are not asked for, and none is scanned.
  EXPECT_EQ(asked.back(), "pi");
  // asked is not cleared between scans, so these two checks must stay ahead of the second failing
  // scan, which adds its own ids.
  EXPECT_LT(asked.size(), 9u);

  // An earlier scan's file stays byte for byte.
  ASSERT_TRUE(run({{"rescan_agent_entries", Json::object()}})[0]["ok"].get<bool>());
  // The real rescan writes a valid file first; without it the comparison would have nothing to
  // protect.
  const std::string before = hm_test::read_file(ad::detected_agents_path());
  EXPECT_EQ(message_of(), "no command spec for pi");
  EXPECT_EQ(hm_test::read_file(ad::detected_agents_path()), before);
}

// check_selected_launch_entry, with the selected agent's configured path and
// the cached detection as each case sets them.
TEST_F(DesktopAppEntries, TheSelectedEntryIsCheckedAgainstWhatExistsNow) {
  const fs::path tool = home() / "bin" / "tool";
  hm_test::write_file(tool, "#!/bin/sh\n");
  // Never created: it is the path of a program that was removed after being configured or
  // detected.
  const fs::path gone = home() / "bin" / "gone";
  // Writes the settings file anew for each case. Without a path the agents object is empty, so no
  // executable is left over from the case before.
  auto settings = [&](const std::string& agent, const std::optional<fs::path>& path) {
    Json agents = Json::object();
    if (path) agents[agent] = Json{{"executable", {{"path", path->string()}}}};
    hm_test::write_file(common::config::settings_path(),
                        Json{{"launcher", {{"selected_agent", agent}, {"agents", agents}}}}.dump(2));
  };
  // Candidates are filed under codex, as the list, the default and the system's choice. Without
  // one, an empty file is still written, which clears the earlier case's detection.
  auto detected = [&](const std::optional<fs::path>& candidate) {
    common::agent_detection::AgentDetectionFile file;
    if (candidate) {
      common::agent_detection::AgentCandidate c;
      c.path = candidate->string();
      c.source = "path";
      c.source_label = "PATH";
      file.agents["codex"].candidates.push_back(c);
      file.agents["codex"].default_candidate = c;
      file.agents["codex"].system_selected = c;
    }
    common::agent_detection::write_detected_agents(file);
  };
  struct Case {
    const char* name;
    std::string agent;
    std::optional<fs::path> configured;
    std::optional<fs::path> candidate;
    bool expected;
  };
  // The configured path is tried first and counts if the file exists; otherwise the detected one
  // decides, and it too must exist. For example, gone with tool detected is true, while gone alone
  // is false. Claude Desktop without a configured path is false.
  const std::vector<Case> cases{
      {"an agent configured", "codex", tool, std::nullopt, true},
      {"configured but gone, detected", "codex", gone, tool, true},
      {"configured but gone, nothing detected", "codex", gone, std::nullopt, false},
      {"detected only", "codex", std::nullopt, tool, true},
      {"detected, the file gone", "codex", std::nullopt, gone, false},
      {"claude-desktop configured", "claude-desktop", tool, std::nullopt, true},
      {"claude-desktop not configured", "claude-desktop", std::nullopt, std::nullopt, false},
  };
  // Every call reads the files afresh: one probe for all cases.
  ProbeProcess probe;
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written before the call, since the answer depends on the two together.
    settings(c.agent, c.configured);
    detected(c.candidate);
    Json answer = probe.call(id++, "check_selected_launch_entry");
    answer.erase("id");
    EXPECT_EQ(answer, ok(c.expected));
  }
  EXPECT_EQ(probe.finish(), 0);
}

TEST(DesktopDetectionText, Helpers) {
  // Blanks, quotes and a trailing slash come off before ".app" is added. The suffix test is
  // case-sensitive, so Claude.app stays as it is while claude.APP gets a second suffix. An empty
  // name is not refused and gives just ".app".
  EXPECT_EQ(dd::macos_app_bundle_name("  \"Claude/\"  "), "Claude.app");
  EXPECT_EQ(dd::macos_app_bundle_name("Claude.app/"), "Claude.app");
  EXPECT_EQ(dd::macos_app_bundle_name("claude.APP"), "claude.APP.app");
  EXPECT_EQ(dd::macos_app_bundle_name(""), ".app");
  // The two shells escape a quote differently: a backslash for mdfind, a doubled quote for
  // PowerShell. Swapping the helpers would break the command for a name such as "it's".
  EXPECT_EQ(dd::mdfind_string("it's"), "'it\\'s'");
  EXPECT_EQ(dd::powershell_string("it's"), "'it''s'");
  EXPECT_EQ(dd::normalize_app_path("/Applications/Claude.app///"), "/Applications/Claude.app");
  // Trailing slashes are removed without sparing the root, so "/" becomes empty.
  EXPECT_EQ(dd::normalize_app_path("/"), "");
  EXPECT_EQ(dd::macos_spotlight_query("ChatGPT"),
            "kMDItemContentTypeTree == 'com.apple.application-bundle' && kMDItemCFBundleIdentifier == "
            "'com.openai.codex'");
  {
    hm_test::ScopedEnv home("HOME", "/h");
    const auto paths = dd::macos_application_candidate_paths("chatgpt");
    // With a home directory there are ten candidates, those named ChatGPT ahead of those named
    // Codex, which begin at index 5.
    ASSERT_EQ(paths.size(), 10u);
    EXPECT_EQ(paths[0], "/Applications/ChatGPT.app");
    EXPECT_EQ(paths[1], "/h/Applications/ChatGPT.app");
    EXPECT_EQ(paths[5], "/Applications/Codex.app");
  }
  {
    // nullptr unsets HOME. The candidates below it drop out, ten becoming eight, instead of
    // turning into paths with an empty start. The upper-case name also shows that case does not
    // matter here.
    hm_test::ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(dd::macos_application_candidate_paths("CHATGPT").size(), 8u);
  }
  hm_test::TempDir versions;
  // The expected order is descending by text, not by version number: "app-1.2" comes before
  // "app-1.10" because 2 is greater than 1 at the first difference. The plain file is left out. No
  // Claude.exe is created, so the paths returned are candidates that the caller still has to
  // check.
  for (const char* v : {"app-1.2", "app-1.10", "app-0.9"}) fs::create_directories(versions.path() / v);
  hm_test::write_file(versions.path() / "file", "");
  EXPECT_EQ(
      dd::versioned_child_exe_paths(versions.path(), "Claude.exe"),
      (std::vector<fs::path>{versions.path() / "app-1.2" / "Claude.exe", versions.path() / "app-1.10" / "Claude.exe",
                             versions.path() / "app-0.9" / "Claude.exe"}));
  EXPECT_TRUE(dd::versioned_child_exe_paths(versions.path() / "none", "x").empty());
}

TEST(DesktopDetectionText, StartAppsParser) {
  using E = dd::WindowsStartAppEntry;
  // The last value of each expected entry says whether it is recommended for the agent.
  struct Case {
    const char* name;
    std::string text;
    std::string agent;
    std::vector<E> expected;
  };
  // Empty text, blanks and a lone byte-order mark mean no apps, not an error. Names and ids are
  // trimmed, entries with either one blank are dropped, and the first of a repeated id stays: "
  // a!1 " and "a!1" are the same, so Alpha is kept and Again is not. Sorting ignores case, which
  // puts both Alphas before beta. In the codex case the name Zed says nothing; the id alone makes
  // it recommended.
  const std::vector<Case> cases{
      {"empty", "", "claude-desktop", {}},
      {"blank", " \n\t", "claude-desktop", {}},
      {"a byte-order mark", "\xEF\xBB\xBF", "claude-desktop", {}},
      {"blanks, a repeated id",
       R"([{"Name":" ","AppID":"x"},{"Name":"A","AppID":" "},{"Name":" Alpha ","AppID":" a!1 "},{"Name":"Again","AppID":"a!1"}])",
       "claude-desktop",
       {E{"Alpha", "a!1", false}}},
      {"recommended first, then by name",
       R"([{"Name":"beta","AppID":"b"},{"Name":"Alpha","AppID":"a"},{"Name":"Claude","AppID":"Anthropic.Claude"},{"Name":"ALPHA","AppID":"a2"}])",
       "claude-desktop",
       {E{"Claude", "Anthropic.Claude", true}, E{"Alpha", "a", false}, E{"ALPHA", "a2", false}, E{"beta", "b", false}}},
      {"codex keywords",
       R"([{"Name":"Zed","AppID":"OpenAI.Codex!App"},{"Name":"Alpha","AppID":"a"}])",
       "codex-desktop",
       {E{"Zed", "OpenAI.Codex!App", true}, E{"Alpha", "a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dd::parse_windows_start_apps(c.text, c.agent), c.expected);
  }
  // In turn: an object where the list should be, an element that is not an object, a missing
  // AppID, and text that is not JSON. The shape errors get the same message as the syntax error,
  // and one bad element fails the whole list.
  for (const char* bad : {R"({"Name":"A","AppID":"a"})", "[1]", R"([{"Name":"A"}])", "not json"}) {
    SCOPED_TRACE(bad);
    try {
      dd::parse_windows_start_apps(bad, "claude-desktop");
      // Reached only when nothing was thrown, which would mean the bad text was accepted.
      FAIL();
    } catch (const common::Error& e) {
      EXPECT_EQ(e.message(), "parse Windows Start apps");
    }
  }
}

TEST(DesktopDetectionText, CommandStdoutLine) {
  auto line = [](const std::string& script) {
    return hm_test::run_async(dd::command_stdout_line("sh", {"-c", script}));
  };
  // The first line that is not blank counts, trimmed at both ends, including the carriage return:
  // the result is "word one" and "second" is ignored.
  EXPECT_EQ(line("printf '\\n  \\n  word one  \\r\\nsecond\\n'"), std::optional<std::string>("word one"));
  // Output from a command that fails is discarded, even though a line was printed.
  EXPECT_EQ(line("echo printed; exit 1"), std::nullopt);
  EXPECT_EQ(line("printf '\\n\\n'"), std::nullopt);
  // A program that cannot be started gives no value, as a failed one does, so callers handle both
  // the same way.
  EXPECT_EQ(hm_test::run_async(dd::command_stdout_line("/nonexistent/program", {})), std::nullopt);
}

}  // namespace
}  // namespace hm_desktop_probe_test

namespace hm_desktop_probe_test {
namespace {

// Every command of the launch entries, the executables and the launches has
// a body: none of them answers that it is not available yet.
TEST(LauncherCommandTable, TheseCommandsHaveBodies) {
  namespace profiles = hollowmere_desktop::profiles;
  // Only looks the names up, without running anything. A name missing from the table gives null,
  // and the message says which one it was.
  for (const char* name :
       {"profiles_launch", "profiles_launch_resume", "profiles_launch_direct", "profiles_launch_direct_resume",
        "profiles_launch_default", "launcher_set_terminal", "launcher_set_compatibility_bridge",
        "launcher_list_sessions", "launcher_agent_executable_resolution", "launcher_set_agent_executable_path",
        "launcher_agent_executable_latest", "launcher_update_agent", "rescan_agent_entries",
        "rescan_desktop_app_entries", "list_windows_start_apps"})
    EXPECT_NE(profiles::launcher_command(name), nullptr) << name;
  // These two are kept in a separate table, so looking them up with launcher_command would not
  // test them.
  for (const char* name : {"get_desktop_app_entries", "check_selected_launch_entry"})
    EXPECT_NE(profiles::launch_entries::loop_command(name), nullptr) << name;
}

}  // namespace
}  // namespace hm_desktop_probe_test
