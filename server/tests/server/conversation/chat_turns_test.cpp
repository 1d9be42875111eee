// Chat turns end to end through the real service: the test chat plug-in of
// tests/peers (installed as plugins/testchat) and a driver on a browser-chat
// connection send messages; the host agents are the scripted agent, which
// takes each prompt's text as its script (one step a line).

#include "common/channels/manager.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/json.hpp"
#include "common/routing.hpp"
#include "support/log_capture.hpp"
#include "support/plugin_chat.hpp"
#include "support/process.hpp"
#include "support/route_outputs.hpp"
#include "support/service.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ch = common::channels;
namespace out = ch::types::output;
using common::Json;
using common::routing::RouteKey;
using namespace std::chrono_literals;

using hm_test::ChatLine;
using hm_test::prompt_step;
using hm_test::reply_text;
using hm_test::whats;

// Adds nothing to its bases; the name groups the tests and gives BrowserChatTurns a fixture to
// derive from.
class ChatTurns : public hm_test::PluginChatTest<hm_test::ServiceTest> {};

// Two chats each hold a first turn open on a file of their own, so the test can look at the queue
// and at the second chat while neither turn can finish.
TEST_F(ChatTurns, FreshPluginChatIsAnnouncedAnsweredTheSecondMessageWaitsTwoChatsRunAtOnce) {
  // Two script lines: the agent sends "one" at once, then blocks until release("c1") lets it go. A
  // turn without the second line could end before the checks below run.
  const std::string first = "chunk:one\nwait-file:" + release_file("c1");
  const std::string other = "chunk:two\nwait-file:" + release_file("c2");
  const std::vector<std::string> labels = {"c1:first", "c2:first", "c1:second"};
  // c1 gets two messages and c2 one, so the closing step waits for three answers.
  start_with_plugin(Json::array({prompt_step("c1", first, labels[0]), prompt_step("c2", other, labels[1]),
                                 prompt_step("c1", "chunk:again", labels[2]), Json{{"waitAnswers", 3}}}));

  // Both chats' first turns reach their agents while neither has ended.
  ASSERT_TRUE(
      hm_test::eventually([&] { return agent_prompted_first_with(first) && agent_prompted_first_with(other); }, 30s));
  // Both chats start together, so either agent may be number 0; the index is looked up by the
  // first prompt instead of being assumed.
  const std::size_t c1 = *agent_prompted_first_with(first);
  // With c1 still blocked, its agent has seen one prompt and "c1:second" has no answer: the second
  // message waits in the service, not in the agent.
  EXPECT_EQ(agent_prompts(c1), std::vector<std::string>{first});
  EXPECT_FALSE(answer(labels[2]));
  release("c1");
  release("c2");
  wait_for_script();

  // The same agent got both texts in order, so the second message went on in the session of the
  // first.
  EXPECT_EQ(agent_prompts(c1), (std::vector<std::string>{first, "chunk:again"}));
  const auto lines = chat_lines("c1", labels);
  // The three announcements come once, ahead of the first reply. The second turn adds just its
  // reply and its answer, and each reply precedes the answer that ends its turn.
  const std::vector<std::string> want = {"_hm/agent_ready", "_hm/session_ready", "_hm/session_info", "_hm/thread_reply",
                                         "answer c1:first", "_hm/thread_reply",  "answer c1:second"};
  // Fatal on a mismatch, because the checks below pick lines by index.
  ASSERT_EQ(whats(lines), want);
  EXPECT_EQ(lines[0].params["agent"], "scripted-agent");
  EXPECT_EQ(lines[0].params["version"], "1.0.0");
  EXPECT_EQ(lines[0].params["target"]["replyTo"], "c1:first");
  const Json info = lines[2].params["info"];
  EXPECT_EQ(info["start"], "new");
  EXPECT_EQ(info["sessionId"], lines[1].params["sessionId"]);
  EXPECT_EQ(info["agent"]["name"], "scripted-agent");
  EXPECT_TRUE(info["threadId"].get<std::string>().starts_with("wt_")) << info.dump();
  EXPECT_EQ(reply_text(lines[3]), "one");
  EXPECT_EQ(reply_text(lines[5]), "again");
  EXPECT_EQ(stop_reason(labels[0]), "end_turn");
  EXPECT_EQ(stop_reason(labels[2]), "end_turn");
  // The other chat had its own thread and agent.
  EXPECT_EQ(agents->starts(), 2u);
}

