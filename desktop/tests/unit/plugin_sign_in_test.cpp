// Plug-in sign-in through hm-desktop-probe: the test plug-in's own helper
// (its frames recorded in its state folder) started, spoken to, waited for,
// cancelled and replaced as the window does it.

#include "probe_client.hpp"

#include "common/json_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

namespace hm_desktop_probe_test {
namespace {

namespace fs = std::filesystem;
using common::Json;

// Drives a plug-in's sign-in through the probe and checks both sides: the answers the window would
// get, and what the helper process recorded. The helper writes its start data and each frame it
// receives into its state folder, and a mode file there selects how it behaves. A start launches a
// helper and keeps its session, a wait uses that session and ends it, and a cancel or a new start
// ends one that is still open. Tests therefore set the mode before the start, and check afterwards
// that the processes are gone.
class PluginSignIn : public hm_test::TempHomeTest {
 protected:
  // Puts a built plug-in straight into the plugins folder, so these tests need no install.
  PluginSignIn() { make_built_plugin(plugin()); }
  fs::path plugin() const { return data() / "plugins" / "testchat"; }
  fs::path state(const std::string& id = "testchat") const {
    return data() / "state" / "channels" / ("instance-" + id);
  }
  void mode(const std::string& word) { hm_test::write_file(state() / "mode", word); }
  // Gives the frames received so far, or none while the file does not exist. The file is kept from
  // one helper to the next, so within a test the count goes on rising.
  std::vector<Json> frames() const {
    std::vector<Json> out;
    if (!fs::exists(state() / "frames.jsonl")) return out;
    std::istringstream lines(hm_test::read_file(state() / "frames.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(common::json_text::parse_json(line));
    return out;
  }
  // Describes the latest helper only. A test that starts another must keep the earlier value to
  // check that the earlier processes ended.
  Json started() const { return common::json_text::parse_json(hm_test::read_file(state() / "start.json")); }
  // Both the helper and the process that launched it must end. Polled, because an answer can
  // arrive shortly before the processes are gone.
  bool helper_gone(const Json& start) const {
    return eventually(
        [&] { return !process_alive(start["pid"].get<pid_t>()) && !process_alive(start["launcher"].get<pid_t>()); });
  }
  static Json request(const Json& params) { return Json{{"request", {{"pluginId", "testchat"}, {"params", params}}}}; }
};

TEST_F(PluginSignIn, StartAndWaitPassResultsThroughAndEndTheHelper) {
  ProbeProcess probe;
  const Json params{{"botName", "tester"}, {"extra", {1, 2}}};
  const Json start = probe.call(1, "plugin_auth_start", request(params));
  ASSERT_TRUE(start["ok"]) << start;
  EXPECT_EQ(start["value"], (Json{{"qrcodeUrl", "https://qr.test/abc"}, {"sessionKey", "key-1"}, {"params", params}}));

  const Json helper = started();
  EXPECT_EQ(fs::path(helper["cwd"].get<std::string>()), plugin());
  EXPECT_EQ(fs::path(helper["state"].get<std::string>()), state());
  // The state folder can hold sign-in data, so it must be open to its owner alone.
  EXPECT_EQ(hm_test::mode_of(state()) & 0777, 0700u);
  auto seen = frames();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}}));
  // The window's params reach the helper unchanged, and the request ids count up within one
  // session: 1 for initialize, 2 for the start, then 3 for the wait and 4 for shutdown.
  EXPECT_EQ(seen[1], (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "login_qr_start"}, {"params", params}}));

  const Json wait = probe.call(2, "plugin_auth_wait", request({{"sessionKey", "key-1"}, {"timeoutMs", 480000}}));
  EXPECT_EQ(wait, (Json{{"id", 2},
                        {"ok", true},
                        {"value", {{"connected", true}, {"botToken", "bot-1"}, {"accountId", "acct-1"}}}}));
  // A finished wait ends the session, so no helper stays behind once the sign-in is complete.
  EXPECT_TRUE(helper_gone(helper));
  seen = frames();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2]["method"], "login_qr_wait");
  EXPECT_EQ(seen[2]["id"], 3);
  EXPECT_EQ(seen[3], (Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "shutdown"}, {"params", Json::object()}}));

  // The first wait removed the session, so a second one is refused and does not start a new
  // helper.
  const Json again = probe.call(3, "plugin_auth_wait", request(nullptr));
  EXPECT_EQ(again["value"], "auth session for 'testchat' not started");
  EXPECT_EQ(probe.finish(), 0);
}

