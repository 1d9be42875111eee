// The installer's scans and install runs as the window sees them through the
// probe: answers, "dadudari-progress" and "dadudari-complete" events, and
// what is left on the machine after a failure or a cancel.

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "probe_client.hpp"
#include "support/error_text.hpp"
#include "support/ports.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using common::Json;
using hm_desktop_probe_test::ProbeProcess;
using Clock = std::chrono::steady_clock;

// The sources point at loopback, so a test that gives no registry or release site of its own
// contacts no public host. Tests adapt the text by searching for "default_timeout_secs = 120" and
// for the loopback address, so both spellings have to stay as they are. Items can be appended
// directly, since each opens its own table.
constexpr const char* kRunHeader =
    "[dadudari]\nid = \"t\"\nname = \"T\"\nschema = 1\nversion = \"1\"\n"
    "[runner]\ndefault_timeout_secs = 120\nlog_redact_keys = []\n"
    "[sources.global]\nlabel = \"G\"\nnode_index = \"http://127.0.0.1:9/index.json\"\n"
    "node_dist = \"http://127.0.0.1:9\"\nnpm_registry = \"http://127.0.0.1:9\"\n";

// Returns a shell command that prints one line of JSON, the form in which a script reports its
// result. The two values are put in unescaped between single quotes, so they must contain no
// quotes or backslashes.
std::string result_line(const std::string& status, const std::string& message) {
  return "echo '{\"status\":\"" + status + "\",\"message\":\"" + message + "\"}'";
}

// Tests build a manifest from script() and item(), turn it into probe arguments with fixture(),
// and then judge the run by the events the probe sent. The static helpers look into /proc to see
// whether a script's processes are gone.
class InstallerRuns : public hm_test::TempHomeTest {
 protected:
  // A script of the test's own; manifests name it by its absolute path.
  std::string script(const std::string& name, const std::string& body) {
    // A second script with the same name replaces the first, so scripts that differ within one
    // test need different names.
    const fs::path path = home() / "scripts" / name;
    hm_test::write_script(path, body);
    return path.string();
  }
  // An item planned everywhere, with detect and install scripts when given.
  std::string item(const std::string& id, const std::string& detect, const std::string& install = "",
                   const std::string& extra = "") {
    // The order of the parts matters. The default include_if is left out when `extra` brings its
    // own, because TOML refuses a key given twice, and `extra` goes before the detect and install
    // tables, since keys after a table header would belong to that table.
    std::string text = "[[items]]\nid = \"" + id + "\"\nlabel = \"" + id +
                       " label\"\ngroup = \"g\"\ncategory = \"c\"\n" +
                       (extra.find("include_if") == std::string::npos ? "include_if = [\"always\"]\n" : "") + extra;
    // Scripts are filed under macOS, which is why fixture() asks for that platform by default
    // although the tests run on Linux. An empty argument leaves the table out, and the item then
    // has no script of that sort.
    if (!detect.empty()) text += "[items.detect]\nmacos = \"" + detect + "\"\n";
    if (!install.empty()) text += "[items.install]\nmacos = \"" + install + "\"\n";
    return text;
  }
  std::vector<std::string> fixture(const std::string& items, const std::string& platform = "macos",
                                   const std::string& header = kRunHeader) {
    // The number keeps manifests apart when one test starts several probes.
    const fs::path path = home() / ("manifest-" + std::to_string(++files_) + ".toml");
    hm_test::write_file(path, header + items);
    return {"--platform", platform, "--manifest", path.string()};
  }
  // A process group is gone once none of its members runs; an orphan that
  // ended may stay a zombie here, since this machine's first process does
  // not reap.
  static bool group_gone(const fs::path& pid_file, std::chrono::seconds limit) {
    // The file must hold the process id of a group leader before this is called. The group is
    // polled every 50 milliseconds until it is empty or the limit is over.
    const auto end = Clock::now() + limit;
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    // A missing, empty or unreadable file leaves the id at 0, which gives false: an unknown group
    // must not count as one that has ended.
    if (pid <= 0) return false;
    while (Clock::now() < end) {
      if (live_members(pid) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reports how many processes are left; the false returned next fails the caller's expectation
    // too.
    ADD_FAILURE() << live_members(pid) << " processes of group " << pid << " still run";
    return false;
  }
  // Counts the running processes of a group by reading the stat file of each process in /proc.
  static int live_members(pid_t group) {
    int live = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      // Entries that are not processes have no readable stat line, and a process may end between
      // the listing and the reading. Both are passed over.
      if (!std::getline(stat, line)) continue;
      // The program name stands in parentheses and may itself contain spaces or parentheses, so
      // the fields are read after the last one. From "42 (sh) S 1 42" the rest is "S 1 42": state
      // S, parent 1, group 42.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      long parent = 0;
      long pgid = 0;
      rest >> state >> parent >> pgid;
      // Z is a zombie and X a dead process; neither runs code any longer, so they do not count as
      // left over.
      if (pgid == group && state != 'Z' && state != 'X') ++live;
    }
    return live;
  }
  int files_ = 0;
};

// An event without a run id is read as having an empty one, so a scan's events do not get into a
// run's list.
std::vector<Json> progress_of(const std::vector<Json>& events, const std::string& run_id) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e["event"] == "dadudari-progress" && e["payload"].value("runId", "") == run_id) out.push_back(e["payload"]);
  return out;
}

// Returns the payloads alone, in the order in which the events came.
std::vector<Json> named(const std::vector<Json>& events, const std::string& name) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e["event"] == name) out.push_back(e["payload"]);
  return out;
}

// The last event of each item: id -> (status, message).
std::map<std::string, std::pair<std::string, std::string>> finals(const std::vector<Json>& progress) {
  // Each later event of an item overwrites the earlier one, so what stays is its final state. A
  // message of null is stored as an empty string.
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& p : progress)
    out[p["id"].get<std::string>()] = {p["status"].get<std::string>(),
                                       p["message"].is_string() ? p["message"].get<std::string>() : ""};
  return out;
}

// Makes the condition for wait_event. The id is captured by value, because the returned function
// outlives the argument.
auto complete_of(const std::string& run_id) {
  return [run_id](const Json& payload) { return payload.value("runId", "") == run_id; };
}

// npm as the tests run it: no audit, funding or update notices.
struct QuietNpm {
  // The settings are environment variables, so the tests create this object before they start npm
  // or a probe.
  hm_test::ScopedEnv audit{"npm_config_audit", "false"};
  hm_test::ScopedEnv fund{"npm_config_fund", "false"};
  hm_test::ScopedEnv notifier{"npm_config_update_notifier", "false"};
};

// The fixture plug-in's repository with its sources in the work tree, and
// git sent to it.
struct PluginCheckout {
  // Git's configuration path comes from the repository, so `repo` must be declared before `git`:
  // members are initialised in the order of their declaration, not in that of this list.
  explicit PluginCheckout(const fs::path& root) : repo(root), git("GIT_CONFIG_GLOBAL", repo.git_config().c_str()) {
    hm_desktop_probe_test::copy_plugin_sources(repo.work());
  }
  hm_desktop_probe_test::PluginRepository repo;
  hm_test::ScopedEnv git;
};

// Processes whose working folder lies below `dir`.
int processes_in(const fs::path& dir) {
  // Finds processes by the folder they work in. This also catches npm's children, whose process
  // ids the test does not know.
  int found = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    // Reading the link fails for entries that are not processes, for processes that have just
    // ended and for those the test may not inspect. The error code keeps this from throwing, and
    // such entries are not counted.
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    // The link holds an absolute path and the comparison is one of text, so `dir` has to be
    // absolute too.
    if (!link_ec && cwd.string().starts_with(dir.string())) ++found;
  }
  return found;
}

// A stand-in under the catalog's package name for pi, published from `folder`.
void publish_pi_stand_in(const hm_desktop_probe_test::Registry& registry, const fs::path& folder) {
  // The "bin" entry is what makes npm create a "pi" command, whose presence the tests check after
  // an install. The script prints the same version as the package has.
  hm_test::write_file(folder / "package.json",
                      R"({"name":"@earendil-works/pi-coding-agent","version":"1.0.0","bin":{"pi":"pi.js"}})");
  hm_test::write_file(folder / "pi.js", "#!/usr/bin/env node\nconsole.log('1.0.0');\n");
  registry.publish(folder);
}

// Starts run `run_id` with `choices` and no settings change; whether it started.
bool start_run(hm_desktop_probe_test::ProbeProcess& probe, int id, const std::string& run_id, const Json& choices) {
  // The patch is an empty list, so settings stay as they are. A refused start gives false, and a
  // test that needs the refusal's text calls the probe directly.
  const Json args{{"settingsPatch", Json::array()}, {"choices", choices}, {"runId", run_id}};
  return probe.call(id, "start_dadudari_install", args)["ok"].get<bool>();
}

