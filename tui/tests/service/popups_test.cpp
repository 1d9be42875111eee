// The runtime-status and settings popups in a real terminal (tmux) against
// the real service: the lists the state streams keep current (with the test
// chat plug-in installed and killed), the choices written back to the
// launcher preferences and carried by the next message, the requests of the
// picker through the recording relay (with a refused one), the read-only
// rule after the first message, a Gemini CLI session from its own store
// resumed, and the streams given up and woken while the service is away.

#include "chat_screen.hpp"
#include "common/crypto.hpp"
#include "support/chat_plugin.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace hm_tui::test {
namespace {

// Gemini CLI's own chat file of a session in the workspace.
constexpr const char* kGeminiSession = "9e31abcd-7d0c-4f53-9a57-4b2f0c6e1d21";

class Popups : public ChatScreen {
 protected:
  Json initial_settings() const override {
    return {{"default_agent", "codex"},
            {"enabled_agents", {"gemini", "codex"}},
            {"workspaces", {project().string()}},
            {"launcher", {{"selected_agent", "gemini"}}},
            {"channels", {{"testchat", Json::object()}}}};
  }
  void prepare() override {
    hm_test::install_test_chat_plugin(data() / "plugins" / "testchat");
    fs::create_directories(project());
    hm_test::write_file(data() / "profiles" / "ds.json", R"({
      "id": "ds", "label": "DeepSeek", "provider": "deepseek", "auth_mode": "api_key",
      "credentials": {"api_key": "sk-test"},
      "api_configs": {"anthropic": {"enabled": true, "model": "deepseek-v4-flash"}}
    })");
    const fs::path chats = home() / ".gemini" / "tmp" / common::crypto::sha256_hex(project().string()) / "chats";
    hm_test::write_file(
        chats / "session-2026-12-01T10-00-9e31abcd.json",
        Json{{"sessionId", kGeminiSession}, {"summary", "Fix the login"}, {"lastUpdated", "2026-12-01T10:00:00Z"}}
            .dump());
  }
  // The folder hm-tui runs in, as the service names it.
  fs::path project() const { return fs::weakly_canonical(home()) / "project"; }

  std::string through_relay() {
    if (relay_ == 0) relay_ = start_relay();
    return "--base-url http://127.0.0.1:" + std::to_string(relay_) + "/hm --token " + service_token();
  }
  void launch_in_project(const std::string& env, const std::string& args, const std::string& session = "tui") {
    const std::string command = "cd " + shell_quote(project().string()) + " && " + env + " " +
                                shell_quote(tui_binary()) + " " + args + "; echo \"EXIT:$?\"; exec sleep 600";
    tmux_->start(session, 100, 30, command);
  }
  Json service_get(const std::string& path) {
    auto reply = hm_test::HttpClient(port_).request("GET", path, {{"authorization", bearer()}}, "");
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return reply.status == 200 ? Json::parse(reply.body) : Json();
  }
  // The relayed requests, "METHOD /path", from the `from`-th on.
  std::vector<std::string> requests(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto all = recorded("http");
    for (std::size_t i = from; i < all.size(); ++i)
      out.push_back(all[i]["method"].get<std::string>() + " " + all[i]["path"].get<std::string>());
    return out;
  }
  std::vector<Json> http_bodies(const std::string& method, const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : recorded("http"))
      if (r["method"] == method && r["path"] == path) out.push_back(r["body"]);
    return out;
  }
  // The last row of the screen: the footer with the status or hint.
  std::string footer() const { return tmux_->rows().back(); }
  // The styled row holding `needle`.
  std::string styled_row(const std::string& needle) const {
    for (const auto& row : tmux_->rows(true))
      if (row.find(needle) != std::string::npos) return row;
    return "";
  }
  pid_t plugin_pid(std::size_t generation) const {
    std::vector<pid_t> pids;
    for (const Json& e : hm_test::read_json_lines(data() / "state/channels/instance-testchat/events.jsonl"))
      if (e.value("event", "") == "initialized") pids.push_back(e["pid"].get<pid_t>());
    return pids.size() > generation ? pids[generation] : 0;
  }

  std::uint16_t relay_ = 0;
};

// With a default profile for codex, which that profile cannot launch: only
// "direct" lets codex answer.
class PopupsWithADefaultProfile : public Popups {
 protected:
  Json initial_settings() const override {
    Json settings = Popups::initial_settings();
    settings["launcher"] = {{"selected_agent", "gemini"}, {"default_agent", "codex"}, {"default_profile_id", "ds"}};
    return settings;
  }
};

