// hm-tui chatting in a real terminal (tmux) with the real service, whose
// threads' host agent is the scripted agent of tests/peers (a prompt whose
// lines are steps is its own script; any other prompt answers "Hi there").
// For the frames hm-tui sends, a recording `ws` relay of our own stands
// between the two; it also hands hm-tui frames the service does not send
// (a session's mode list, a kind of a newer service).

#include "common/json.hpp"
#include "service_fixture.hpp"
#include "support/process.hpp"
#include "support/scripted_threads.hpp"
#include "support/wait.hpp"
#include "tmux.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>

namespace hm_tui::test {
namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

std::string tui_binary() {
  const char* dir = std::getenv("HM_TEST_BINARY_DIR");
  return (fs::path(dir ? dir : ".") / "hm-tui").string();
}

class ChatScreen : public ServiceTuiTest {
 protected:
  void SetUp() override {
    if (!hm_test::find_on_path("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
    if (auto missing = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *missing;
    // The tmux server starts before the service: forked from this process
    // later, it would keep the service's listening socket open (the socket
    // is not closed on exec), and a restart on the same port would fail.
    tmux_ = std::make_unique<Tmux>(home());
    tmux_->start("keep", 20, 5, "exec sleep 600");
    start_service();
    workspace_ = home() / "project";
    fs::create_directories(workspace_);
  }
  void TearDown() override {
    if (relay_pid_ > 0) {
      ::kill(relay_pid_, SIGTERM);
      hm_test::wait_exit(relay_pid_);
    }
  }

  void start_service(std::optional<std::uint16_t> port = std::nullopt) {
    fs::create_directories(agents_dir());
    if (!agents)
      agents.emplace(supervisor_, agents_dir(),
                     std::vector<std::string>{"--steps-from-prompt", "--prompt=chunk:Hi there"});
    server::StartOptions options;
    options.thread_agent_starter = agents->starter();
    // The route's own agent is the one hm-tui is launched for: the service
    // hosts a new session of a route by its default agent.
    fs::create_directories(data());
    if (!fs::exists(data() / "settings.json"))
      hm_test::write_file(data() / "settings.json", R"({"default_agent":"codex"})");
    start(std::move(options), port);
  }

  // The relay in front of the service; hm-tui then talks to it.
  std::uint16_t start_relay() {
    hm_test::ScopedEnv peers("HM_PEERS_DIR", hm_test::source_path("tests/peers").c_str());
    int out = -1;
    relay_pid_ = hm_test::spawn(
        {hm_test::find_on_path("node")->string(), hm_test::source_path("tui/tests/service/chat_relay.mjs").string(),
         "--service=" + std::to_string(port_), "--record=" + relay_record().string(),
         "--inject=" + (home() / "inject.jsonl").string()},
        &out);
    std::string line;
    EXPECT_TRUE(hm_test::read_line(out, line, 20000)) << "the relay did not start";
    ::close(out);
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.find(' ') + 1)));
  }
  fs::path relay_record() const { return home() / "relay.jsonl"; }
  void inject(const std::string& frame) const {
    std::ofstream(home() / "inject.jsonl", std::ios::app) << frame << "\n";
  }
  // The frames hm-tui sent through the relay, of `type`.
  std::vector<Json> relayed(const std::string& type) const {
    std::vector<Json> out;
    std::ifstream in(relay_record());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json frame = Json::parse(line);
      if (frame.value("type", "") == type) out.push_back(std::move(frame));
    }
    return out;
  }

  void launch(const std::string& env, const std::string& args = "") {
    const std::string command = "cd " + shell_quote(workspace_.string()) + " && " + env + " " +
                                shell_quote(tui_binary()) + " " + args + "; echo \"EXIT:$?\"; exec sleep 600";
    tmux_->start("tui", 100, 30, command);
  }