TEST_F(InstallerRuns, LinuxBuiltInManifestRunsAnEmptyPlan) {
  ProbeProcess probe;
  // A JSON Patch with one operation. Starting an install saves the settings first, and the test
  // looks for the change both in the answer and in the file on disk.
  const Json patch = Json::array({Json{{"op", "add"}, {"path", "/wizardDone"}, {"value", true}}});
  const Json started = probe.call(1, "start_dadudari_install", {{"settingsPatch", patch}, {"choices", Json::object()}});
  ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
  EXPECT_EQ(started["value"]["wizardDone"], true);
  EXPECT_NE(hm_test::read_file(data() / "settings.json").find("wizardDone"), std::string::npos);
  // No run id was given, so the one the installer chose is not known yet and the first completion
  // is accepted.
  const auto done = probe.wait_event("dadudari-complete", [](const Json&) { return true; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "complete");
  const std::string run_id = (*done)["runId"].get<std::string>();
  // A random UUID has 36 characters, and the one at index 14 is its version digit, 4: eight
  // digits, a hyphen, four digits and a hyphen come before it.
  EXPECT_EQ(run_id.size(), 36u);
  EXPECT_EQ(run_id[14], '4');

  // A patch that cannot apply: its error, and no run.
  const Json bad = Json::array({Json{{"op", "replace"}, {"path", "/no/such"}, {"value", 1}}});
  const Json refused = probe.call(2, "start_dadudari_install", {{"settingsPatch", bad}, {"choices", Json::object()}});
  // "replace" needs an existing target. As the patch is applied before anything is installed, its
  // failure ends the command without a run.
  EXPECT_FALSE(refused["ok"].get<bool>());
  EXPECT_TRUE(refused["value"].is_string() && !refused["value"].get<std::string>().empty());

  const Json scan = probe.call(3, "dadudari_scan", {{"settings", Json::object()}, {"choices", Json::object()}});
  ASSERT_TRUE(scan["ok"].get<bool>()) << scan.dump();
  EXPECT_EQ(scan["value"]["plan"]["itemIds"], Json::array());
  EXPECT_EQ(scan["value"]["reports"], Json::array());
  // A cancel with no run in progress is accepted and answers null.
  EXPECT_EQ(probe.call(4, "cancel_dadudari_install")["value"], nullptr);
  EXPECT_EQ(probe.finish(), 0);
  // The single event is the completion of the first run. The refused start, the scan of an empty
  // plan and the idle cancel send none.
  EXPECT_EQ(probe.events().size(), 1u);
}

TEST_F(InstallerRuns, TunnelStatusOnLinux) {
  const fs::path bin = home() / "bin";
  // Stands in for the real program and prints a version line; the installer has to take "2025.1.1"
  // out of it.
  hm_test::write_script(bin / "cloudflared", "echo 'cloudflared version 2025.1.1 (built 2025-01-01)'");
  struct Case {
    Json choices;
    std::string id;  // empty: no report
    std::string status;
    std::string message;
  };
  // "None" is treated as "none", and both give an empty list instead of a report. For localtunnel
  // the mode decides: the system npx is accepted without a check here, while managed mode looks
  // for the package and finds it missing.
  const std::vector<Case> cases{
      {{{"tunnel", "none"}}, "", "", ""},
      {{{"tunnel", "None"}}, "", "", ""},
      {{{"tunnel", "ngrok"}}, "tunnels.ngrok.sdk", "ok", "Ngrok uses the built-in SDK"},
      {{{"tunnel", "localtunnel"}}, "tunnels.localtunnel.system", "ok", "System npx will be checked during setup"},
      {{{"tunnel", "localtunnel"}, {"toolchainMode", "managed"}},
       "tunnels.localtunnel.package",
       "missing",
       "localtunnel will be installed"},
  };
  // The login shell the environment is read from gives this environment as it is.
  const fs::path shell = home() / "login-shell";
  // The script ignores its arguments and prints its environment with a zero byte after each entry.
  // Without it the tester's own shell profiles could change PATH and lead to another cloudflared.
  hm_test::write_script(shell, "exec /usr/bin/env -0");
  // The test's folder comes first, so its cloudflared is found before one installed on the
  // machine.
  const std::string path = bin.string() + ":/usr/bin:/bin";
  const std::map<std::string, std::string> env{{"PATH", path}, {"SHELL", shell.string()}};
  ProbeProcess probe(std::nullopt, env);
  int id = 0;
  for (const auto& c : cases) {
    const Json answer = probe.call(++id, "scan_tunnel_status", {{"settings", Json::object()}, {"choices", c.choices}});
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    if (c.id.empty()) {
      EXPECT_EQ(answer["value"], Json::array()) << c.choices.dump();
      continue;
    }
    ASSERT_EQ(answer["value"].size(), 1u) << c.choices.dump();
    const Json& report = answer["value"][0];
    EXPECT_EQ(report["id"], c.id);
    EXPECT_EQ(report["status"], c.status) << report.dump();
    EXPECT_EQ(report["message"], c.message);
  }
  const Json cloudflare =
      probe.call(++id, "scan_tunnel_status", {{"settings", Json::object()}, {"choices", {{"tunnel", "cloudflare"}}}});
  ASSERT_EQ(cloudflare["value"].size(), 1u) << cloudflare.dump();
  EXPECT_EQ(cloudflare["value"][0]["status"], "ok") << cloudflare.dump();
  EXPECT_EQ(cloudflare["value"][0]["version"], "2025.1.1");
  EXPECT_EQ(probe.finish(), 0);

  fs::remove(bin / "cloudflared");
  ProbeProcess without(std::nullopt, env);
  const Json guided =
      without.call(1, "scan_tunnel_status", {{"settings", Json::object()}, {"choices", {{"tunnel", "cloudflare"}}}});
  ASSERT_EQ(guided["value"].size(), 1u) << guided.dump();
  // Without the program the tunnel is "blocked" rather than "missing", and the report offers
  // actions for the user to take.
  EXPECT_EQ(guided["value"][0]["status"], "blocked") << guided.dump();
  EXPECT_FALSE(guided["value"][0]["actions"].empty());
  EXPECT_EQ(without.finish(), 0);
}

TEST_F(InstallerRuns, FixtureRunOutcomes) {
  // The good item's detect script looks for this file and its install script creates it, so the
  // check answers "missing" before the install and "ok" after it.
  const fs::path marker = home() / "good-installed";
  const std::string missing = script("missing.sh", result_line("missing", "not there"));
  const std::string good_detect =
      script("good-detect.sh", "if [ -e '" + marker.string() + "' ]; then " + result_line("ok", "here") + "; else " +
                                   result_line("missing", "not yet") + "; fi");
  const std::string good_install =
      script("good-install.sh", "touch '" + marker.string() + "'\n" + result_line("ok", "installed"));
  // Prints an ordinary line before its result, so the result has to be picked out of mixed output.
  const std::string fail = script("fail.sh", "echo working\n" + result_line("error", "boom"));
  // Claims success without doing anything, while the item's detect script goes on answering
  // "missing". The run must believe the second check and not the install script.
  const std::string liar = script("liar.sh", result_line("ok", "trust me"));
  // Seven items that end in different ways within one run: a user's skip, a dependant of it, a
  // setting without a value, a failing script, a dependant of that, a false success and a real
  // one. That the last is still installed shows that a failure does not stop the run.
  const std::string items =
      item("fx.skip", missing, good_install) + item("fx.dep", missing, good_install, "depends_on = [\"fx.skip\"]\n") +
      item("fx.config", "", "", "kind = \"config\"\nsettings_key = \"fx.key\"\n") + item("fx.fail", missing, fail) +
      item("fx.after-fail", missing, good_install, "depends_on = [\"fx.fail\"]\n") + item("fx.liar", missing, liar) +
      item("fx.good", good_detect, good_install);
  ProbeProcess probe(std::nullopt, {}, fixture(items));
  // The run id is given with spaces around it, and the events carry it trimmed as "first". The
  // list of skipped items also names one outside the plan, which has no effect.
  const Json start{{"settingsPatch", Json::array()},
                   {"choices", Json::object()},
                   {"runId", "  first  "},
                   {"skippedItemIds", {"fx.skip", "not.planned"}}};
  ASSERT_TRUE(probe.call(1, "start_dadudari_install", start)["ok"].get<bool>());
  const auto done = probe.wait_event("dadudari-complete", complete_of("first"));
  ASSERT_TRUE(done);
  // Both an error and an unfilled setting occurred; the error decides the run's status.
  EXPECT_EQ((*done)["status"], "error");
  const auto results = finals(progress_of(probe.events(), "first"));
  using Outcome = std::pair<std::string, std::string>;
  EXPECT_EQ(results.at("fx.skip"), (Outcome{"skipped", "Skipped for now"}));
  EXPECT_EQ(results.at("fx.dep"), (Outcome{"skipped", "Skipped because a dependency is not ready"}));
  EXPECT_EQ(results.at("fx.config"), (Outcome{"needs_config", "Needs configuration"}));
  EXPECT_EQ(results.at("fx.fail"), (Outcome{"error", "boom"}));
  EXPECT_EQ(results.at("fx.after-fail"), (Outcome{"skipped", "Skipped because a dependency is not ready"}));
  EXPECT_EQ(results.at("fx.liar"),
            (Outcome{"error", "fx.liar label install finished, but it is still unavailable: not there"}));
  EXPECT_EQ(results.at("fx.good"), (Outcome{"ok", "here"}));
  // The install is announced before its script runs.
  bool announced = false;
  // The final states do not show this message, since the result overwrites it, so the full list of
  // events is searched.
  for (const auto& p : progress_of(probe.events(), "first"))
    if (p["id"] == "fx.good" && p["status"] == "running" && p["message"] == "Installing fx.good label")
      announced = true;
  EXPECT_TRUE(announced);

  // Without the failing items, the setting left to fill gives needs_input.
  Json again = start;
  again["runId"] = "second";
  // With the failing and the false item skipped too, their dependant is skipped as well and the
  // good item is found installed from the first run. The setting is the one thing left open, so
  // the status becomes "needs_input".
  again["skippedItemIds"] = {"fx.skip", "fx.fail", "fx.liar"};
  ASSERT_TRUE(probe.call(2, "start_dadudari_install", again)["ok"].get<bool>());
  const auto second = probe.wait_event("dadudari-complete", complete_of("second"));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["status"], "needs_input");
  EXPECT_EQ(probe.finish(), 0);
}