// The SGR parameters in force where `word` starts in a styled row.
bool styled_with(const std::string& row, const std::string& word, const std::string& parameter) {
  const auto at = row.find(word);
  if (at == std::string::npos) return false;
  const std::regex sgr("\x1b\\[([0-9;]*)m");
  bool found = false;
  const std::string before = row.substr(0, at);
  for (auto it = std::sregex_iterator(before.begin(), before.end(), sgr); it != std::sregex_iterator(); ++it) {
    const std::string params = (*it)[1];
    if (params.empty() || params == "0") found = false;
    std::stringstream parts(params);
    for (std::string p; std::getline(parts, p, ';');)
      if (p == parameter) found = true;
  }
  return found;
}

TEST_F(Popups, StatusShowsTheServicesListsAndFollowsACrashedPlugin) {
  // The supervisor's clock, which times the plug-in's restart.
  common::process::supervisor::Supervisor::spawn_tick_loop(supervisor_, 1s);
  start_sleeping_terminal();
  launch_in_project("HOLLOWMERE_LAUNCH_TARGET=codex", "");
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  say("hello");
  ASSERT_TRUE(tmux_->wait_text("• Hi there")) << screen();

  say("/status");
  ASSERT_TRUE(tmux_->wait_text("runtime status")) << screen();
  ASSERT_TRUE(tmux_->wait_text("› channels  1  ·  1 running")) << screen();
  EXPECT_EQ(rows_holding("  tunnels  0 "), 1) << screen();
  EXPECT_TRUE(eventually([&] { return rows_holding("  agents  1 ") == 1; })) << "the chat's agent host\n" << screen();
  EXPECT_EQ(rows_holding("  sessions  1  ·  1 running"), 1) << screen();
  EXPECT_EQ(rows_holding("type a message"), 0) << "no input box under a popup";

  tmux_->keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_text("runtime status / channels")) << screen();
  ASSERT_TRUE(tmux_->wait_text("› testchat      running")) << screen();
  tmux_->keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_text("channel testchat")) << screen();
  for (const char* line : {"instance_id: testchat", "kind: testchat", "status: running", "reason: -"})
    EXPECT_EQ(rows_holding(line), 1) << line << "\n" << screen();
  // One level at a time: Escapes that arrive together can be read as one
  // key with Alt, leaving the last level or the input in between.
  tmux_->keys({"Escape"});
  ASSERT_TRUE(eventually([&] { return rows_holding("channel testchat") == 0; })) << screen();
  tmux_->keys({"Escape"});
  ASSERT_TRUE(eventually([&] { return rows_holding("runtime status / channels") == 0; })) << screen();
  tmux_->keys({"Escape"});
  ASSERT_TRUE(eventually([&] { return rows_holding("runtime status") == 0; })) << screen();
  EXPECT_EQ(rows_holding("type a message"), 1) << screen();

  // The list stays open while the plug-in is killed: the service's push
  // alone redraws it. A line equal to the last one sent within 800 ms is
  // taken for a double press and dropped; a quick run through the popup
  // gets here sooner than that.
  std::this_thread::sleep_for(900ms);
  say("/status");
  ASSERT_TRUE(tmux_->wait_text("› channels  1")) << screen();
  tmux_->keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_text("› testchat      running")) << screen();
  const pid_t first = plugin_pid(0);
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(tmux_->wait_text("› testchat      crashed")) << screen();
  EXPECT_TRUE(styled_with(styled_row("crashed"), "crashed", "31")) << styled_row("crashed");
  ASSERT_TRUE(eventually([&] { return rows_holding("› testchat      running") == 1; }, 60s))
      << "the monitor starts it again\n"
      << screen();
  EXPECT_TRUE(styled_with(styled_row("running"), "running", "32")) << styled_row("running");
}