  fs::path agents_dir() const { return home() / "agents"; }
  // What the n-th agent (from 0) was sent, of `method`.
  std::vector<Json> agent_got(std::size_t n, const std::string& method) const {
    std::vector<Json> found;
    if (agents->starts() <= n) return found;
    for (const auto& line : agents->record(n))
      if (line.contains("received") && line["received"].value("method", "") == method)
        found.push_back(line["received"]);
    return found;
  }
  std::vector<Json> agent_events(std::size_t n, const std::string& name) const {
    std::vector<Json> found;
    if (agents->starts() <= n) return found;
    for (const auto& line : agents->record(n))
      if (line.value("event", "") == name) found.push_back(line);
    return found;
  }
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) const {
    return hm_test::eventually(condition, limit, 20ms);
  }

  std::string screen() const {
    std::string out;
    for (const auto& row : tmux_->rows()) out += row + "\n";
    return out;
  }
  int rows_holding(const std::string& needle) const {
    int n = 0;
    for (const auto& r : tmux_->rows()) n += r.find(needle) != std::string::npos;
    return n;
  }
  // Typed, then Enter.
  void say(const std::string& text) const {
    tmux_->type(text);
    tmux_->keys({"Enter"});
  }
  // Lines pasted as one message, then Enter.
  void script(const std::string& lines) const {
    tmux_->paste(lines);
    tmux_->keys({"Enter"});
  }

  std::unique_ptr<Tmux> tmux_;
  fs::path workspace_;
  pid_t relay_pid_ = -1;
  std::optional<hm_test::ScriptedAgents> agents;
};

const std::string kRunTests =
    R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run tests","rawInput":{"command":"echo   hi"},"status":"pending"})";