// A second start while a run installs is refused and changes nothing, and
// the first run goes on to its end; a start right after a cancel takes the
// place of the run that winds down, and begins once that one has ended.
TEST_F(InstallerRuns, ASecondStartIsRefusedUnlessTheFirstWasCancelled) {
  const fs::path log = home() / "order.log";
  const std::string missing = script("missing.sh", result_line("missing", "not there"));
  // The three seconds of sleep give the test time to send its second start or its cancel while the
  // script is running.
  const std::string slow = script("slow.sh", "echo start-$1 >> '" + log.string() + "'\nsleep 3\necho end-$1 >> '" +
                                                 log.string() + "'\n" + result_line("ok", "done"));
  const std::string items = item("fx.slow", missing, slow);
  ProbeProcess probe(std::nullopt, {}, fixture(items));
  // Waits for the message that announces the install step. By then the check before it is over, so
  // the next command meets a run that is installing.
  auto installing = [&probe](const std::string& run) {
    return probe.wait_event("dadudari-progress", [run](const Json& p) {
      return p.value("runId", "") == run && p["message"] == "Installing fx.slow label";
    });
  };
  ASSERT_TRUE(start_run(probe, 1, "one", Json::object()));
  ASSERT_TRUE(installing("one"));
  // The refused start carries a settings change, to show that the refusal comes before the patch
  // is applied.
  const Json patch = Json::array({Json{{"op", "add"}, {"path", "/ui_locale"}, {"value", "zh-CN"}}});
  const Json refused = probe.call(2, "start_dadudari_install",
                                  {{"settingsPatch", patch}, {"choices", Json::object()}, {"runId", "two"}});
  EXPECT_FALSE(refused["ok"].get<bool>());
  EXPECT_EQ(refused["value"],
            "Another install is already running. Wait for it to finish or cancel it, then start again.");
  const auto first = probe.wait_event("dadudari-complete", complete_of("one"));
  ASSERT_TRUE(first);
  EXPECT_EQ(finals(progress_of(probe.events(), "one")).at("fx.slow").first, "error");  // the re-check says missing
  // A refused run leaves no trace: no event under its id, and no change in the settings below.
  EXPECT_TRUE(progress_of(probe.events(), "two").empty());
  const fs::path settings = data() / "settings.json";
  // The settings file may not exist at all here, as nothing has changed a setting; if it does
  // exist, the new language must not be in it.
  EXPECT_TRUE(!fs::exists(settings) || hm_test::read_file(settings).find("zh-CN") == std::string::npos);

  ASSERT_TRUE(start_run(probe, 3, "three", Json::object()));
  ASSERT_TRUE(installing("three"));
  EXPECT_EQ(probe.call(4, "cancel_dadudari_install")["value"], nullptr);
  // Sent right after the cancel and without waiting for run "three" to finish, so the start must
  // be accepted while that run is still winding down.
  ASSERT_TRUE(start_run(probe, 5, "four", Json::object()));
  ASSERT_TRUE(probe.wait_event("dadudari-complete", complete_of("four")));
  EXPECT_EQ(probe.finish(), 0);
  std::vector<std::string> completes;
  for (const auto& c : named(probe.events(), "dadudari-complete")) completes.push_back(c["runId"]);
  // Run "three" gets no completion of its own, because "four" took its place, and the refused
  // "two" never ran.
  EXPECT_EQ(completes, (std::vector<std::string>{"one", "four"}));
  // The cancelled run's item ends (its script stopped) before the next run's starts.
  std::size_t three_last = 0;
  std::size_t four_first = 0;
  // Finds the index of the last event of "three" and of the first event of "four". Zero can mean
  // "not found yet" for the latter, because the events of run "one" come first in the list.
  for (std::size_t i = 0; i < probe.events().size(); ++i) {
    const Json& e = probe.events()[i];
    if (e["event"] != "dadudari-progress") continue;
    const std::string run = e["payload"].value("runId", "");
    if (run == "three") three_last = i;
    if (run == "four" && four_first == 0) four_first = i;
  }
  EXPECT_LT(three_last, four_first);
  // The item that was cut short still ends with a final event, so a window does not go on showing
  // it as running.
  EXPECT_EQ(finals(progress_of(probe.events(), "three")).at("fx.slow").first, "error");
}

TEST_F(InstallerRuns, ACancelDuringAScriptLeavesNothingRunning) {
  struct Case {
    const char* what;
    bool in_detect;
  };
  // The cancel has to reach a script in either phase, so the same slow script is used once for the
  // install and once for the check before it.
  for (const Case c : {Case{"install script", false}, Case{"pre-install detect script", true}}) {
    SCOPED_TRACE(c.what);
    const fs::path pid = home() / (std::string(c.in_detect ? "detect" : "install") + ".pid");
    // The script writes its own process id and then starts a child, so stopping the shell alone
    // would leave the sleep behind. The id is used as that of the process group, which relies on
    // each script being started as the leader of its own group.
    const std::string wait = "echo $$ > '" + pid.string() + "'\nsleep 30 &\nwait\n" + result_line("ok", "late");
    const std::string missing = script("missing.sh", result_line("missing", "not there"));
    const std::string slow = script(c.in_detect ? "slow-detect.sh" : "slow-install.sh", wait);
    const std::string items = c.in_detect ? item("fx.wait", slow, missing) : item("fx.wait", missing, slow);
    ProbeProcess probe(std::nullopt, {}, fixture(items + item("fx.next", missing, missing)));
    ASSERT_TRUE(start_run(probe, 1, "r", Json::object()));
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(pid) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The redirection creates the file before the id is written into it. The short pause lets the
    // shell write the id and start its child before the cancel comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(probe.call(2, "cancel_dadudari_install")["value"], nullptr);
    // One second is far less than the 30 seconds the child would sleep, so the group can be gone
    // in time only if it was stopped.
    EXPECT_TRUE(group_gone(pid, std::chrono::seconds(1)));
    const auto done = probe.wait_event("dadudari-complete", complete_of("r"));
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "cancelled");
    EXPECT_EQ(probe.finish(), 0);
    const auto results = finals(progress_of(probe.events(), "r"));
    EXPECT_EQ(results.at("fx.wait"), (std::pair<std::string, std::string>{"error", "running dadudari script"}));
    // The cancel ends the run before the following item, which therefore has no event at all, not
    // even a skipped one.
    EXPECT_EQ(results.count("fx.next"), 0u);
    // Nothing may follow the completion, because a window takes it as the end of the run.
    EXPECT_EQ(probe.events().back()["event"], "dadudari-complete");
  }
}

TEST_F(InstallerRuns, ScanReportsEachCheckAndStopsASlowOne) {
  const fs::path pid = home() / "slow.pid";
  const std::string ok = script("ok.sh", "echo '{\"status\":\"ok\",\"version\":\"1.2.3\",\"message\":\"fine\"}'");
  // Sleeps far longer than a check may take and saves its process id, so the test can see that the
  // timeout also ends the script's processes.
  const std::string slow =
      script("slow.sh", "echo $$ > '" + pid.string() + "'\nsleep 60\n" + result_line("ok", "late"));
  // The slow item stands in the middle, so the third report shows that the scan goes on after a
  // timeout. The third item has no detect script.
  ProbeProcess probe(std::nullopt, {}, fixture(item("fx.ok", ok) + item("fx.slow", slow) + item("fx.none", "")));
  const auto begin = Clock::now();
  // The scan answers after all its checks are done, so the time of this call includes the full
  // wait for the slow script.
  const Json scan = probe.call(1, "dadudari_scan", {{"settings", Json::object()}, {"choices", Json::object()}});
  const auto took = Clock::now() - begin;
  ASSERT_TRUE(scan["ok"].get<bool>()) << scan.dump();
  const Json& reports = scan["value"]["reports"];
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0]["status"], "ok");
  EXPECT_EQ(reports[0]["version"], "1.2.3");
  EXPECT_EQ(reports[1]["status"], "error");
  EXPECT_EQ(reports[1]["message"], "Check timed out");
  EXPECT_EQ(reports[2]["status"], "pending");
  EXPECT_EQ(reports[2]["message"], "No detect script configured");
  // The lower bound shows that the slow check was given its time and that the script did not fail
  // early.
  EXPECT_GE(took, std::chrono::seconds(8));
  // Well short of the script's own minute, on a loaded machine too.
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_TRUE(group_gone(pid, std::chrono::seconds(2)));
  EXPECT_EQ(probe.finish(), 0);
  const auto events = named(probe.events(), "dadudari-progress");
  // Three items with two events each: one when the check begins and one with its report.
  ASSERT_EQ(events.size(), 6u);
  const std::vector<std::string> order{"fx.ok", "fx.ok", "fx.slow", "fx.slow", "fx.none", "fx.none"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["id"], order[i]);
    EXPECT_FALSE(events[i].contains("runId"));
    // Events come in pairs. An even index is the start of a check and has no report; the odd one
    // after it carries the same report as the answer, so index 5 belongs to report 2.
    if (i % 2 == 0) {
      EXPECT_EQ(events[i]["status"], "running");
      EXPECT_EQ(events[i]["message"], "Checking");
      EXPECT_EQ(events[i]["report"], nullptr);
    } else {
      EXPECT_EQ(events[i]["report"], reports[i / 2]);
    }
  }
}

