// hm-tui chatting in a real terminal (tmux) with the real service, whose
// threads' host agent is the scripted agent of tests/peers (a prompt whose
// lines are steps is its own script; any other prompt answers "Hi there").
// For the frames hm-tui sends, a recording `ws` relay of our own stands
// between the two; it also hands hm-tui frames the service does not send
// (a session's mode list, a kind of a newer service).

#include "chat_screen.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

namespace hm_tui::test {
namespace {

using common::Json;
using namespace std::chrono_literals;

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
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "text", "messageId", "agent", "profileId", "sessionAction",
                                            "sessionWorkspace"}));
  EXPECT_EQ(sent["text"], "hello");
  EXPECT_TRUE(std::regex_match(sent["messageId"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(sent["agent"], "codex");
  // Drawn as "direct" with no profile chosen, and sent so: the service keeps
  // the message's agent only together with its profile.
  EXPECT_EQ(sent["profileId"], "direct");
  EXPECT_EQ(sent["sessionAction"], "new");
  EXPECT_EQ(sent["sessionWorkspace"], workspace_.string());
  std::vector<Json> opens;
  for (const auto& line : recorded("open"))
    if (line["path"] == "/hm/ws/chat") opens.push_back(line);
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens[0]["authorization"], "Bearer " + service_token()) << "the upgrade's header";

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
  // Its answer before the next turn: the next agent chunk continues an
  // entry made from a system text, so an answer that came after the next
  // prompt would take that turn's "waiting" into its line.
  ASSERT_TRUE(tmux_->wait_text("• Unknown command: /HELP")) << screen();

  // "/new" while a turn runs is refused.
  const std::string wait = "chunk:waiting\nwait-file:" + (home() / "go").string();
  script(wait);
  ASSERT_TRUE(tmux_->wait_text(" Working (")) << screen();
  // The service tells the turn is running before the agent is prompted, on
  // the socket the agent's chunk comes by later: once hm-tui shows the chunk
  // it has taken the turn's status. That the agent got the prompt says only
  // that the status was sent, and a loaded relay can still hold it.
  ASSERT_TRUE(tmux_->wait_text("• waiting")) << screen();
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
  for (std::size_t n = 0; n < agents->starts(); ++n) agents->kill(n);

  ASSERT_TRUE(tmux_->wait_text("· Chat websocket closed.")) << screen();
  EXPECT_TRUE(eventually([&] { return rows_holding(" Working (") == 0; })) << screen();
  ASSERT_TRUE(eventually([&] { return rows_holding("· Daemon unreachable. Type `reconnect` to retry.") == 1; }, 90s))
      << "in the transcript\n"
      << screen();
  // The status line holds the newest give-up: the chat's, or that of a state
  // stream, which stopped trying at the same time.
  EXPECT_TRUE(eventually([&] {
    const std::string last = tmux_->rows().back();
    return last.find("Daemon unreachable. Type `reconnect` to retry.") != std::string::npos ||
           last.find("unreachable; gave up after 5 attempts") != std::string::npos;
  })) << screen();
  EXPECT_GE(rows_holding("Chat websocket error: failed to connect chat websocket: "), 1) << screen();

  start_service(port);
  ASSERT_NE(service_token(), old_token);
  say("after the restart");
  say("reconnect");
  // The notice stands until the session's resume wipes the transcript.
  ASSERT_TRUE(eventually([&] {
    return rows_holding("· Reconnecting to the daemon...") == 1 ||
           rows_holding("agent scripted-agent 1.0.0 ready") == 1;
  })) << screen();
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
