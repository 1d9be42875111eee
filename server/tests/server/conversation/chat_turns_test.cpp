// Chat turns end to end through the real service: the test chat plug-in of
// tests/peers (installed as plugins/testchat) and a driver on a browser-chat
// connection send messages; the host agents are the scripted agent, which
// takes each prompt's text as its script (one step a line).

#include "common/channels/manager.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/json.hpp"
#include "common/routing.hpp"
#include "support/chat_plugin.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/scripted_threads.hpp"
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

std::vector<Json> read_lines(const fs::path& file) {
  std::vector<Json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(Json::parse(line));
  return lines;
}

std::string first_text(const Json& blocks) {
  for (const auto& block : blocks)
    if (block.value("type", "") == "text") return block.value("text", "");
  return {};
}

// One step of the plug-in's script: a prompt on `chat`.
Json prompt_step(const std::string& chat, const std::string& text, const std::string& label, bool async = true) {
  Json meta = {{"hm.channel",
                {{"channelInstanceId", "testchat"},
                 {"actorId", "bot"},
                 {"chatId", chat},
                 {"scope", "dm"},
                 {"addressedBy", "dm"},
                 {"platformMessageId", label}}}};
  Json params = {{"sessionId", chat}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}, {"_meta", meta}};
  Json step = {{"prompt", params}, {"label", label}};
  if (async) step["async"] = true;
  return step;
}

// What a chat got, as the plug-in read it: the "_hm/..." notifications and
// requests naming the chat, and the answers to the prompts of the chat.
struct ChatLine {
  std::string what;  // the method, or "answer <label>"
  Json params;
};