TEST_F(InstallerRuns, ChannelPluginsAreInstalledOneByOne) {
  using namespace hm_desktop_probe_test;
  PluginCheckout checkout(home() / "fixture");
  PluginRepository& repo = checkout.repo;
  const QuietNpm quiet;
  Registry registry(home() / "registry");
  // Directs the installer to the test's own registry in place of the one in the manifest.
  hm_test::ScopedEnv registry_env("DADUDARI_NPM_REGISTRY", registry.url().c_str());
  // The lock file is written against the test's registry and before the commit, so that it is part
  // of the revision that gets installed.
  run_in(repo.work(), {"npm", "install", "--package-lock-only", "--ignore-scripts", "--registry", registry.url()});
  // The catalog entry names this exact revision, so the files have to be complete before the
  // commit; later changes in the work tree would not be installed.
  const std::string revision = repo.commit("plug-in");
  const fs::path catalog = write_catalog(home() / "catalog.json", Json::array({catalog_entry(revision)}));

  const std::string items =
      item("fx.channels", "", "", "include_if = [\"channels:any\"]\nkind = \"builtin_channel_plugins\"\n");
  ProbeProcess probe(catalog, {}, fixture(items));
  // The second name is not in the catalog. It has to fail by itself without keeping the first
  // plug-in from being installed.
  const Json choices{{"channels", {"testchat", "nope"}}};
  ASSERT_TRUE(start_run(probe, 1, "ch", choices));
  const auto done = probe.wait_event("dadudari-complete", complete_of("ch"), std::chrono::seconds(240));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "error");
  EXPECT_EQ(probe.finish(), 0);
  const auto progress = progress_of(probe.events(), "ch");
  const auto results = finals(progress);
  using Outcome = std::pair<std::string, std::string>;
  EXPECT_EQ(results.at("channels.plugins.testchat"), (Outcome{"ok", "Plugin is installed"}));
  EXPECT_EQ(results.at("channels.plugins.nope"), (Outcome{"error", "channel plugin 'nope' not found in registry"}));
  // The plan has one item for all plug-ins, while each plug-in reports under an id of its own. The
  // item's own row sums them up, and one failure is enough to make it an error.
  EXPECT_EQ(results.at("fx.channels"), (Outcome{"error", "1 of 2 channel plugins failed to install"}));
  ASSERT_FALSE(progress.empty());
  // The last event belongs to the item as a whole and offers "install", so the user can try again.
  EXPECT_EQ(progress.back()["report"]["actions"], Json::array({"install"}));
  bool announced = false;
  for (const auto& p : progress)
    if (p["id"] == "channels.plugins.testchat" && p["label"] == "Test chat" &&
        p["message"] == "Installing Test chat plugin")
      announced = true;
  EXPECT_TRUE(announced);
  // This file proves more than a copied repository: the build has to have run for it to exist.
  EXPECT_TRUE(fs::is_regular_file(data() / "plugins" / "testchat" / "dist" / "main.js"));
}

TEST_F(InstallerRuns, ACancelDuringAPluginBuildLeavesItsFolderAsItWas) {
  using namespace hm_desktop_probe_test;
  PluginCheckout checkout(home() / "fixture");
  PluginRepository& repo = checkout.repo;
  const QuietNpm quiet;
  // No dependency, so npm needs no registry; a build that would take a
  // minute, with a grandchild.
  hm_test::write_file(repo.work() / "package.json",
                      R"({"name":"testchat","version":"1.0.0","private":true,"scripts":{"build":"node build.mjs"}})");
  const fs::path sleeper = home() / "sleeper.pid";
  // The build starts a child, writes the child's id to a file and then keeps itself alive. The
  // cancel must end both, and the child is one that npm knows nothing about.
  hm_test::write_file(repo.work() / "build.mjs",
                      "import { spawn } from 'node:child_process';\nimport fs from 'node:fs';\n"
                      "const child = spawn('sleep', ['60'], { stdio: 'ignore' });\n"
                      "fs.writeFileSync('" +
                          sleeper.string() + "', String(child.pid));\nsetTimeout(() => {}, 60000);\n");
  const std::string revision = repo.commit("slow build");
  const fs::path catalog = write_catalog(home() / "catalog.json", Json::array({catalog_entry(revision)}));
  // What an earlier attempt left, not a plug-in, so the run installs over it.
  const fs::path plugins = data() / "plugins";
  hm_test::write_file(plugins / "testchat" / "left-over.txt", "earlier");
  // Taken after the left-over file was written, so the comparison at the end asks for that file
  // back, not for an empty folder.
  const auto before = snapshot(plugins);

  const std::string missing = script("missing.sh", result_line("missing", "not there"));
  const std::string items =
      item("fx.channels", "", "", "include_if = [\"channels:any\"]\nkind = \"builtin_channel_plugins\"\n") +
      item("fx.next", missing, missing);
  ProbeProcess probe(catalog, {}, fixture(items));
  const Json choices{{"channels", {"testchat", "nope"}}};
  ASSERT_TRUE(start_run(probe, 1, "b", choices));
  // Also accepts an error, so that a run which fails before its build ends the wait at once, and
  // the next line can show what went wrong.
  const auto building = probe.wait_event(
      "dadudari-progress",
      [](const Json& p) { return p["message"] == "Running: npm run build" || p["status"] == "error"; },
      std::chrono::seconds(120));
  ASSERT_TRUE(building && (*building)["status"] == "running") << (building ? building->dump() : "no event");
  // The file exists for a moment before its content is written, so both are checked; an empty text
  // would make stoi throw.
  ASSERT_TRUE(eventually([&] { return fs::exists(sleeper) && !hm_test::read_file(sleeper).empty(); },
                         std::chrono::seconds(60)));
  const pid_t child = std::stoi(hm_test::read_file(sleeper));
  // Shows that processes do work in the folder before the cancel. Without this, finding none
  // afterwards would prove nothing.
  ASSERT_GT(processes_in(plugins), 0);
  EXPECT_EQ(probe.call(2, "cancel_dadudari_install")["value"], nullptr);
  EXPECT_TRUE(eventually([&] { return !process_alive(child) && processes_in(plugins) == 0; }, std::chrono::seconds(1)))
      << processes_in(plugins) << " processes still work in " << plugins;
  const auto done = probe.wait_event("dadudari-complete", complete_of("b"));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "cancelled");
  EXPECT_EQ(probe.finish(), 0);
  const auto results = finals(progress_of(probe.events(), "b"));
  EXPECT_EQ(results.at("channels.plugins.testchat").first, "error");
  // The next plug-in and the next item are not started.
  EXPECT_EQ(results.at("fx.channels"), (std::pair<std::string, std::string>{"skipped", "Cancelled"}));
  EXPECT_EQ(results.count("channels.plugins.nope"), 0u);
  EXPECT_EQ(results.count("fx.next"), 0u);
  EXPECT_EQ(probe.events().back()["event"], "dadudari-complete");
  // The whole plug-in folder is compared, so neither a half-built plug-in nor a working folder may
  // stay behind, and the earlier file has to be back in place.
  EXPECT_EQ(snapshot(plugins), before);
}