TEST_F(PopupsWithADefaultProfile, AgentAndDirectChoicesReachThePreferencesAndTheNextMessage) {
  launch_in_project("", through_relay());
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  ASSERT_EQ(service_get("/hm/api/launcher/preferences")["selectedAgent"], "gemini");

  say("/agent");
  ASSERT_TRUE(tmux_->wait_text("settings / agents")) << screen();
  ASSERT_TRUE(tmux_->wait_text("gemini        Gemini CLI")) << screen();
  tmux_->keys({"Down", "Enter"});
  ASSERT_TRUE(eventually([&] { return rows_holding("settings / agents") == 0; })) << screen();
  EXPECT_TRUE(eventually([&] { return service_get("/hm/api/launcher/preferences")["selectedAgent"] == "codex"; }))
      << screen();
  EXPECT_TRUE(tmux_->wait_text("agent codex  ·  profile ds")) << "the context, with the default profile\n" << screen();

  say("/profile");
  ASSERT_TRUE(tmux_->wait_text("settings / profiles")) << screen();
  ASSERT_TRUE(tmux_->wait_text("  ● DeepSeek")) << screen();
  tmux_->keys({"Enter"});
  ASSERT_TRUE(eventually([&] { return !http_bodies("PUT", "/hm/api/launcher/agent-profile").empty(); })) << screen();
  EXPECT_EQ(http_bodies("PUT", "/hm/api/launcher/agent-profile")[0],
            Json::parse(R"({"agentId":"codex","profileId":null})"));
  EXPECT_TRUE(tmux_->wait_text("agent codex  ·  profile direct")) << screen();

  say("hello");
  ASSERT_TRUE(eventually([&] { return !relayed("message").empty(); })) << screen();
  EXPECT_EQ(relayed("message")[0]["profileId"], "direct");
  EXPECT_EQ(relayed("message")[0]["agent"], "codex");
  ASSERT_TRUE(tmux_->wait_text("• Hi there")) << screen();
  EXPECT_TRUE(tmux_->wait_text("agent codex   ·   profile direct")) << "the footer\n" << screen();

  // A launch for direct carries it from the first message on.
  launch_in_project("HOLLOWMERE_LAUNCH_TARGET=codex HOLLOWMERE_PROFILE_ID=direct", through_relay(), "second");
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  say("again");
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : relayed("message"))
      if (m["text"] == "again") return m["profileId"] == "direct";
    return false;
  })) << screen();
}

TEST_F(Popups, SettingsFetchesInOrderAndARefusedRefreshKeepsTheOldLists) {
  launch_in_project("HOLLOWMERE_LAUNCH_TARGET=codex", through_relay());
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  // The start's read of the preferences is answered (the screen says while
  // it waits), and the popup's requests after it.
  auto answered = [&] { return rows_holding("waiting for the service") == 0; };
  ASSERT_TRUE(eventually(answered)) << screen();
  const std::size_t before = recorded("http").size();
  say("/settings");
  ASSERT_TRUE(tmux_->wait_text("› agents  codex")) << screen();
  ASSERT_TRUE(eventually(answered)) << screen();
  EXPECT_EQ(rows_holding("editable before first message · Enter open/select · done returns"), 1) << screen();
  EXPECT_EQ(requests(before), (std::vector<std::string>{"GET /hm/api/launcher/preferences", "GET /hm/api/agents",
                                                        "GET /hm/api/model-profiles", "GET /hm/api/workspaces",
                                                        "POST /hm/api/launch-sessions"}));
  const Json batch = http_bodies("POST", "/hm/api/launch-sessions").back();
  std::vector<std::string> keys;
  for (const auto& [key, _] : batch.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_ids", "workspace_paths", "include_archived", "limit"}));
  EXPECT_EQ(batch["agent_ids"], service_get("/hm/api/launcher/preferences")["enabledAgents"]);
  Json paths = Json::array();
  const Json workspaces = service_get("/hm/api/workspaces");
  for (const auto& w : workspaces["workspaces"]) paths.push_back(w["path"]);
  EXPECT_EQ(batch["workspace_paths"], paths);
  EXPECT_EQ(batch["include_archived"], false);
  EXPECT_EQ(batch["limit"], 50);

  tmux_->keys({"Down", "Enter"});
  ASSERT_TRUE(tmux_->wait_text("settings / profiles")) << screen();
  EXPECT_EQ(rows_holding("DeepSeek"), 1) << screen();
  tmux_->keys({"Escape", "Escape"});
  ASSERT_TRUE(eventually([&] { return rows_holding("settings") == 0; })) << screen();

  hm_test::write_file(relay_faults(), "GET /hm/api/model-profiles\n");
  say("/profile");
  ASSERT_TRUE(tmux_->wait_text("settings / profiles")) << "the popup opens\n" << screen();
  EXPECT_EQ(rows_holding("DeepSeek"), 1) << "the old list\n" << screen();
  EXPECT_TRUE(tmux_->wait_text("client error: server returned HTTP 500")) << screen();
  EXPECT_TRUE(requests().back() == "GET /hm/api/model-profiles") << "nothing after the refused step";
}

TEST_F(Popups, AfterTheFirstMessageChoicesAreReadOnlyAndAGeminiSessionResumes) {
  launch_in_project("HOLLOWMERE_LAUNCH_TARGET=gemini", through_relay());
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  say("hello");
  ASSERT_TRUE(tmux_->wait_text("• Hi there")) << screen();

  say("/agent");
  ASSERT_TRUE(tmux_->wait_text("read-only after chat starts or session is active · Esc returns")) << screen();
  ASSERT_TRUE(eventually([&] { return rows_holding("waiting for the service") == 0; })) << "the lists came\n"
                                                                                        << screen();
  const std::string row = styled_row("Codex");
  EXPECT_TRUE(styled_with(row, "codex", "2")) << "dim\n" << row;
  const std::size_t before = recorded("http").size();
  tmux_->keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_text("settings are read-only")) << screen();
  EXPECT_EQ(requests(before), std::vector<std::string>{}) << "nothing is sent";
  EXPECT_EQ(rows_holding("settings / agents"), 1) << "the popup stays\n" << screen();
  tmux_->keys({"Escape"});
  ASSERT_TRUE(eventually([&] { return rows_holding("settings / agents") == 0; })) << screen();

  say("/sessions");
  ASSERT_TRUE(tmux_->wait_text("sessions can be loaded anytime · select resumes · Esc returns")) << screen();
  ASSERT_TRUE(tmux_->wait_text("9e31abcd  saved     gemini      Fix the login")) << screen();
  tmux_->keys({"Down", "Enter"});
  ASSERT_TRUE(eventually([&] { return !relayed("resume_session").empty(); })) << screen();
  EXPECT_EQ(relayed("resume_session")[0]["sessionId"], kGeminiSession);
  EXPECT_EQ(relayed("resume_session")[0]["agent"], "gemini");
}