class ChatTurns : public hm_test::ServiceTest {
 protected:
  void SetUp() override {
    if (auto missing = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *missing;
    fs::create_directories(agents_dir());
    agents.emplace(supervisor_, agents_dir(), std::vector<std::string>{"--steps-from-prompt"});
  }

  fs::path agents_dir() const { return home() / "agents"; }
  fs::path plugin_dir() const { return data() / "plugins" / "testchat"; }
  fs::path plugin_state() const { return data() / "state/channels/instance-testchat"; }
  std::string release_file(const std::string& name) const { return (agents_dir() / name).string(); }
  void release(const std::string& name) const { hm_test::write_file(agents_dir() / name, ""); }

  server::StartOptions options() {
    server::StartOptions options;
    options.thread_agent_starter = agents->starter();
    return options;
  }

  // The service with the test plug-in playing `script`.
  void start_with_plugin(const Json& script, const Json& permissions = Json::array()) {
    hm_test::install_test_chat_plugin(plugin_dir());
    Json config = {{"script", script}, {"permissions", permissions}};
    hm_test::write_file(data() / "settings.json", Json{{"channels", {{"testchat", config}}}}.dump());
    start(options());
  }

  std::vector<Json> plugin_events() const { return read_lines(plugin_state() / "events.jsonl"); }
  bool script_done() const {
    for (const auto& e : plugin_events())
      if (e.value("event", "") == "script_done" || e.value("event", "") == "failed") return true;
    return false;
  }
  void wait_for_script() {
    ASSERT_TRUE(hm_test::eventually([&] { return script_done(); }, 60s)) << "the plug-in's script did not end";
    for (const auto& e : plugin_events()) ASSERT_NE(e.value("event", ""), "failed") << e.dump();
  }
  // The answer to the script's prompt `label`, once it came.
  std::optional<Json> answer(const std::string& label) const {
    for (const auto& e : plugin_events())
      if (e.value("event", "") == "answer" && e.value("label", "") == label) return e;
    return std::nullopt;
  }
  std::string stop_reason(const std::string& label) const {
    auto got = answer(label);
    if (!got) return "unanswered";
    if (got->contains("error")) return "error " + (*got)["error"].dump();
    return (*got)["result"].value("stopReason", "");
  }

  // In reading order; `labels` are the script's prompts in sending order,
  // whose answers carry the ids that follow the initialize request's.
  std::vector<ChatLine> chat_lines(const std::string& chat, const std::vector<std::string>& labels) const {
    const auto received = read_lines(plugin_state() / "received.jsonl");
    std::optional<std::int64_t> initialize_id;
    for (const auto& m : received)
      if (m.contains("result") && m["result"].is_object() && m["result"].contains("protocolVersion"))
        initialize_id = m["id"].get<std::int64_t>();
    std::vector<ChatLine> lines;
    if (!initialize_id) return lines;
    for (const auto& m : received) {
      if (m.contains("method")) {
        const Json params = m.value("params", Json::object());
        const Json target = params.value("target", Json::object());
        if (params.value("chatId", "") == chat || target.value("chatId", "") == chat)
          lines.push_back({m["method"].get<std::string>(), params});
      } else if (m.contains("id") && m["id"].is_number_integer()) {
        const auto index = m["id"].get<std::int64_t>() - *initialize_id - 1;
        if (index < 0 || index >= static_cast<std::int64_t>(labels.size())) continue;
        const std::string& label = labels[static_cast<std::size_t>(index)];
        if (label.rfind(chat + ":", 0) == 0) lines.push_back({"answer " + label, m});
      }
    }
    return lines;
  }
  static std::vector<std::string> whats(const std::vector<ChatLine>& lines) {
    std::vector<std::string> names;
    for (const auto& line : lines) names.push_back(line.what);
    return names;
  }
  static std::string reply_text(const ChatLine& line) {
    return line.params["reply"]["payload"]["notification"]["update"]["content"].value("text", "");
  }

  // The records of the n-th agent started (from 0).
  std::vector<Json> agent_received(std::size_t n) const {
    std::vector<Json> messages;
    for (const auto& line : read_lines(agents_dir() / ("agent-" + std::to_string(n + 1) + ".jsonl")))
      if (line.contains("received")) messages.push_back(line["received"]);
    return messages;
  }
  std::vector<std::string> agent_prompts(std::size_t n) const {
    std::vector<std::string> texts;
    for (const auto& m : agent_received(n))
      if (m.value("method", "") == "session/prompt") texts.push_back(first_text(m["params"]["prompt"]));
    return texts;
  }
  bool agent_got(std::size_t n, const std::string& method) const {
    const auto messages = agent_received(n);
    return std::any_of(messages.begin(), messages.end(),
                       [&](const Json& m) { return m.value("method", "") == method; });
  }
  // The agent whose first prompt was `text`.
  std::optional<std::size_t> agent_prompted_first_with(const std::string& text) const {
    for (std::size_t n = 0; n < agents->starts(); ++n) {
      const auto prompts = agent_prompts(n);
      if (!prompts.empty() && prompts.front() == text) return n;
    }
    return std::nullopt;
  }

  std::optional<hm_test::ScriptedAgents> agents;
};

TEST_F(ChatTurns, FreshPluginChatIsAnnouncedAnsweredTheSecondMessageWaitsTwoChatsRunAtOnce) {
  const std::string first = "chunk:one\nwait-file:" + release_file("c1");
  const std::string other = "chunk:two\nwait-file:" + release_file("c2");
  const std::vector<std::string> labels = {"c1:first", "c2:first", "c1:second"};
  start_with_plugin(Json::array({prompt_step("c1", first, labels[0]), prompt_step("c2", other, labels[1]),
                                 prompt_step("c1", "chunk:again", labels[2]), Json{{"waitAnswers", 3}}}));

  // Both chats' first turns reach their agents while neither has ended.
  ASSERT_TRUE(
      hm_test::eventually([&] { return agent_prompted_first_with(first) && agent_prompted_first_with(other); }, 30s));
  const std::size_t c1 = *agent_prompted_first_with(first);
  EXPECT_EQ(agent_prompts(c1), std::vector<std::string>{first});
  EXPECT_FALSE(answer(labels[2]));
  release("c1");
  release("c2");
  wait_for_script();

  EXPECT_EQ(agent_prompts(c1), (std::vector<std::string>{first, "chunk:again"}));
  const auto lines = chat_lines("c1", labels);
  const std::vector<std::string> want = {"_hm/agent_ready", "_hm/session_ready", "_hm/session_info", "_hm/thread_reply",
                                         "answer c1:first", "_hm/thread_reply",  "answer c1:second"};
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

TEST_F(ChatTurns, HeldTurnWithSixteenQueuedRefusesTheNextAsBusyAndRunsTheSixteenInOrder) {
  const std::string held = "wait-file:" + release_file("held");
  Json script = Json::array({prompt_step("c", held, "c:held")});
  std::vector<std::string> queued;
  for (int i = 1; i <= 16; ++i) {
    queued.push_back("chunk:queued " + std::to_string(i));
    script.push_back(prompt_step("c", queued.back(), "c:queued " + std::to_string(i)));
  }
  script.push_back(prompt_step("c", "chunk:one too many", "c:busy", false));
  script.push_back(Json{{"waitAnswers", 18}});
  start_with_plugin(script);

  ASSERT_TRUE(hm_test::eventually([&] { return answer("c:busy").has_value(); }, 30s));
  const Json busy = {{"code", -32000},
                     {"message", "conversation route is busy; wait for an earlier message to finish"}};
  EXPECT_EQ(stop_reason("c:busy"), "error " + busy.dump());
  EXPECT_FALSE(answer("c:queued 1"));
  release("held");
  wait_for_script();

  queued.insert(queued.begin(), held);
  EXPECT_EQ(agent_prompts(0), queued);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(stop_reason("c:queued " + std::to_string(i)), "end_turn") << i;
}

TEST_F(ChatTurns, CancelWordsStopTheRunningTurnAnswerTheWaitingCancelledAndALaterMessageRuns) {
  const std::map<std::string, std::string> words = {{"a", "/stop"}, {"b", "hm stop"}, {"c", "/hollowmere /cancel"}};
  Json script = Json::array();
  for (const auto& [chat, word] : words) {
    script.push_back(prompt_step(chat, "wait-cancel", chat + ":held"));
    script.push_back(prompt_step(chat, "chunk:waiting 1", chat + ":waiting 1"));
    script.push_back(prompt_step(chat, "chunk:waiting 2", chat + ":waiting 2"));
  }
  script.push_back(Json{{"waitFile", "go"}});
  for (const auto& [chat, word] : words) script.push_back(prompt_step(chat, word, chat + ":cancel", false));
  script.push_back(Json{{"waitAnswers", 12}});
  for (const auto& [chat, word] : words) script.push_back(prompt_step(chat, "chunk:later", chat + ":later", false));
  start_with_plugin(script);

  ASSERT_TRUE(hm_test::eventually(
      [&] {
        if (agents->starts() < 3) return false;
        for (std::size_t n = 0; n < 3; ++n)
          if (agent_prompts(n).empty()) return false;
        return true;
      },
      30s));
  hm_test::write_file(plugin_state() / "go", "");
  wait_for_script();

  for (std::size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE("agent " + std::to_string(n));
    EXPECT_TRUE(agent_got(n, "session/cancel"));
    EXPECT_EQ(agent_prompts(n), (std::vector<std::string>{"wait-cancel", "chunk:later"}));
  }
  for (const auto& [chat, word] : words) {
    SCOPED_TRACE(word);
    for (const std::string label : {":held", ":waiting 1", ":waiting 2"})
      EXPECT_EQ(stop_reason(chat + label), "cancelled") << label;
    EXPECT_EQ(stop_reason(chat + ":cancel"), "end_turn");
    EXPECT_EQ(stop_reason(chat + ":later"), "end_turn");
  }
}

TEST_F(ChatTurns, AgentErrorsAnswerThePluginPromptAndAuthenticationRequiredClosesTheThread) {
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
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_NE(infos[0]["threadId"], infos[1]["threadId"]);
  EXPECT_EQ(infos[1]["start"], "new");
  EXPECT_EQ(agents->starts(), 2u);
}

TEST_F(ChatTurns, EnvelopeStaysOutOfTheChatAndAPermissionChoiceReturnsToTheAgent) {
  const std::string envelope =
      "chunk:Done. <hm-agent-\nchunk:protocol>"
      R"({"protocol":"hm-agent-protocol","kind":"assignment","to_agent_id":"a1","task":"t"})"
      "</hm-agent-protocol>";
  const std::vector<std::string> labels = {"c:envelope", "c:permission"};
  start_with_plugin(
      Json::array({prompt_step("c", envelope, labels[0], false), prompt_step("c", "permission", labels[1], false)}),
      Json::array({"select:reject"}));
  wait_for_script();

  std::vector<std::string> seen;
  for (const auto& line : chat_lines("c", labels)) {
    if (line.what == "_hm/thread_reply") seen.push_back(reply_text(line));
    else if (line.what == "_hm/request_permission") seen.push_back("asked " + line.params["requestId"].dump());
    else if (line.what.starts_with("answer")) seen.push_back(line.what);
  }
  ASSERT_EQ(seen.size(), 5u) << Json(seen).dump();
  EXPECT_EQ(seen[0], "Done. ");
  EXPECT_EQ(seen[1], "answer c:envelope");
  EXPECT_TRUE(seen[2].starts_with("asked ")) << seen[2];
  EXPECT_EQ(seen[3], R"(permission: {"outcome":{"outcome":"selected","optionId":"reject"}})");
  EXPECT_EQ(seen[4], "answer c:permission");
}

TEST_F(ChatTurns, StopGivesUpOnATurnThatIgnoresItsCancelAndNamesItsRoute) {
  hm_test::LogCapture log("common::channels::prompt::ingress");
  auto with_limit = options();
  with_limit.ingress_shutdown_limit = 300ms;
  start(std::move(with_limit));
  const RouteKey route = RouteKey::make("web", "stubborn");
  running_->state()->channels->handle_input(
      ch::types::input::Message{ch::types::ChannelEnvelope{route, "m-1", "never", "user-1", {}, {}}});
  ASSERT_TRUE(hm_test::eventually([&] { return agents->starts() == 1 && !agent_prompts(0).empty(); }, 30s));

  const auto stopping = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  EXPECT_TRUE(log.contains("conversation turns still running at shutdown routes=" + route.display_key())) << log.text();
}

// A driver on a browser-chat connection: what the route's sockets would get.
class BrowserChatTurns : public ChatTurns {
 protected:
  void SetUp() override {
    ChatTurns::SetUp();
    if (IsSkipped()) return;
    start(options());
    auto [tx, rx] = common::sync::channel<ch::transport_websocket::SharedOutput>();
    outputs.emplace(std::move(rx));
    run(running_->state()->web_channels->register_connection(kRoute, "test-driver", std::move(tx)));
  }

  void send(std::string id, std::string text, std::vector<common::routing::Attachment> attachments = {}) {
    running_->state()->channels->handle_input(ch::types::input::Message{
        ch::types::ChannelEnvelope{kRoute, std::move(id), std::move(text), "user-1", std::move(attachments), {}}});
  }
  // Everything the route got so far.
  const std::vector<ch::types::ChannelOutput>& got() {
    for (auto& o : outputs->take_ready(1000)) seen.push_back(*o);
    return seen;
  }
  template <class T>
  std::vector<T> got_of() {
    std::vector<T> found;
    for (const auto& o : got())
      if (const auto* t = std::get_if<T>(&o)) found.push_back(*t);
    return found;
  }
  bool idle_again() {
    auto statuses = got_of<out::TurnStatus>();
    return !statuses.empty() && !statuses.back().active;
  }

  const RouteKey kRoute = RouteKey::make("web", "browser-1");
  std::optional<common::sync::Receiver<ch::transport_websocket::SharedOutput>> outputs;
  std::vector<ch::types::ChannelOutput> seen;
};

TEST_F(BrowserChatTurns, FailureIsOneTextTurnStatusFlipsOnceEachWayUnsafeAttachmentsAreDropped) {
  hm_test::LogCapture log("common::channels::prompt");
  const Json quota = {{"code", -32099}, {"message", "quota exceeded"}, {"data", {{"retryAfter", 30}}}};
  send("m-1", "error:" + quota.dump());
  using common::routing::Attachment;
  send("m-2", "chunk:after",
       {Attachment{"m-2", "a.png", "a.png", "image/png", 12}, Attachment{"m-2", "..", "up", "", std::nullopt},
        Attachment{"m-2", "a/b", "b", "text/plain", std::nullopt}});
  ASSERT_TRUE(hm_test::eventually([&] { return idle_again(); }, 30s));

  EXPECT_EQ(got_of<out::TurnStatus>(), (std::vector<out::TurnStatus>{{kRoute, true}, {kRoute, false}}));
  EXPECT_EQ(got_of<out::AgentReady>().size(), 1u);
  EXPECT_EQ(got_of<out::SessionInfo>().size(), 1u);
  const std::vector<out::SystemText> want = {{kRoute, "\u274c quota exceeded: {\"retryAfter\":30}", "m-1"}};
  EXPECT_EQ(got_of<out::SystemText>(), want);

  const auto prompts = agent_received(0);
  Json blocks;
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