TEST_F(ChatScreen, ATurnThroughTheRelayFromHelloToCancelPermissionAndModes) {
  const std::uint16_t relay = start_relay();
  launch("HOLLOWMERE_LAUNCH_TARGET=codex",
         "--base-url http://127.0.0.1:" + std::to_string(relay) + "/hm --token " + service_token());
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  say("hello");

  ASSERT_TRUE(eventually([&] { return !relayed("message").empty(); })) << screen();
  const Json sent = relayed("message").front();
  std::vector<std::string> keys;
  for (const auto& [key, _] : sent.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "text", "messageId", "agent", "sessionAction", "sessionWorkspace"}));
  EXPECT_EQ(sent["text"], "hello");
  EXPECT_TRUE(std::regex_match(sent["messageId"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(sent["agent"], "codex");
  EXPECT_EQ(sent["sessionAction"], "new");
  EXPECT_EQ(sent["sessionWorkspace"], workspace_.string());
  std::ifstream record(relay_record());
  std::string open_line;
  std::getline(record, open_line);
  EXPECT_EQ(Json::parse(open_line)["authorization"], "Bearer " + service_token()) << "the upgrade's header";

  ASSERT_TRUE(eventually([&] {
    const auto prompts = agent_got(0, "session/prompt");
    return !prompts.empty() && prompts[0]["params"]["prompt"][0]["text"] == "hello";
  })) << screen();
  ASSERT_TRUE(tmux_->wait_text("• Hi there")) << screen();
  const auto styled = tmux_->rows(true);
  bool band = false;
  for (const auto& row : styled) {
    const auto at = row.find("48;5;254m  hello");
    if (at == std::string::npos) continue;
    const auto start = row.find('m', at) + 1;
    const std::string run = row.substr(start, row.find('\x1b', start) - start);
    EXPECT_EQ(run.size(), 95u) << row;
    band = true;
  }
  EXPECT_TRUE(band) << screen();

  // Streamed text, a tool call, then a wait for cancel.
  script("chunk:Hel\nchunk:lo\nupdate:" + kRunTests + "\nwait-cancel");
  EXPECT_TRUE(tmux_->wait_text(" Working (0s · esc to interrupt)")) << screen();
  ASSERT_TRUE(tmux_->wait_text("  └ echo hi")) << screen();
  EXPECT_EQ(rows_holding("• Hello"), 1) << screen();
  EXPECT_EQ(rows_holding("• Ran"), 1) << screen();
  // A kind of a newer service mid-turn: one notice, the turn goes on.
  inject(R"({"kind":"brand_new_kind","x":1})");
  ASSERT_TRUE(tmux_->wait_text("Chat websocket error: failed to decode chat event: unknown variant `brand_new_kind`"))
      << screen();
  EXPECT_EQ(rows_holding("Chat websocket error"), 1);
  EXPECT_EQ(rows_holding(" Working ("), 1) << screen();
  tmux_->keys({"Escape"});
  ASSERT_TRUE(eventually([&] { return !agent_got(0, "session/cancel").empty(); })) << screen();
  EXPECT_TRUE(eventually([&] { return rows_holding(" Working (") == 0; })) << screen();

  // A permission request and its answer.
  script("permission:" + Json{{"toolCallId", "t2"}, {"title", "Run tests"}, {"kind", "execute"}}.dump());
  ASSERT_TRUE(eventually([&] {
    for (const auto& row : tmux_->rows())
      if (std::regex_search(row, std::regex("· Permission required: Run tests \\[[^\\]]+\\]"))) return true;
    return false;
  })) << screen();
  EXPECT_EQ(rows_holding("1 Allow (allow)"), 1) << screen();
  EXPECT_EQ(rows_holding("2 Reject (reject)"), 1) << screen();
  say("/allow 1");
  ASSERT_TRUE(eventually([&] { return !agent_events(0, "permission").empty(); })) << screen();
  EXPECT_EQ(agent_events(0, "permission")[0]["result"]["outcome"]["optionId"], "allow");
  say("/deny");
  EXPECT_TRUE(tmux_->wait_text("· No pending permission request.")) << screen();

  // Modes: the list as the session sent it, and a choice the service answers.
  inject(R"({"kind":"session_mode","session_mode":{"source":"session_mode","currentModeId":"default",)"
         R"("options":[{"value":"default","name":"Default"},{"value":"plan","name":"Plan"}]}})");
  ASSERT_TRUE(tmux_->wait_text("mode Default")) << screen();
  say("/mode");
  ASSERT_TRUE(tmux_->wait_text("  1 Default (default) *")) << screen();
  EXPECT_EQ(rows_holding("  2 Plan (plan)"), 1);
  say("/mode plan");
  ASSERT_TRUE(eventually([&] { return !relayed("set_mode").empty(); })) << screen();
  EXPECT_EQ(relayed("set_mode")[0], Json::parse(R"({"type":"set_mode","modeId":"plan"})"));
  EXPECT_TRUE(tmux_->wait_text("• Session mode `plan` is no longer a route-level setting")) << screen();
}

TEST_F(ChatScreen, HelpCommandsTheDuplicateGuardResumeAndNew) {
  const std::uint16_t relay = start_relay();
  launch("HOLLOWMERE_LAUNCH_TARGET=codex",
         "--base-url http://127.0.0.1:" + std::to_string(relay) + "/hm --token " + service_token());
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  say("hello");
  say("hello");
  ASSERT_TRUE(tmux_->wait_text("• Hi there")) << screen();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(relayed("message").size(), 1u) << "the second within 800 ms is dropped";

  say("/help");
  ASSERT_TRUE(tmux_->wait_text("· Commands")) << screen();
  for (const char* line : {"/status runtime status", "/new next message starts a new session",
                           "/allow [number|option-id] answer permission", "/clear clear chat"})
    EXPECT_EQ(rows_holding("  " + std::string(line)), 1) << line << "\n" << screen();
  // Not one of ours: it goes to the chat as a message (the service answers
  // it there).
  say("/HELP");
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : relayed("message"))
      if (m["text"] == "/HELP") return true;
    return false;
  })) << screen();

  // "/new" while a turn runs is refused.
  const std::string wait = "wait-file:" + (home() / "go").string();
  script(wait);
  ASSERT_TRUE(tmux_->wait_text(" Working (")) << screen();
  // The service tells the turn is running before the agent is prompted.
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : agent_got(0, "session/prompt"))
      if (p["params"]["prompt"][0]["text"] == wait) return true;
    return false;
  })) << screen();
  say("/new");
  EXPECT_TRUE(tmux_->wait_text("· Stop or wait for the current turn before starting a new session.")) << screen();
  hm_test::write_file(home() / "go", "");
  ASSERT_TRUE(eventually([&] { return rows_holding(" Working (") == 0; })) << screen();

  const std::string session = relayed("message").back().value("sessionId", "");
  say("/resume " + std::string("new-1"));
  ASSERT_TRUE(eventually([&] { return !relayed("resume_session").empty(); })) << screen();
  EXPECT_EQ(relayed("resume_session")[0]["sessionId"], "new-1");
  EXPECT_TRUE(eventually([&] { return rows_holding("Hi there") == 0 && rows_holding("Commands") == 0; }))
      << "the transcript is wiped\n"
      << screen();
  EXPECT_TRUE(eventually([&] {
    for (std::size_t n = 0; n < agents->starts(); ++n)
      if (!agent_got(n, "session/load").empty()) return true;
    return false;
  })) << screen();
  (void)session;
}