// One running turn and sixteen waiting ones fill the route; message eighteen is the first to be
// refused.
TEST_F(ChatTurns, HeldTurnWithSixteenQueuedRefusesTheNextAsBusyAndRunsTheSixteenInOrder) {
  // The whole script of the first turn is the wait, so it occupies the route without sending any
  // text.
  const std::string held = "wait-file:" + release_file("held");
  Json script = Json::array({prompt_step("c", held, "c:held")});
  std::vector<std::string> queued;
  for (int i = 1; i <= 16; ++i) {
    queued.push_back("chunk:queued " + std::to_string(i));
    script.push_back(prompt_step("c", queued.back(), "c:queued " + std::to_string(i)));
  }
  script.push_back(prompt_step("c", "chunk:one too many", "c:busy", false));
  // 18 answers: the held turn, the sixteen queued ones and the refusal.
  script.push_back(Json{{"waitAnswers", 18}});
  start_with_plugin(script);

  // The refusal must come while the held turn still blocks. If the message were queued instead,
  // this wait would run out, as nothing releases the turn before it.
  ASSERT_TRUE(hm_test::eventually([&] { return answer("c:busy").has_value(); }, 30s));
  const Json busy = {{"code", -32000},
                     {"message", "conversation route is busy; wait for an earlier message to finish"}};
  // For a prompt that failed, stop_reason gives "error " and the error object as text, so code and
  // message are compared together.
  EXPECT_EQ(stop_reason("c:busy"), "error " + busy.dump());
  EXPECT_FALSE(answer("c:queued 1"));
  release("held");
  wait_for_script();

  // Expected prompts of the single agent: the held one, then "queued 1" to "queued 16". The
  // comparison is exact, so it also shows that "one too many" did not reach the agent.
  queued.insert(queued.begin(), held);
  EXPECT_EQ(agent_prompts(0), queued);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(stop_reason("c:queued " + std::to_string(i)), "end_turn") << i;
}

// Three chats, one for each spelling of the cancel word, go through the same course: one turn
// running, two waiting, a cancel, then a message after it.
TEST_F(ChatTurns, CancelWordsStopTheRunningTurnAnswerTheWaitingCancelledAndALaterMessageRuns) {
  // A std::map iterates in key order, so each loop below visits a, b and c in the same order.
  const std::map<std::string, std::string> words = {{"a", "/stop"}, {"b", "hm stop"}, {"c", "/hollowmere /cancel"}};
  Json script = Json::array();
  for (const auto& [chat, word] : words) {
    script.push_back(prompt_step(chat, "wait-cancel", chat + ":held"));
    script.push_back(prompt_step(chat, "chunk:waiting 1", chat + ":waiting 1"));
    script.push_back(prompt_step(chat, "chunk:waiting 2", chat + ":waiting 2"));
  }
  // The plug-in pauses here until the test writes "go". Without the pause a cancel could arrive
  // before its chat's turn had reached the agent, and there would be no running turn to stop.
  script.push_back(Json{{"waitFile", "go"}});
  for (const auto& [chat, word] : words) script.push_back(prompt_step(chat, word, chat + ":cancel", false));
  // 12 answers: for each of three chats the held turn, two waiting ones and the cancel itself. The
  // later messages go out after that, so they cannot be swept up by the cancel.
  script.push_back(Json{{"waitAnswers", 12}});
  for (const auto& [chat, word] : words) script.push_back(prompt_step(chat, "chunk:later", chat + ":later", false));
  start_with_plugin(script);

  ASSERT_TRUE(hm_test::eventually(
      [&] {
        // The number of agents comes first, so that agent_prompts(n) is asked only about agents
        // that have started.
        if (agents->starts() < 3) return false;
        for (std::size_t n = 0; n < 3; ++n)
          if (agent_prompts(n).empty()) return false;
        return true;
      },
      30s));
  hm_test::write_file(plugin_state() / "go", "");
  wait_for_script();

  // Which agent serves which chat is left open; the expectation is the same for all three, so no
  // mapping is needed.
  for (std::size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE("agent " + std::to_string(n));
    EXPECT_TRUE(agent_got(n, "session/cancel"));
    // The two waiting texts are absent: they were answered without reaching the agent.
    // "chunk:later" on the same agent shows that the cancel ended the turn and kept the session.
    EXPECT_EQ(agent_prompts(n), (std::vector<std::string>{"wait-cancel", "chunk:later"}));
  }
  for (const auto& [chat, word] : words) {
    SCOPED_TRACE(word);
    // The running turn and both waiting ones report "cancelled", while the cancel message is a
    // prompt of its own and ends normally.
    for (const std::string label : {":held", ":waiting 1", ":waiting 2"})
      EXPECT_EQ(stop_reason(chat + label), "cancelled") << label;
    EXPECT_EQ(stop_reason(chat + ":cancel"), "end_turn");
    EXPECT_EQ(stop_reason(chat + ":later"), "end_turn");
  }
}