TEST_F(InstallerRuns, AgentProgramsFromNpmAndByHand) {
  using namespace hm_desktop_probe_test;
  const QuietNpm quiet;
  Registry registry(home() / "registry");
  publish_pi_stand_in(registry, home() / "pi-stand-in");

  // npm's global folder for this test. It lies in the temporary home, so a global install does not
  // touch the machine's own packages.
  const fs::path prefix = home() / "npm-global";
  const fs::path shell = home() / "login-shell";
  hm_test::write_script(shell, "exec /usr/bin/env -0");
  const char* system_path = std::getenv("PATH");
  // The folder for global programs is put at the front of PATH before it exists, so pi can be
  // found there once it is installed.
  const std::map<std::string, std::string> env{
      {"PATH", (prefix / "bin").string() + ":" + (system_path ? system_path : "/usr/bin:/bin")},
      {"SHELL", shell.string()},
      {"npm_config_prefix", prefix.string()},
      {"DADUDARI_NPM_REGISTRY", registry.url()}};
  // Reports Node.js as present, so the run does not install it and goes straight on to the agents.
  const std::string ok = script("node-ok.sh", result_line("ok", "node here"));
  const std::string items = item("essentials.node", ok) + item("agents.pi.cli", "") + item("agents.cursor.cli", "");
  ProbeProcess probe(std::nullopt, env, fixture(items));
  // Cursor is skipped because it cannot be installed with npm; left in, it would keep the run from
  // ending as "complete".
  const Json start{{"settingsPatch", Json::array()},
                   {"choices", Json::object()},
                   {"runId", "pi"},
                   {"skippedItemIds", {"agents.cursor.cli"}}};
  ASSERT_TRUE(probe.call(1, "start_dadudari_install", start)["ok"].get<bool>());
  const auto done = probe.wait_event("dadudari-complete", complete_of("pi"), std::chrono::seconds(240));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "complete");
  // Collects status and message of pi's row in order: first the announcement, then npm's output
  // and the PATH change, and the result last.
  std::vector<std::string> lines;
  for (const auto& p : progress_of(probe.events(), "pi"))
    if (p["id"] == "agents.pi.cli" && p["message"].is_string())
      lines.push_back(p["status"].get<std::string>() + " " + p["message"].get<std::string>());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "running Installing agents.pi.cli label");
  EXPECT_TRUE(
      std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("running stdout: "); }));
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "running Added " + (prefix / "bin").string() + " to user PATH") !=
              lines.end());
  EXPECT_TRUE(lines.back().starts_with("ok agents.pi.cli label selected from ")) << lines.back();
  EXPECT_TRUE(fs::exists(prefix / "bin" / "pi"));

  // Cursor has no npm package: the user is told how to install it.
  const Json scan = probe.call(2, "dadudari_scan", {{"settings", Json::object()}, {"choices", Json::object()}});
  ASSERT_TRUE(scan["ok"].get<bool>()) << scan.dump();
  // The third report belongs to the third item of the manifest; the next line confirms the id.
  const Json& cursor = scan["value"]["reports"][2];
  EXPECT_EQ(cursor["id"], "agents.cursor.cli");
  EXPECT_EQ(cursor["status"], "blocked");
  EXPECT_EQ(cursor["actions"], Json::array({"manual"}));
  EXPECT_TRUE(cursor["manualCommand"].is_string()) << cursor.dump();
  EXPECT_TRUE(cursor["manualUrl"].get<std::string>().ends_with("/cli"));
  EXPECT_EQ(probe.finish(), 0);

  // In managed mode pi goes into the managed npm folder instead.
  ProbeProcess managed(std::nullopt, env, fixture(items));
  Json managed_start = start;
  managed_start["runId"] = "managed";
  // The portable toolchain is switched off, so this run uses the Node.js that the check reports
  // and downloads none.
  managed_start["choices"] = {{"toolchainMode", "managed"}, {"portableToolchain", false}};
  ASSERT_TRUE(managed.call(1, "start_dadudari_install", managed_start)["ok"].get<bool>());
  const auto managed_done = managed.wait_event("dadudari-complete", complete_of("managed"), std::chrono::seconds(240));
  ASSERT_TRUE(managed_done);
  EXPECT_EQ(managed.finish(), 0);
  const auto managed_results = finals(progress_of(managed.events(), "managed"));
  EXPECT_EQ(managed_results.at("agents.pi.cli").first, "ok") << managed_results.at("agents.pi.cli").second;
  EXPECT_TRUE(fs::exists(data() / "plugins" / "node_modules" / ".bin" / "pi"));

  // A second install of a removed pi writes no second PATH block.
  fs::remove(prefix / "bin" / "pi");
  ProbeProcess again(std::nullopt, env, fixture(items));
  Json second = start;
  second["runId"] = "pi2";
  ASSERT_TRUE(again.call(1, "start_dadudari_install", second)["ok"].get<bool>());
  ASSERT_TRUE(again.wait_event("dadudari-complete", complete_of("pi2"), std::chrono::seconds(240)));
  EXPECT_EQ(again.finish(), 0);
  // Counts the marker line over the three start files together. The first run wrote one block, and
  // the repeated one must recognise it instead of adding another.
  std::size_t blocks = 0;
  for (const char* name : {".profile", ".bashrc", ".zshrc"}) {
    const fs::path rc = home() / name;
    if (!fs::exists(rc)) continue;
    const std::string text = hm_test::read_file(rc);
    // The search goes on one character after each match, so a file with several blocks is counted
    // in full.
    for (auto at = text.find("# Hollowmere Dadudari PATH"); at != std::string::npos;
         at = text.find("# Hollowmere Dadudari PATH", at + 1))
      ++blocks;
  }
  EXPECT_EQ(blocks, 1u);
}

// A loopback registry that takes every connection and never answers: the
// kernel completes the handshake into the backlog, and npm waits on its
// request, retrying for many minutes.
class SilentRegistry {
 public:
  SilentRegistry() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces set the port to zero, which asks the kernel to choose a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The calls are chained so that each runs after the one before it succeeded. The last one
    // reads back the port the kernel chose, which is not known until the bind.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no silent registry");
    port_ = ntohs(address.sin_port);
  }
  // Closing the socket also ends the connections still waiting in the backlog. As the destructor
  // owns the descriptor, the class must not be copied: a second object would close it again.
  ~SilentRegistry() { ::close(fd_); }
  SilentRegistry(const SilentRegistry&) = delete;
  SilentRegistry& operator=(const SilentRegistry&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An agent's npm install from a registry that hangs ends at the installer's
// time limit, or at once on a cancel: its row says which, npm's processes are
// gone, nothing of the package is in the folder, and the next run installs.
TEST_F(InstallerRuns, AnInstallFromARegistryThatHangsEndsAtItsLimitOrACancel) {
  using namespace hm_desktop_probe_test;
  const QuietNpm quiet;
  const SilentRegistry silent;
  const fs::path plugins = data() / "plugins";
  const fs::path package = plugins / "node_modules" / "@earendil-works";
  // Managed mode installs into the plug-in folder, where the test can find npm's processes by
  // their working folder.
  const Json managed{{"toolchainMode", "managed"}, {"portableToolchain", false}};
  const std::string items =
      item("essentials.node", script("node-ok.sh", result_line("ok", "node here"))) + item("agents.pi.cli", "");
  struct Case {
    const char* what;
    const char* limit_secs;
    bool cancel;
    const char* row;
  };
  // The first case sets a limit of 3 seconds and lets it run out. The second sets 600, so that the
  // cancel is what ends the install. The text is also used as the run's id.
  for (const Case c :
       {Case{"time limit", "3", false, "npm install @earendil-works/pi-coding-agent timed out after 3 seconds"},
        Case{"cancel", "600", true, "install cancelled"}}) {
    SCOPED_TRACE(c.what);
    std::string header = kRunHeader;
    // The 26 is the length of the text searched for, "default_timeout_secs = 120", so the number
    // is replaced together with its key.
    header.replace(header.find("default_timeout_secs = 120"), 26,
                   std::string("default_timeout_secs = ") + c.limit_secs);
    ProbeProcess probe(std::nullopt, {{"DADUDARI_NPM_REGISTRY", silent.url()}}, fixture(items, "macos", header));
    const auto started = Clock::now();
    ASSERT_TRUE(start_run(probe, 1, c.what, managed));
    // Waits until npm is at work in the folder, so the later check that no process is left has
    // something to show. If that does not happen, the message lists the events received so far.
    ASSERT_TRUE(eventually([&] { return processes_in(plugins) > 0; }, std::chrono::seconds(60))) << [&] {
      std::string all;
      for (const auto& e : probe.events()) all += e.dump() + "\n";
      return all;
    }();
    auto ended_at = Clock::now();
    if (c.cancel) {
      // Lets npm get as far as its request, so the cancel meets a process that is waiting on the
      // network.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ended_at = Clock::now();
      EXPECT_EQ(probe.call(2, "cancel_dadudari_install")["value"], nullptr);
    }
    const auto done = probe.wait_event("dadudari-complete", complete_of(c.what), std::chrono::seconds(60));
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], c.cancel ? "cancelled" : "error");
    if (c.cancel) {
      EXPECT_LT(Clock::now() - ended_at, std::chrono::seconds(3));
    } else {
      // Measured from before the start, so it covers the start of the run, the 3 seconds of the
      // limit and the clean-up, with room for a loaded machine. npm's own retries would take far
      // longer.
      EXPECT_LT(Clock::now() - started, std::chrono::seconds(40));
    }
    // The row tells the two endings apart: the limit names the package and the seconds, the cancel
    // says that the install was cancelled.
    EXPECT_EQ(finals(progress_of(probe.events(), c.what)).at("agents.pi.cli"),
              (std::pair<std::string, std::string>{"error", c.row}));
    EXPECT_TRUE(eventually([&] { return processes_in(plugins) == 0; }, std::chrono::seconds(2)));
    // A half-written package here could make the next check take pi for installed.
    EXPECT_FALSE(fs::exists(package));
    EXPECT_EQ(probe.finish(), 0);
  }

  // A registry that answers, with the same home and plug-in folder: whatever the two stopped
  // installs left must not get in the way of this one.
  Registry registry(home() / "registry");
  publish_pi_stand_in(registry, home() / "pi-stand-in");
  ProbeProcess again(std::nullopt, {{"DADUDARI_NPM_REGISTRY", registry.url()}}, fixture(items));
  ASSERT_TRUE(start_run(again, 1, "again", managed));
  const auto done = again.wait_event("dadudari-complete", complete_of("again"), std::chrono::seconds(240));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "complete");
  EXPECT_TRUE(fs::exists(plugins / "node_modules" / ".bin" / "pi"));
  EXPECT_EQ(again.finish(), 0);
}