TEST_F(PluginSignIn, CancelEndsARunningWaitAndANewStartEndsTheOld) {
  ProbeProcess probe;
  fs::create_directories(state());
  mode("hold-wait");
  ASSERT_TRUE(probe.call(1, "plugin_auth_start", request(nullptr))["ok"]);
  const Json first = started();
  EXPECT_EQ(frames().at(1)["params"], nullptr);
  // Sent without waiting for the answer, which comes only after the cancel. A call here would
  // block the test.
  probe.send(2, "plugin_auth_wait", request({{"sessionKey", "key-1"}}));
  // The third frame shows that the helper has received the wait. Cancelling earlier could end the
  // session before there was a running request to cancel.
  ASSERT_TRUE(eventually([&] { return frames().size() == 3; }));
  const Json cancelled = probe.call(3, "plugin_auth_cancel", Json{{"request", {{"pluginId", "testchat"}}}});
  EXPECT_EQ(cancelled["value"], nullptr);
  EXPECT_EQ(probe.answer(2)->at("value"), "plugin request 'login_qr_wait' was cancelled");
  EXPECT_TRUE(helper_gone(first));
  // A cancel with no sign-in open is answered with null as well, so the window may send it at any
  // time.
  EXPECT_EQ(probe.call(4, "plugin_auth_cancel", Json{{"request", {"testchat"}}})["value"], nullptr);

  // A start while a wait runs on the earlier sign-in.
  ASSERT_TRUE(probe.call(5, "plugin_auth_start", request(nullptr))["ok"]);
  const Json second = started();
  probe.send(6, "plugin_auth_wait", request(nullptr));
  ASSERT_TRUE(eventually([&] { return frames().size() >= 7; }));
  // Set before the third start, so that the new helper answers its wait while the one being
  // replaced still holds its own.
  mode("normal");
  ASSERT_TRUE(probe.call(7, "plugin_auth_start", request(nullptr))["ok"]);
  EXPECT_EQ(probe.answer(6)->at("value"), "plugin request 'login_qr_wait' was cancelled");
  EXPECT_TRUE(helper_gone(second));
  // The earlier wait's clean-up left the new sign-in in place.
  const Json third = started();
  EXPECT_TRUE(probe.call(8, "plugin_auth_wait", request(nullptr))["ok"]);
  EXPECT_TRUE(helper_gone(third));
  EXPECT_EQ(probe.finish(), 0);
}

TEST_F(PluginSignIn, HelperMisbehaviourGivesItsMessageAndLeavesNothingRunning) {
  struct Case {
    std::string mode;
    std::optional<std::string> error;  // none: the start succeeds
  };
  // Each mode is one way a helper can behave. All of them run against the same probe, so a bad
  // helper must not spoil the next start.
  const std::vector<Case> cases{
      {"noise", std::nullopt},
      {"plain", "parsing response"},
      {"no-message", "unknown plugin error"},
      {"connected", std::nullopt},
      {"exit", "'testchat' exited before initialize completed"},
      {"secret", std::nullopt},
  };
  fs::create_directories(state());
  ProbeProcess probe;
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mode(c.mode);
    // Removed so that started() cannot return the process ids of the previous case's helper.
    fs::remove(state() / "start.json");
    const Json start = probe.call(++id, "plugin_auth_start", request({{"botName", "x"}}));
    if (c.error) {
      EXPECT_EQ(start, (Json{{"id", id}, {"ok", false}, {"value", *c.error}}));
    } else {
      EXPECT_TRUE(start["ok"]) << start;
    }
    if (c.mode == "noise") {
      EXPECT_EQ(start["value"]["sessionKey"], "key-1");
    }
    if (c.mode == "connected") {
      EXPECT_EQ(start["value"], (Json{{"alreadyConnected", true}, {"message", "signed in already"}}));
      // A plug-in that is already signed in leaves no session, so there is nothing to wait for.
      EXPECT_EQ(probe.call(++id, "plugin_auth_wait", request(nullptr))["value"],
                "auth session for 'testchat' not started");
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(state() / "start.json"); }));
    // After noise and secret the sign-in is still open and its helper rightly runs on, until the
    // next start or the end of the probe.
    if (c.error || c.mode == "connected") {
      EXPECT_TRUE(helper_gone(started()));
    }
  }
  EXPECT_EQ(probe.finish(), 0);
  std::string logs;
  if (fs::exists(data() / "logs"))
    for (const auto& entry : fs::recursive_directory_iterator(data() / "logs"))
      if (entry.is_regular_file()) logs += hm_test::read_file(entry.path());
  // The text that must stay out is searched for in every log file under the folder, whatever its
  // name.
  EXPECT_EQ(logs.find("secret-token-4711"), std::string::npos);
}