// The habits of terminal tools: "?" for the keys, j/k, Home/End and "/" in
// a list that says how much of it shows, q and Esc to leave, the input
// wrapped at words, and a status line too long for its row read in full in
// the message log.
TEST_F(Popups, TheKeysOfTerminalToolsInListsPopupsAndTheLog) {
  launch_in_project("", through_relay());
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  tmux_->type("?");
  ASSERT_TRUE(tmux_->wait_text("keys  ·  ")) << screen();
  // The popup's title row can be on the screen before the rest of its frame
  // is: under load tmux shows a frame mid-draw.
  EXPECT_TRUE(eventually([&] { return rows_holding("Esc or q              back one level, then close") == 1; }))
      << screen();
  tmux_->type("q");
  ASSERT_TRUE(eventually([&] { return rows_holding("keys  ·  ") == 0; })) << screen();
  EXPECT_EQ(rows_holding("› type a message, or /command"), 1) << "nothing was typed\n" << screen();

  // Fourteen rows leave the list two of its three agents.
  tmux_->tmux({"resize-window", "-t", "tui", "-x", "100", "-y", "14"});
  say("/agent");
  ASSERT_TRUE(tmux_->wait_text("settings / agents  ·  1–2 of 3")) << screen();
  ASSERT_TRUE(eventually([&] { return rows_holding("waiting for the service") == 0; })) << screen();
  tmux_->type("j");
  ASSERT_TRUE(tmux_->wait_text("› ● codex")) << screen();
  tmux_->keys({"End"});
  ASSERT_TRUE(tmux_->wait_text("settings / agents  ·  2–3 of 3")) << screen();
  EXPECT_EQ(rows_holding("›   hm-agent"), 1) << screen();
  tmux_->type("k");
  ASSERT_TRUE(tmux_->wait_text("› ● codex")) << screen();
  tmux_->keys({"Home"});
  ASSERT_TRUE(tmux_->wait_text("settings / agents  ·  1–2 of 3")) << screen();
  tmux_->type("/gem");
  ASSERT_TRUE(tmux_->wait_text("settings / agents  ·  /gem▏")) << screen();
  ASSERT_TRUE(eventually([&] { return rows_holding("Codex CLI") == 0; })) << screen();
  EXPECT_EQ(rows_holding("›   gemini"), 1) << screen();
  tmux_->keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_text("settings / agents  ·  /gem ")) << "the filter stays\n" << screen();
  tmux_->type("q");
  ASSERT_TRUE(tmux_->wait_text("settings / agents  ·  1–2 of 3")) << "q drops the filter first\n" << screen();
  tmux_->type("q");
  ASSERT_TRUE(eventually([&] { return rows_holding("settings / agents") == 0; })) << screen();
  tmux_->tmux({"resize-window", "-t", "tui", "-x", "100", "-y", "30"});

  // A line of words wraps between words.
  const std::vector<std::string> words = {"alpha",  "brave",   "charlie", "delta",  "echoes", "foxtrot", "golfing",
                                          "hotels", "indigo",  "juliet",  "kilos",  "lemons", "mango",   "nectar",
                                          "oscar",  "papayas", "quebec",  "romeos", "sierra", "tango"};
  std::string line;
  for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
  tmux_->type(line);
  ASSERT_TRUE(tmux_->wait_text("tango")) << screen();
  // The last word can show before the rows above it are drawn again, and a
  // later redraw can be caught half-way, so every count is taken from one
  // capture, and waited for.
  EXPECT_TRUE(eventually([&] {
    const auto rows = tmux_->rows();
    const auto holding = [&](const std::string& needle) {
      return std::count_if(rows.begin(), rows.end(),
                           [&](const std::string& row) { return row.find(needle) != std::string::npos; });
    };
    return holding("▌") >= 4 &&
           std::all_of(words.begin(), words.end(), [&](const std::string& word) { return holding(word) == 1; });
  })) << "each word once, on two rows of text\n"
      << screen();
  tmux_->keys({"C-u"});

  // A refused request's status line is cut in the footer and whole in the
  // message log.
  tmux_->tmux({"resize-window", "-t", "tui", "-x", "50", "-y", "30"});
  ASSERT_TRUE(tmux_->wait_text("█ █ █▄ ▄█ █▀▀")) << "the narrow welcome\n" << screen();
  hm_test::write_file(relay_faults(), "GET /hm/api/model-profiles\n");
  say("/profile");
  ASSERT_TRUE(tmux_->wait_text("settings / profiles")) << screen();
  tmux_->keys({"Escape"});
  ASSERT_TRUE(eventually([&] { return rows_holding("settings / profiles") == 0; })) << screen();
  ASSERT_TRUE(tmux_->wait_text("… /log")) << screen();
  say("/log");
  ASSERT_TRUE(tmux_->wait_text("message log  ·  ")) << screen();
  EXPECT_TRUE(tmux_->wait_text("client error: server returned HTTP 500")) << screen();
  tmux_->keys({"Escape"});
  ASSERT_TRUE(eventually([&] { return rows_holding("message log") == 0; })) << screen();
}