TEST_F(InstallerRuns, ManagedNpmPackageSwapsItsFolderOnlyAfterNpm) {
  using namespace hm_desktop_probe_test;
  const QuietNpm quiet;
  Registry registry(home() / "registry");
  const fs::path stand_in = home() / "lt-stand-in";
  hm_test::write_file(stand_in / "package.json", R"({"name":"localtunnel","version":"2.0.2","bin":{"lt":"lt.js"}})");
  hm_test::write_file(stand_in / "lt.js", "#!/usr/bin/env node\nconsole.log('2.0.2');\n");
  registry.publish(stand_in);
  // Builds the item's text in a function that is called at once. The second half of the test
  // replaces the id and the folder in this text, so both must keep their spelling.
  const std::string package = [](const std::string& id, const std::string& folder) {
    return "[[items]]\nid = \"" + id + "\"\nlabel = \"localtunnel\"\ngroup = \"remote\"\ncategory = \"tunnels\"\n" +
           "include_if = [\"always\"]\nkind = \"managed_npm_package\"\nprogram = \"lt\"\nnpm_package = "
           "\"localtunnel\"\n" +
           "plugin_dependency = \"" + folder + "\"\n";
  }("tunnels.localtunnel.package", "tunnel-localtunnel");

  const Json managed{{"tunnel", "localtunnel"}, {"toolchainMode", "managed"}};
  {
    // The probe lives in a block of its own and has ended before the second half starts another.
    ProbeProcess probe(std::nullopt, {{"DADUDARI_NPM_REGISTRY", registry.url()}}, fixture(package));
    ASSERT_TRUE(start_run(probe, 1, "lt", Json::object()));
    const auto done = probe.wait_event("dadudari-complete", complete_of("lt"), std::chrono::seconds(240));
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "complete");
    // Asks the tunnel check, which is separate from the install run, so both have to agree on the
    // folder and on what counts as installed.
    const Json status = probe.call(2, "scan_tunnel_status", {{"settings", Json::object()}, {"choices", managed}});
    ASSERT_EQ(status["value"].size(), 1u) << status.dump();
    EXPECT_EQ(status["value"][0]["status"], "ok");
    EXPECT_EQ(status["value"][0]["message"], "localtunnel is ready");
    // The program's link under node_modules/.bin, resolved.
    EXPECT_TRUE(status["value"][0]["path"].get<std::string>().starts_with(
        (data() / "plugins" / "tunnel-localtunnel" / "node_modules").string()))
        << status.dump();
    EXPECT_EQ(probe.finish(), 0);
  }

  // A cancel while npm waits on a registry that never answers: npm's whole
  // tree ends and the folder is as it was.
  const std::uint16_t port = hm_test::free_port();
  // A separate process plays the registry. It accepts connections and keeps them in a list,
  // because a dropped one would be closed and npm would see an error instead of a silence.
  const pid_t silent = ::fork();
  if (silent == 0) {
    const std::string code =
        "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1'," +
        std::to_string(port) +
        "))\ns.listen(64)\nc=[]\n"
        "while True: c.append(s.accept())\n";
    ::execlp("python3", "python3", "-c", code.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path folder = data() / "plugins" / "tunnel-other";
  // The folder already holds a package.json before the run, so a cancelled install has something
  // it could damage.
  hm_test::write_file(folder / "package.json", R"({"name":"hollowmere-managed","private":true})");
  const auto before = snapshot(folder);
  // Gives the Python process time to listen. A refused connection would make npm fail by itself
  // before the cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Without retries and with an empty cache, npm has to wait on the silent server: it can neither
  // find the package locally nor begin another attempt.
  ProbeProcess probe(std::nullopt,
                     {{"DADUDARI_NPM_REGISTRY", "http://127.0.0.1:" + std::to_string(port) + "/"},
                      {"npm_config_fetch_retries", "0"},
                      {"npm_config_cache", (home() / "empty-cache").string()}},
                     fixture([&] {
                       std::string text = package;
                       // The numbers are the lengths of the texts replaced, 27 and 18. The new id
                       // and folder keep this run away from the package installed in the first
                       // half.
                       text.replace(text.find("tunnels.localtunnel.package"), 27, "fx.other");
                       text.replace(text.find("tunnel-localtunnel"), 18, "tunnel-other");
                       return text;
                     }()));
  ASSERT_TRUE(start_run(probe, 1, "c", Json::object()));
  ASSERT_TRUE(
      probe.wait_event("dadudari-progress", [](const Json& p) { return p["message"] == "Installing localtunnel"; }));
  const fs::path plugins = data() / "plugins";
  EXPECT_TRUE(eventually([&] { return processes_in(plugins) > 0; }, std::chrono::seconds(30)));
  // npm is running by now; the second lets it reach its request before the cancel.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(probe.call(2, "cancel_dadudari_install")["value"], nullptr);
  EXPECT_TRUE(eventually([&] { return processes_in(plugins) == 0; }, std::chrono::seconds(1)));
  const auto done = probe.wait_event("dadudari-complete", complete_of("c"));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "cancelled");
  EXPECT_EQ(probe.finish(), 0);
  ::kill(silent, SIGKILL);
  ::waitpid(silent, nullptr, 0);
  EXPECT_EQ(finals(progress_of(probe.events(), "c")).at("fx.other"),
            (std::pair<std::string, std::string>{"error", "install cancelled"}));
  // The installed folder may be replaced after npm has succeeded and not before, so a cancel has
  // to leave its content exactly as it was.
  EXPECT_EQ(snapshot(folder), before);
  EXPECT_TRUE(hidden_entries(plugins).empty());
}