// A line that is no UTF-8, then more than a pipe holds: the helper, which
// writes on, still signs in, and the log shows the line with its bytes
// escaped.
TEST_F(PluginSignIn, AHelpersStandardErrorIsReadToItsEndWhateverItsBytes) {
  fs::create_directories(state());
  mode("bad-stderr");
  // Debug level for this module is needed for the helper's standard error lines to appear in the
  // log.
  ProbeProcess probe(std::nullopt, {{"HOLLOWMERE_LOG", "hollowmere_desktop::onboarding::plugin_session=debug"}});
  const Json start = probe.call(1, "plugin_auth_start", request(nullptr));
  ASSERT_TRUE(start["ok"]) << start;
  EXPECT_EQ(start["value"]["sessionKey"], "key-1");
  EXPECT_TRUE(probe.call(2, "plugin_auth_wait", request(nullptr))["ok"]);
  EXPECT_TRUE(helper_gone(started()));
  EXPECT_EQ(probe.finish(), 0);
  std::string logs;
  for (const auto& entry : fs::recursive_directory_iterator(data() / "logs"))
    if (entry.is_regular_file()) logs += hm_test::read_file(entry.path());
  // The raw string matters: the log must hold a backslash, an x and the hex digits as text, not
  // the two bytes themselves.
  EXPECT_NE(logs.find(R"([onboarding:testchat] "bad\xff\xfe")"), std::string::npos) << logs.substr(0, 4000);
  // The helper's last write returned before its answer: all but what a pipe
  // holds (some sixty lines) had been read by then.
  EXPECT_NE(logs.find("[onboarding:testchat] line 180 zzz"), std::string::npos);
}

TEST_F(PluginSignIn, ASilentHelperIsGivenUpAfterTwentySeconds) {
  fs::create_directories(state());
  mode("silent");
  ProbeProcess probe;
  const auto begun = std::chrono::steady_clock::now();
  const Json start = probe.call(1, "plugin_auth_start", request(nullptr));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(start["value"], "plugin 'testchat' did not answer initialize within 20 s");
  // The limit runs in real time, so this test takes at least 20 seconds.
  EXPECT_GE(took, std::chrono::seconds(20));
  EXPECT_LT(took, std::chrono::seconds(45));  // the probe's own start included
  // The helper that never answered must be ended too, not just given up on.
  EXPECT_TRUE(helper_gone(started()));
  EXPECT_EQ(probe.finish(), 0);
}

TEST_F(PluginSignIn, PluginsThatCannotSignInAreRefused) {
  ProbeProcess probe;
  EXPECT_EQ(
      probe.call(1, "plugin_auth_start", Json{{"request", {{"pluginId", "nothere"}, {"params", nullptr}}}})["value"],
      "plugin 'nothere' not found or not built");
  // Leaving params out is an error, while a null is accepted, as the starts with request(nullptr)
  // show.
  EXPECT_EQ(probe.call(2, "plugin_auth_start", Json{{"request", {{"pluginId", "testchat"}}}})["value"],
            "invalid args `request` for command `plugin_auth_start`: missing field `params`");
  // The plug-in still counts as built without this file, so the refusal names the missing script
  // and its path, not the plug-in.
  fs::remove(plugin() / "dist" / "auth-standalone.js");
  EXPECT_EQ(
      probe.call(3, "plugin_auth_start", request(nullptr))["value"],
      "auth script not found for plugin 'testchat' at \"" + (plugin() / "dist" / "auth-standalone.js").string() + "\"");
  EXPECT_EQ(probe.finish(), 0);
}

}  // namespace
}  // namespace hm_desktop_probe_test