// The same chat gets an ordinary error, then the authentication error, then a message that
// succeeds. Only the second error makes the next message start over.
TEST_F(ChatTurns, AgentErrorsAnswerThePluginPromptAndAuthenticationRequiredClosesTheThread) {
  // Carries a data member as well, to show that the whole error object comes back and not just its
  // code and message.
  const Json quota = {{"code", -32099}, {"message", "quota exceeded"}, {"data", {{"retryAfter", 30}}}};
  const Json auth = {{"code", -32000}, {"message", "Authentication required"}};
  const std::vector<std::string> labels = {"c:quota", "c:auth", "c:fresh"};
  start_with_plugin(Json::array({prompt_step("c", "error:" + quota.dump(), labels[0], false),
                                 prompt_step("c", "error:" + auth.dump(), labels[1], false),
                                 prompt_step("c", "chunk:fresh", labels[2], false)}));
  wait_for_script();

  EXPECT_EQ(stop_reason(labels[0]), "error " + quota.dump());
  EXPECT_EQ(stop_reason(labels[1]), "error " + auth.dump());
  EXPECT_EQ(stop_reason(labels[2]), "end_turn");
  std::vector<Json> infos;
  for (const auto& line : chat_lines("c", labels)) {
    // A plug-in prompt gets its error as the answer, never as a text.
    EXPECT_NE(line.what, "_hm/system_text") << line.params.dump();
    if (line.what == "_hm/session_info") infos.push_back(line.params["info"]);
  }
  // Three turns but two session infos: quota and auth shared the first thread, and "fresh" opened
  // the second with a new agent.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_NE(infos[0]["threadId"], infos[1]["threadId"]);
  EXPECT_EQ(infos[1]["start"], "new");
  EXPECT_EQ(agents->starts(), 2u);
}

TEST_F(ChatTurns, EnvelopeStaysOutOfTheChatAndAPermissionChoiceReturnsToTheAgent) {
  // The opening tag is cut between two chunks, "<hm-agent-" and "protocol>", so it can be
  // recognised only by joining text across chunks.
  const std::string envelope =
      "chunk:Done. <hm-agent-\nchunk:protocol>"
      R"({"protocol":"hm-agent-protocol","kind":"assignment","to_agent_id":"a1","task":"t"})"
      "</hm-agent-protocol>";
  const std::vector<std::string> labels = {"c:envelope", "c:permission"};
  // The last argument is the plug-in's reply to the permission request: it picks the option
  // "reject".
  start_with_plugin(
      Json::array({prompt_step("c", envelope, labels[0], false), prompt_step("c", "permission", labels[1], false)}),
      Json::array({"select:reject"}));
  wait_for_script();

  // Announcements are left out and only replies, permission requests and answers kept, so the five
  // positions below do not depend on them.
  std::vector<std::string> seen;
  for (const auto& line : chat_lines("c", labels)) {
    if (line.what == "_hm/thread_reply") seen.push_back(reply_text(line));
    else if (line.what == "_hm/request_permission") seen.push_back("asked " + line.params["requestId"].dump());
    else if (line.what.starts_with("answer")) seen.push_back(line.what);
  }
  ASSERT_EQ(seen.size(), 5u) << Json(seen).dump();
  // The text before the tag arrives with its trailing space, and nothing of the tag or its JSON
  // follows.
  EXPECT_EQ(seen[0], "Done. ");
  EXPECT_EQ(seen[1], "answer c:envelope");
  EXPECT_TRUE(seen[2].starts_with("asked ")) << seen[2];
  // The agent prints the outcome it was given, so finding "reject" here shows that the choice made
  // the whole way from the plug-in back to the agent.
  EXPECT_EQ(seen[3], R"(permission: {"outcome":{"outcome":"selected","optionId":"reject"}})");
  EXPECT_EQ(seen[4], "answer c:permission");
}