// A Node.js release site on loopback: python's file server over `root`,
// its request lines kept in `log`.
class ReleaseSite {
 public:
  // A slow site trickles its archives out, 64 bytes each half second.
  ReleaseSite(const fs::path& root, const fs::path& log, bool slow = false) : port_(hm_test::free_port()) {
    // Slows down the archives alone. The index and the checksum list are sent at normal speed, so
    // a test comes quickly to the download and then has time to cancel it.
    static const char* kTrickle =
        "import http.server,sys,time,os\n"
        "class H(http.server.SimpleHTTPRequestHandler):\n"
        "  def copyfile(self, src, dst):\n"
        "    if not self.path.endswith('.tar.xz'): return super().copyfile(src, dst)\n"
        "    while True:\n"
        "      b = src.read(64)\n"
        "      if not b: return\n"
        "      dst.write(b); dst.flush(); time.sleep(0.5)\n"
        "os.chdir(sys.argv[1])\n"
        "http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[2])), H).serve_forever()\n";
    // The port is chosen before the fork, so parent and child have the same number.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Python's server writes its request lines to standard error, so that stream is directed
      // into the log for the tests to search.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      const std::string port = std::to_string(port_);
      if (slow) {
        ::execlp("python3", "python3", "-c", kTrickle, root.c_str(), port.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root.c_str(),
                 port.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    // Tries to connect until the server accepts or 30 seconds are over, so that a test normally
    // gets a server that is ready for its first request.
    hm_desktop_probe_test::eventually(
        [&] {
          const int s = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(port_);
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
          ::close(s);
          return up;
        },
        std::chrono::seconds(30));
  }
  ~ReleaseSite() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Has to be set before the child process starts, since the server is given this port as an
  // argument.
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// A release whose "node" is a stand-in that prints its version.
void publish_release(const fs::path& site, const std::string& version, bool tamper) {
  // Lies beside the served folder and not in it, so the unpacked files cannot be fetched.
  const fs::path work = site.parent_path() / ("work-" + version);
  // The archive holds one top folder with the same name as the archive itself, as the real Node.js
  // releases do.
  const std::string top = "node-" + version + "-linux-x64";
  hm_test::write_script(work / top / "bin" / "node", "echo " + version);
  const fs::path dir = site / version;
  fs::create_directories(dir);
  const std::string archive = top + ".tar.xz";
  hm_desktop_probe_test::run_in(work, {"tar", "-cJf", (dir / archive).string(), top});
  // Run inside the archive's folder, so the list names the bare file and not its path. The sum is
  // taken before the archive is altered below.
  const std::string sum = hm_desktop_probe_test::run_in(dir, {"sha256sum", archive});
  hm_test::write_file(dir / "SHASUMS256.txt", sum);
  // Appending bytes after the sum was taken makes the archive differ from its own checksum list.
  if (tamper) {
    std::ofstream out(dir / archive, std::ios::app | std::ios::binary);
    out << "tampered";
  }
  // Each call replaces the index, so the site lists the release published last and no other.
  hm_test::write_file(site / "index.json",
                      Json::array({Json{{"version", version}, {"lts", "Jod"}, {"files", {"linux-x64"}}}}).dump());
}

TEST_F(InstallerRuns, PortableNodeFromAReleaseSite) {
  const fs::path site = home() / "site" / "dist";
  fs::create_directories(site);
  const fs::path log = home() / "site.log";
  // The server may start on an empty folder, because files are read when they are requested; the
  // releases are added while it runs.
  ReleaseSite server(site, log);
  publish_release(site, "v22.11.0", false);
  std::string header = kRunHeader;
  const std::string dead = "http://127.0.0.1:9";
  // Searches on from just after the replaced position, because the new address can contain the old
  // text: a port such as 9100 also begins with 9, and searching from the same place would then
  // match again.
  for (auto at = header.find(dead); at != std::string::npos; at = header.find(dead, at + 1))
    header.replace(at, dead.size(), server.url());
  const std::string items = item("essentials.node", "") + item("essentials.git", "");
  const Json start{{"settingsPatch", Json::array()}, {"choices", {{"portableToolchain", true}}}};
  const fs::path current = data() / "runtime" / "node" / "current.json";
  // Every run gets a new probe on the same home, so what the second and third run know of the
  // first comes from disk. It returns the run's status, the Node.js row's events in order and the
  // final states; the status is empty if the run did not complete in time.
  auto run = [&](const std::string& run_id) {
    ProbeProcess probe(std::nullopt, {}, fixture(items, "linux", header));
    Json args = start;
    args["runId"] = run_id;
    EXPECT_TRUE(probe.call(1, "start_dadudari_install", args)["ok"].get<bool>());
    const auto done = probe.wait_event("dadudari-complete", complete_of(run_id), std::chrono::seconds(240));
    EXPECT_EQ(probe.finish(), 0);
    std::vector<std::string> node;
    for (const auto& p : progress_of(probe.events(), run_id))
      if (p["id"] == "essentials.node")
        node.push_back(p["status"].get<std::string>() + " " + p["message"].get<std::string>());
    return std::make_tuple(done ? (*done)["status"].get<std::string>() : "", node,
                           finals(progress_of(probe.events(), run_id)));
  };
  const auto [status, node, results] = run("first");
  EXPECT_EQ(status, "complete");
  const std::vector<std::string> expected{"running Installing Hollowmere portable Node.js",
                                          "running Downloading Node.js v22.11.0", "running Verifying Node.js archive",
                                          "running Extracting Node.js v22.11.0"};
  // Four steps and a result make at least five events. Checking this first keeps the range below
  // inside the list.
  ASSERT_GE(node.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(node.begin(), node.begin() + 4), expected);
  EXPECT_TRUE(node.back().starts_with("ok ")) << node.back();
  // Git is not planned beside the portable toolchain here.
  EXPECT_EQ(results.count("essentials.git"), 0u);
  ASSERT_TRUE(fs::exists(current));
  // Kept to compare with at the end, when a failed update must have left this record as it was.
  const std::string recorded = hm_test::read_file(current);
  EXPECT_NE(recorded.find("v22.11.0"), std::string::npos);

  // Already current: only the index is fetched.
  hm_test::write_file(log, "");
  const auto [again, again_node, again_results] = run("second");
  EXPECT_EQ(again, "complete");
  // The log was emptied after the first run, so the requests found here belong to the second.
  const std::string requests = hm_test::read_file(log);
  EXPECT_NE(requests.find("/index.json"), std::string::npos);
  EXPECT_EQ(requests.find(".tar.xz"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("SHASUMS"), std::string::npos) << requests;

  // A newer release whose archive does not match its checksum list.
  publish_release(site, "v22.12.0", true);
  const auto [tampered, tampered_node, tampered_results] = run("third");
  EXPECT_EQ(tampered, "error");
  EXPECT_TRUE(tampered_results.at("essentials.node")
                  .second.starts_with("checksum mismatch for node-v22.12.0-linux-x64.tar.xz: expected "))
      << tampered_results.at("essentials.node").second;
  // A failed update must leave the earlier Node.js selected, so the record has to be the same text
  // as before.
  EXPECT_EQ(hm_test::read_file(current), recorded);
}

TEST_F(InstallerRuns, ACancelDuringTheNodeDownloadChangesNothing) {
  const fs::path site = home() / "site";
  fs::create_directories(site);
  publish_release(site, "v22.11.0", false);
  ReleaseSite server(site, home() / "site.log", true);
  std::string header = kRunHeader;
  const std::string dead = "http://127.0.0.1:9";
  for (auto at = header.find(dead); at != std::string::npos; at = header.find(dead, at + 1))
    header.replace(at, dead.size(), server.url());
  ProbeProcess probe(std::nullopt, {}, fixture(item("essentials.node", ""), "linux", header));
  ASSERT_TRUE(
      probe
          .call(1, "start_dadudari_install",
                {{"settingsPatch", Json::array()}, {"choices", {{"portableToolchain", true}}}, {"runId", "dl"}})["ok"]
          .get<bool>());
  ASSERT_TRUE(probe.wait_event("dadudari-progress",
                               [](const Json& p) { return p["message"] == "Downloading Node.js v22.11.0"; }));
  // The message is sent when the download starts; the second puts the cancel in the middle of the
  // transfer.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto cancelled_at = Clock::now();
  EXPECT_EQ(probe.call(2, "cancel_dadudari_install")["value"], nullptr);
  const auto done = probe.wait_event("dadudari-complete", complete_of("dl"), std::chrono::seconds(30));
  ASSERT_TRUE(done);
  // The cancel has to interrupt a transfer that is still receiving data, without waiting for its
  // end.
  EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(3));
  EXPECT_EQ((*done)["status"], "cancelled");
  EXPECT_EQ(probe.finish(), 0);
  EXPECT_EQ(finals(progress_of(probe.events(), "dl")).at("essentials.node"),
            (std::pair<std::string, std::string>{"error", "install cancelled"}));
  EXPECT_FALSE(fs::exists(data() / "runtime" / "node" / "current.json"));
  const fs::path versions = data() / "runtime" / "node" / "versions";
  // The folder may have been created already, but an unfinished version must not be in it.
  EXPECT_TRUE(!fs::exists(versions) || fs::is_empty(versions));
}

// A Node.js release index on loopback naming the preinstalled managed Node.js as
// the newest release, so the Node.js item finds it current and downloads
// nothing; the manifest header pointing at it.
std::string header_for(const ReleaseSite& site) {
  std::string header = kRunHeader;
  const std::string dead = "http://127.0.0.1:9";
  // Replaces the address in all places, the index included. Going on from the next character
  // avoids finding the new address again when its port begins with 9.
  for (auto at = header.find(dead); at != std::string::npos; at = header.find(dead, at + 1))
    header.replace(at, dead.size(), site.url());
  return header;
}

TEST_F(InstallerRuns, AgentInManagedModeInstallsIntoPluginsWithTheManagedNode) {
  using namespace hm_desktop_probe_test;
  const QuietNpm quiet;
  // Puts a managed Node.js in place beforehand, so the run has to find and use it instead of
  // downloading one.
  preinstall_managed_node();
  const fs::path site = home() / "site";
  hm_test::write_file(site / "index.json",
                      Json::array({Json{{"version", "v22.24.0"}, {"lts", "Jod"}, {"files", {"linux-x64"}}}}).dump());
  ReleaseSite server(site, home() / "site.log");
  Registry registry(home() / "registry");
  // pi's stand-in records which Node.js ran npm.
  const fs::path ran_by = home() / "npm-node";
  const fs::path stand_in = home() / "pi-stand-in";
  hm_test::write_file(stand_in / "package.json",
                      Json{{"name", "@earendil-works/pi-coding-agent"},
                           {"version", "1.0.0"},
                           {"bin", {{"pi", "pi.js"}}},
                           {"scripts", {{"postinstall", "echo \"$npm_node_execpath\" > '" + ran_by.string() + "'"}}}}
                          .dump());
  hm_test::write_file(stand_in / "pi.js", "#!/usr/bin/env node\nconsole.log('1.0.0');\n");
  registry.publish(stand_in);

  const fs::path shell = home() / "login-shell";
  hm_test::write_script(shell, "exec /usr/bin/env -0");
  const char* system_path = std::getenv("PATH");
  const std::map<std::string, std::string> env{{"PATH", system_path ? system_path : "/usr/bin:/bin"},
                                               {"SHELL", shell.string()},
                                               {"DADUDARI_NPM_REGISTRY", registry.url()}};
  const std::string items = item("essentials.node", "") + item("agents.pi.cli", "");
  // The run is planned for Linux, where the portable Node.js is available; the items have no
  // scripts, so the installer's own checks are used.
  ProbeProcess probe(std::nullopt, env, fixture(items, "linux", header_for(server)));
  ASSERT_TRUE(start_run(probe, 1, "managed", {{"toolchainMode", "managed"}}));
  const auto done = probe.wait_event("dadudari-complete", complete_of("managed"), std::chrono::seconds(240));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "complete");
  EXPECT_EQ(probe.finish(), 0);
  const auto results = finals(progress_of(probe.events(), "managed"));
  EXPECT_EQ(results.at("essentials.node").first, "ok") << results.at("essentials.node").second;
  EXPECT_EQ(results.at("agents.pi.cli").first, "ok") << results.at("agents.pi.cli").second;
  const fs::path pi = data() / "plugins" / "node_modules" / ".bin" / "pi";
  EXPECT_TRUE(fs::exists(pi));
  // npm ran on the managed Node.js, which was already there.
  ASSERT_TRUE(fs::exists(ran_by));
  // The path was written with echo, which adds a line end that would make it a different file
  // name.
  const std::string node(common::unicode::trim(hm_test::read_file(ran_by)));
  // Asks whether both paths lead to the same file, so a link on the way to the managed Node.js
  // does not matter.
  EXPECT_TRUE(fs::equivalent(node, preinstalled_node())) << node;
  for (const auto& p : progress_of(probe.events(), "managed"))
    if (p["id"] == "agents.pi.cli") {
      // The agent must use the Node.js that is there and not set off an installation of it under
      // its own row.
      EXPECT_NE(p["message"], "Installing Hollowmere portable Node.js");
    }
  EXPECT_EQ(hm_test::read_file(home() / "site.log").find(".tar.xz"), std::string::npos);
}

// Publishes `name` and every package it needs, as the test peers' lock file
// resolves them, from the peers' installed folders (copied without their
// own node_modules). Two versions of one package go to different npm runs.
void publish_with_dependencies(const hm_desktop_probe_test::Registry& registry, const fs::path& work,
                               const std::string& name) {
  // The lock file lists each installed package under its folder path, such as
  // "node_modules/a/node_modules/b", and these paths serve as keys below and as places to copy
  // from.
  const Json lock =
      common::json_text::parse_json(hm_test::read_file(hm_test::source_path("tests/peers/package-lock.json")));
  const Json& packages = lock.at("packages");
  // Node's lookup: the nearest node_modules above `from` holding `dependency`.
  auto resolve = [&](std::string from, const std::string& dependency) -> std::string {
    // For c needed by "node_modules/a/node_modules/b" it tries b's own node_modules, then the one
    // in "node_modules/a", then the root. The search text begins with a slash, so a path at the
    // root has no match and `from` becomes empty; after that last attempt the result is empty.
    while (true) {
      const std::string candidate = (from.empty() ? "" : from + "/") + "node_modules/" + dependency;
      if (packages.contains(candidate)) return candidate;
      if (from.empty()) return "";
      const auto at = from.rfind("/node_modules/");
      from = at == std::string::npos ? "" : from.substr(0, at);
    }
  };
  std::vector<std::string> pending{"node_modules/" + name};
  std::set<std::string> seen;
  while (!pending.empty()) {
    const std::string path = pending.back();
    pending.pop_back();
    // Packages can share dependencies or need each other, so a path seen before is not followed
    // again; otherwise a circle would not end.
    if (!seen.insert(path).second) continue;
    const Json needs = packages.at(path).value("dependencies", Json::object());
    for (const auto& [dependency, range] : needs.items()) {
      const std::string found = resolve(path, dependency);
      // A fatal failure in a helper leaves the helper and not the test, so the caller has to ask
      // for it afterwards.
      ASSERT_FALSE(found.empty()) << path << " needs " << dependency;
      pending.push_back(found);
    }
  }
  // Each set holds the package names of one npm run. A name goes into the first set that does not
  // have it yet, so a second version of the same package opens or joins a later run.
  std::vector<std::set<std::string>> runs;
  int n = 0;
  for (const auto& path : seen) {
    // Takes what follows the last "node_modules/", so a name with a scope keeps both parts:
    // "node_modules/@s/p" gives "@s/p".
    const std::string package = path.substr(path.rfind("node_modules/") + std::string("node_modules/").size());
    std::size_t run = 0;
    while (run < runs.size() && runs[run].contains(package)) ++run;
    if (run == runs.size()) runs.emplace_back();
    runs[run].insert(package);
    const fs::path from = hm_test::source_path("tests/peers/" + path);
    // The counter gives each package a plain folder of its own, whatever its name contains.
    const fs::path copy = work / std::to_string(run) / std::to_string(++n);
    fs::create_directories(copy);
    for (const auto& entry : fs::directory_iterator(from))
      if (entry.path().filename() != "node_modules")
        fs::copy(entry.path(), copy / entry.path().filename(), fs::copy_options::recursive);
  }
  // Publishing begins after everything is copied, and the runs follow one another.
  for (std::size_t run = 0; run < runs.size(); ++run) registry.publish_all(work / std::to_string(run));
}

TEST_F(InstallerRuns, ManagedLocaltunnelFromTheRealPackage) {
  using namespace hm_desktop_probe_test;
  const QuietNpm quiet;
  preinstall_managed_node();
  Registry registry(home() / "registry");
  publish_with_dependencies(registry, home() / "published", "localtunnel");
  // Stops here if a dependency could not be resolved, as the registry would then be incomplete and
  // the install would fail with a less clear message.
  if (HasFatalFailure()) return;
  // The cache is the test's own, so the packages have to come from the registry filled above and
  // not from earlier npm runs on the machine.
  const std::map<std::string, std::string> env{{"DADUDARI_NPM_REGISTRY", registry.url()},
                                               {"npm_config_cache", (home() / "npm-cache").string()}};
  const Json managed{{"settings", Json::object()},
                     {"choices", {{"tunnel", "localtunnel"}, {"toolchainMode", "managed"}}}};
  const std::string package =
      "[[items]]\nid = \"tunnels.localtunnel.package\"\nlabel = \"localtunnel\"\ngroup = \"remote\"\n"
      "category = \"tunnels\"\ninclude_if = [\"always\"]\nkind = \"managed_npm_package\"\nprogram = \"lt\"\n"
      "npm_package = \"localtunnel\"\nplugin_dependency = \"tunnel-localtunnel\"\n";
  ProbeProcess probe(std::nullopt, env, fixture(package));
  // Checked first, so that the "ok" after the run can be put down to the install.
  const Json before = probe.call(1, "scan_tunnel_status", managed);
  ASSERT_EQ(before["value"].size(), 1u) << before.dump();
  EXPECT_EQ(before["value"][0]["status"], "missing");
  ASSERT_TRUE(start_run(probe, 2, "lt", Json::object()));
  const auto done = probe.wait_event("dadudari-complete", complete_of("lt"), std::chrono::seconds(240));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "complete")
      << finals(progress_of(probe.events(), "lt"))["tunnels.localtunnel.package"].second;
  const Json after = probe.call(3, "scan_tunnel_status", managed);
  EXPECT_EQ(probe.finish(), 0);
  ASSERT_EQ(after["value"].size(), 1u) << after.dump();
  EXPECT_EQ(after["value"][0]["status"], "ok");
  EXPECT_EQ(after["value"][0]["message"], "localtunnel is ready");
  const fs::path folder = data() / "plugins" / "tunnel-localtunnel" / "node_modules";
  const fs::path lt = folder / ".bin" / "lt";
  // Both sides are resolved before they are compared, because the entry in .bin is a link and the
  // report may name its target.
  EXPECT_EQ(fs::canonical(after["value"][0]["path"].get<std::string>()), fs::canonical(lt));
  // The real program, with the dependencies it needs, runs on the managed Node.js.
  EXPECT_EQ(hm_desktop_probe_test::run_in(home(), {preinstalled_node().string(), lt.string(), "--version"}), "2.0.2\n");
}

TEST_F(InstallerRuns, GitIsSkippedOnLinuxWithThePortableToolchain) {
  // Git is planned here only as another item's dependency; its own scripts
  // would fail.
  const std::string fail = script("fail.sh", result_line("error", "git script ran"));
  const std::string ok = script("ok.sh", result_line("ok", "fine"));
  // With "never" the item is not planned by itself; it comes in because the second item depends on
  // it.
  std::string items = item("essentials.git", fail, fail, "include_if = [\"never\"]\n") +
                      item("fx.uses-git", ok, "", "depends_on = [\"essentials.git\"]\n");
  // item() files scripts under macOS, and this run is for Linux. Both names have five letters, and
  // a replaced place no longer matches, so the search can go on from the same position.
  for (auto at = items.find("macos = "); at != std::string::npos; at = items.find("macos = ", at))
    items.replace(at, 5, "linux");
  ProbeProcess probe(std::nullopt, {}, fixture(items, "linux"));
  const Json choices{{"portableToolchain", true}};
  const Json scan = probe.call(1, "dadudari_scan", {{"settings", Json::object()}, {"choices", choices}});
  ASSERT_TRUE(scan["ok"].get<bool>()) << scan.dump();
  // Git has a report although it is not needed, so the user can see why it was left out.
  ASSERT_EQ(scan["value"]["reports"].size(), 2u) << scan.dump();
  const std::string not_needed = "Portable toolchain does not require Git on this platform";
  EXPECT_EQ(scan["value"]["reports"][0]["status"], "skipped");
  EXPECT_EQ(scan["value"]["reports"][0]["message"], not_needed);
  ASSERT_TRUE(start_run(probe, 2, "g", choices));
  const auto done = probe.wait_event("dadudari-complete", complete_of("g"));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "complete");
  EXPECT_EQ(probe.finish(), 0);
  const auto results = finals(progress_of(probe.events(), "g"));
  using Outcome = std::pair<std::string, std::string>;
  // The run gives the same reason as the scan, and not the text of the failing script, which shows
  // that the script was not used.
  EXPECT_EQ(results.at("essentials.git"), (Outcome{"skipped", not_needed}));
  // A Git not needed does not hold its dependants back.
  EXPECT_EQ(results.at("fx.uses-git"), (Outcome{"ok", "fine"}));
}

}  // namespace