// The command list over the input line moves as the other lists do and
// says when it shows only part of the commands; what is typed stays its
// filter.
TEST_F(Popups, TheCommandListMovesAsTheOtherListsDo) {
  launch_in_project("", through_relay());
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  tmux_->type("/");
  ASSERT_TRUE(tmux_->wait_text("commands  ·  1–8 of 13")) << screen();
  struct Step {
    const char* key;
    const char* title;
    const char* chosen;
  };
  const Step steps[] = {
      {"End", "commands  ·  6–13 of 13", "› /help"},      {"PageUp", "commands  ·  1–8 of 13", "› /agent"},
      {"Home", "commands  ·  1–8 of 13", "› /new"},       {"PageDown", "commands  ·  5–12 of 13", "› /mode"},
      {"PageDown", "commands  ·  6–13 of 13", "› /help"},
  };
  for (const auto& step : steps) {
    tmux_->keys({step.key});
    EXPECT_TRUE(tmux_->wait_text(step.chosen)) << step.key << "\n" << screen();
    EXPECT_TRUE(tmux_->wait_text(step.title)) << step.key << "\n" << screen();
  }
  tmux_->type("x");
  ASSERT_TRUE(eventually([&] { return rows_holding(" of 13") == 0 && rows_holding("/help") == 0; }))
      << "\"/x\" matches nothing\n"
      << screen();
  tmux_->keys({"BSpace", "BSpace"});
  tmux_->type("/s");
  ASSERT_TRUE(tmux_->wait_text("› /status")) << screen();
  EXPECT_EQ(rows_holding(" of "), 0) << "three commands, all shown\n" << screen();
  tmux_->keys({"Escape"});
  ASSERT_TRUE(eventually([&] { return rows_holding("› /status") == 0; })) << screen();
  EXPECT_EQ(rows_holding("› type a message, or /command"), 1) << screen();
}