TEST_F(ChatTurns, StopGivesUpOnATurnThatIgnoresItsCancelAndNamesItsRoute) {
  hm_test::LogCapture log("common::channels::prompt::ingress");
  auto with_limit = options();
  // Shortens how long the stop waits for running turns; the 10 s bound below leaves ample room
  // above these 300 ms.
  with_limit.ingress_shutdown_limit = 300ms;
  start(std::move(with_limit));
  const RouteKey route = RouteKey::make("web", "stubborn");
  running_->state()->channels->handle_input(
      ch::types::input::Message{ch::types::ChannelEnvelope{route, "m-1", "never", "user-1", {}, {}}});
  // A stop before the prompt has reached the agent would find no turn in progress, and the log
  // line checked below might not appear.
  ASSERT_TRUE(hm_test::eventually([&] { return agents->starts() == 1 && !agent_prompts(0).empty(); }, 30s));

  const auto stopping = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  EXPECT_TRUE(log.contains("conversation turns still running at shutdown routes=" + route.display_key())) << log.text();
}

// A driver on a browser-chat connection: what the route's sockets would get.
class BrowserChatTurns : public ChatTurns, protected hm_test::RouteOutputs {
 protected:
  void SetUp() override {
    ChatTurns::SetUp();
    // A skip in the base SetUp returns from that function only, so it has to be asked for here;
    // otherwise the service would start for a test that is not going to run.
    if (IsSkipped()) return;
    start(options());
    // Registered before any message is sent, so the outputs of the first turn are seen from its
    // start.
    run(running_->state()->web_channels->register_connection(kRoute, "test-driver", watch_route()));
  }

  // Hands the message straight to the channel manager, past the WebSocket, as user-1 on kRoute.
  // The id is what a later SystemText names as the message it answers.
  void send(std::string id, std::string text, std::vector<common::routing::Attachment> attachments = {}) {
    running_->state()->channels->handle_input(ch::types::input::Message{
        ch::types::ChannelEnvelope{kRoute, std::move(id), std::move(text), "user-1", std::move(attachments), {}}});
  }
  // False until a status has arrived, so a route whose turn has not begun does not count as
  // finished.
  bool idle_again() {
    auto statuses = got_of<out::TurnStatus>();
    return !statuses.empty() && !statuses.back().active;
  }

  const RouteKey kRoute = RouteKey::make("web", "browser-1");
};

TEST_F(BrowserChatTurns, FailureIsOneTextTurnStatusFlipsOnceEachWayUnsafeAttachmentsAreDropped) {
  hm_test::LogCapture log("common::channels::prompt");
  const Json quota = {{"code", -32099}, {"message", "quota exceeded"}, {"data", {{"retryAfter", 30}}}};
  send("m-1", "error:" + quota.dump());
  using common::routing::Attachment;
  // Only "a.png" is a plain file name. ".." and "a/b" are path expressions that would lead away
  // from a file directly in the cache folder, so two of the three are dropped.
  send("m-2", "chunk:after",
       {Attachment{"m-2", "a.png", "a.png", "image/png", 12}, Attachment{"m-2", "..", "up", "", std::nullopt},
        Attachment{"m-2", "a/b", "b", "text/plain", std::nullopt}});
  ASSERT_TRUE(hm_test::eventually([&] { return idle_again(); }, 30s));

  // Two messages but one pair of flips: the route stays active between the failed turn and the one
  // queued behind it.
  EXPECT_EQ(got_of<out::TurnStatus>(), (std::vector<out::TurnStatus>{{kRoute, true}, {kRoute, false}}));
  EXPECT_EQ(got_of<out::AgentReady>().size(), 1u);
  EXPECT_EQ(got_of<out::SessionInfo>().size(), 1u);
  // The text is a cross mark, the error's message, a colon and the error's data as JSON, addressed
  // to m-1, the message that failed.
  const std::vector<out::SystemText> want = {{kRoute, "\u274c quota exceeded: {\"retryAfter\":30}", "m-1"}};
  EXPECT_EQ(got_of<out::SystemText>(), want);

  const auto prompts = agent_received(0);
  Json blocks;
  // Each match overwrites the last, so the blocks left are those of the second prompt, the one
  // with the attachments.
  for (const auto& m : prompts)
    if (m.value("method", "") == "session/prompt") blocks = m["params"]["prompt"];
  const Json link = {{"type", "resource_link"},
                     {"name", "a.png"},
                     {"uri", "file://" + (data() / ".cache/a.png").string()},
                     {"mimeType", "image/png"},
                     {"size", 12}};
  EXPECT_EQ(blocks, Json::array({{{"type", "text"}, {"text", "chunk:after"}}, link}));
  const auto lines = log.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.starts_with("dropping attachment with unsafe file key"); }),
      2);
}

}  // namespace