// Labelled slow: five openings 10 s apart.
TEST_F(ChatScreen, SlowServiceRestartedMidTurnWithANewToken) {
  launch("HOLLOWMERE_LAUNCH_TARGET=codex");
  ASSERT_TRUE(tmux_->wait_text("› type a message, or /command")) << screen();
  script("chunk:started\nwait-file:" + (home() / "never").string());
  ASSERT_TRUE(tmux_->wait_text(" Working (")) << screen();
  ASSERT_TRUE(tmux_->wait_text("• started")) << screen();
  const std::string old_token = service_token();
  const std::uint16_t port = port_;
  stop();
  // The agents run under the test's own supervisor, which outlives the
  // service; a child holding what it inherited would keep the port.
  for (std::size_t n = 0; n < agents->starts(); ++n)
    if (auto pid = agents->pid(n)) ::kill(*pid, SIGKILL);

  ASSERT_TRUE(tmux_->wait_text("· Chat websocket closed.")) << screen();
  EXPECT_TRUE(eventually([&] { return rows_holding(" Working (") == 0; })) << screen();
  ASSERT_TRUE(eventually([&] { return rows_holding("Daemon unreachable. Type `reconnect` to retry.") == 2; }, 90s))
      << "in the transcript and on the status line\n"
      << screen();
  EXPECT_GE(rows_holding("Chat websocket error: failed to connect chat websocket: "), 1) << screen();

  start_service(port);
  ASSERT_NE(service_token(), old_token);
  say("after the restart");
  say("reconnect");
  // "· Reconnecting to the daemon..." is not waited for: on a loaded machine
  // the resumed session's replay may wipe it before the screen is read.
  // The session resumed on the new service, and the line typed meanwhile
  // reached the agent.
  ASSERT_TRUE(eventually(
      [&] {
        for (std::size_t n = 0; n < agents->starts(); ++n)
          for (const auto& p : agent_got(n, "session/prompt"))
            if (p["params"]["prompt"][0]["text"] == "after the restart") return true;
        return false;
      },
      60s))
      << screen();
  EXPECT_TRUE(eventually([&] {
    for (std::size_t n = 1; n < agents->starts(); ++n)
      if (!agent_got(n, "session/load").empty() || !agent_got(n, "session/resume").empty()) return true;
    return false;
  })) << screen();
  ASSERT_TRUE(eventually([&] { return rows_holding(" Working (") == 0; }, 30s)) << screen();
  say("/new");
  EXPECT_TRUE(tmux_->wait_text("· Next message will start a new session.")) << screen();
}

}  // namespace
}  // namespace hm_tui::test