// A command typed right after an agent choice is taken at once, however
// long the service takes to write the choice: the write is held here, as a
// loaded machine held it for 15 to 40 s.
TEST_F(Popups, ACommandRightAfterAnAgentChoiceIsNotHeldByItsWrite) {
  hold("PUT /hm/api/launcher/selected-agent");
  launch_in_project("", through_relay());
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  say("/agent");
  ASSERT_TRUE(tmux_->wait_text("settings / agents")) << screen();
  ASSERT_TRUE(eventually([&] { return rows_holding("waiting for the service") == 0; })) << screen();
  tmux_->keys({"Down", "Enter"});
  say("/status");
  ASSERT_TRUE(tmux_->wait_text("runtime status")) << screen();
  EXPECT_TRUE(tmux_->wait_text("waiting for the service: saving the agent choice")) << screen();
  EXPECT_TRUE(tmux_->wait_text("agent codex   ·   profile direct")) << "the choice holds at once\n" << screen();
}

// Labelled slow: five openings 10 s apart.
TEST_F(Popups, SlowStreamsGiveUpWhileTheServiceIsAwayAndReconnectTogether) {
  launch_in_project("HOLLOWMERE_LAUNCH_TARGET=codex", "");
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  say("hello");
  ASSERT_TRUE(tmux_->wait_text("• Hi there")) << screen();
  const std::string old_token = service_token();
  const std::uint16_t port = port_;
  stop();
  for (std::size_t n = 0; n < agents->starts(); ++n) agents->kill(n);

  // The streams' failures reach the status line; it shows the newest line,
  // so which of the four is seen depends on which failed last.
  std::set<std::string> seen;
  const std::regex failed("failed to connect (/ws/[a-z/]+): ");
  ASSERT_TRUE(eventually(
      [&] {
        std::smatch m;
        const std::string last = footer();
        if (std::regex_search(last, m, failed)) seen.insert(m[1]);
        return !seen.empty() && rows_holding("Daemon unreachable. Type `reconnect` to retry.") >= 1;
      },
      90s))
      << screen();
  for (const auto& label : seen)
    EXPECT_TRUE(label == "/ws/channels" || label == "/ws/tunnels" || label == "/ws/agents/runtime" ||
                label == "/ws/sessions")
        << label;
  // Given up after the fifth opening: nothing is tried any more, so the
  // status line stays as the last give-up left it.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string last = footer();
        return last.find("gave up after 5 attempts") != std::string::npos ||
               last.find("Daemon unreachable") != std::string::npos;
      },
      30s))
      << screen();
  // The four streams give up each on its own schedule, which a loaded
  // machine spreads apart: the line has settled once it has not changed for
  // longer than one opening's interval (any stream still trying would have
  // written its failure by then).
  std::string settled = footer();
  ASSERT_TRUE(eventually(
      [&] {
        for (auto quiet_since = std::chrono::steady_clock::now();;) {
          std::this_thread::sleep_for(500ms);
          const std::string now = footer();
          if (now != settled) {
            settled = now;
            return false;
          }
          if (std::chrono::steady_clock::now() - quiet_since > 11s) return true;
        }
      },
      120s))
      << screen();
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(footer(), settled) << "no sixth opening";

  start_service(port);
  ASSERT_NE(service_token(), old_token);
  start_sleeping_terminal();
  say("reconnect");
  // The chat resumes its session once connected, and the conversation stays
  // on the screen (or the service's replay of it takes its place).
  ASSERT_TRUE(eventually([&] { return rows_holding("agent scripted-agent 1.0.0 ready") == 1; }, 60s)) << screen();
  EXPECT_TRUE(tmux_->wait_text("• Hi there")) << screen();
  tmux_->keys({"PageUp"});
  EXPECT_TRUE(tmux_->wait_text("  hello ")) << "above the notices\n" << screen();
  tmux_->keys({"PageDown"});
  say("/status");
  ASSERT_TRUE(tmux_->wait_text("› channels  1")) << screen();
  ASSERT_TRUE(tmux_->wait_text("  sessions  1  ·  1 running")) << screen();
  // A change only the sessions stream tells.
  start_sleeping_terminal();
  EXPECT_TRUE(tmux_->wait_text("  sessions  2  ·  2 running")) << screen();
  EXPECT_TRUE(eventually([&] { return footer().find("/ws/") == std::string::npos; }, 30s)) << screen();
}

}  // namespace
}  // namespace hm_tui::test
