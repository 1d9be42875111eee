// Chat commands end to end through the real service: typed in the test chat
// plug-in or sent on browser-chat routes, carried out against threads whose
// host agents are the scripted agent (it stands in for every catalog agent,
// Codex included), with handover codes from the official MCP client and
// pairing codes from the pairing endpoints.

#include "common/channels/manager.hpp"
#include "common/channels/prompt/command_handler.hpp"
#include "common/channels/prompt/command_texts.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/previews.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/mcp/mcp_peer.hpp"
#include "support/http_client.hpp"
#include "support/plugin_chat.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ch = common::channels;
namespace handler = ch::prompt::handler;
using common::Json;
using common::routing::RouteKey;
using common::workspace::manager::LaunchSession;
using hm_test::prompt_step;
using namespace std::chrono_literals;

using Texts = std::vector<std::string>;

// Drives commands in through two doors. Plug-in prompts come from a script, and their answers are
// found in the plug-in's log by the label in `replyTo`. Browser messages go straight to the
// channel manager, and their answers are drained from a receiver kept for each route. A browser
// route must be connected before its texts are read.
class ChatCommandsEndToEnd : public hm_test::PluginChatTest<hm_test::McpServiceTest> {
 protected:
  // The system texts the plug-in read in answer to the prompt `label`.
  Texts texts_for(const std::string& label) const {
    // The log is read afresh on every call, so the result is complete only once the prompt has
    // been answered. Tests therefore wait for the script or for the answer first. An empty result
    // means that no system text was sent for the label.
    Texts texts;
    for (const auto& m : hm_test::read_json_lines(plugin_state() / "received.jsonl"))
      if (m.value("method", "") == "_hm/system_text" && m["params"]["target"].value("replyTo", "") == label)
        texts.push_back(m["params"].value("text", ""));
    return texts;
  }
  // The session announcements that answered `label`.
  std::vector<Json> infos_for(const std::string& label) const {
    std::vector<Json> infos;
    // The method is checked before `params` is touched, so lines of another kind, which may lack
    // those fields, are passed over.
    for (const auto& m : hm_test::read_json_lines(plugin_state() / "received.jsonl"))
      if (m.value("method", "") == "_hm/session_info" && m["params"]["target"].value("replyTo", "") == label)
        infos.push_back(m["params"]["info"]);
    return infos;
  }

  // What a browser on `route` would be sent, from now on.
  void connect(const RouteKey& route) {
    auto [tx, rx] = common::sync::channel<ch::transport_websocket::SharedOutput>();
    // emplace keeps an entry that is already there, so a route should be connected only once in a
    // test; a second receiver for it would not be stored.
    browsers.emplace(route.display_key(), std::move(rx));
    run(running_->state()->web_channels->register_connection(route, "test-driver", std::move(tx)));
  }
  // Hands the message to the channel manager without a socket. Every message carries the same
  // "m-1" and "user-1", so answers are told apart by route and order, not by id.
  void send(const RouteKey& route, std::string text) {
    running_->state()->channels->handle_input(
        ch::types::input::Message{ch::types::ChannelEnvelope{route, "m-1", std::move(text), "user-1", {}, {}}});
  }
  // The system texts the browser on `route` got, once there are `count`.
  Texts browser_texts(const RouteKey& route, std::size_t count) {
    // Kept from call to call, so `count` is the total for the route since it was connected, not
    // the number of new texts.
    Texts& seen = browser_seen[route.display_key()];
    hm_test::eventually(
        [&] {
          for (auto& o : browsers.at(route.display_key()).take_ready(100))
            if (const auto* text = std::get_if<ch::types::output::SystemText>(&*o)) seen.push_back(text->text);
          // One drain can bring more texts than were asked for. They are all returned, so a
          // comparison with the whole list also catches a surplus text that has arrived by then.
          // When the time runs out, the shorter list goes back and the caller's check fails.
          return seen.size() >= count;
        },
        30s);
    return seen;
  }

  // Two values come back because they are used in different places: the code is typed into a chat,
  // while the status is asked for by `sid`.
  std::string pair_start(std::string& sid) {
    const Json started = Json::parse(hm_test::HttpClient(port_).request("POST", "/hm/api/pair/start").body);
    sid = started["sid"].get<std::string>();
    return started["code"].get<std::string>();
  }
  // A reply without a status gives an empty string, which matches neither "pending" nor
  // "verified".
  std::string pair_status(const std::string& sid) {
    auto reply = hm_test::HttpClient(port_).request("GET", "/hm/api/pair/status?sid=" + sid);
    return Json::parse(reply.body).value("status", "");
  }

  std::map<std::string, common::sync::Receiver<ch::transport_websocket::SharedOutput>> browsers;
  std::map<std::string, Texts> browser_seen;
};

// A prompt whose text the test hands over once the service runs.
Json handed_step(const std::string& chat, const std::string& file, const std::string& label) {
  Json step = prompt_step(chat, "(handed later)", label, false);
  // `file` is the name later passed to hand_text, while `label` identifies the answer. The two may
  // differ, as with "pickup" and "h:pickup".
  step["textFile"] = file;
  return step;
}

// The value after "<key>: " on its own line of a status text.
std::string status_field(const std::string& status, const std::string& key) {
  // The key goes into the pattern unescaped, so it must hold no regex characters. Group 1 is the
  // line start, which makes the value group 2: "Profile: direct" yields "direct". A missing key
  // yields an empty string.
  std::smatch found;
  if (!std::regex_search(status, found, std::regex("(^|\n)" + key + ": ([^\n]*)"))) return {};
  return found[2];
}

// Four spellings bring the help text. Commands heed case, so "/STATUS" is unknown, and an unknown
// word with a slash is answered by the service. "hmm status" merely begins like "hm" and goes to
// the agent as ordinary text.
TEST_F(ChatCommandsEndToEnd, PluginChatGetsHelpUnknownCommandsAndStatusAndOrdinaryTextReachesTheAgent) {
  const std::vector<std::string> help = {"/help", "/commands", "hm", "/hm"};
  // Status is asked in a chat of its own, "f", where nothing was said before. That is why its
  // session reads "(not started)".
  Json script = Json::array({prompt_step("f", "/status", "f:status", false)});
  for (const auto& text : help) script.push_back(prompt_step("c", text, "c:" + text, false));
  for (const std::string text : {"/STATUS", "/hmstatus", "hmm status"})
    script.push_back(prompt_step("c", text, "c:" + text, false));
  start_with_plugin(script);
  wait_for_script();

  for (const auto& text : help) {
    EXPECT_EQ(texts_for("c:" + text), Texts{std::string(handler::kHelpText)}) << text;
    EXPECT_EQ(stop_reason("c:" + text), "end_turn") << text;
  }
  // Pins the length of the help text in bytes, so an edit that changes its length has to change
  // this number too.
  EXPECT_EQ(handler::kHelpText.size(), 510u);
  EXPECT_EQ(texts_for("c:/STATUS"), Texts{"Unknown command: /STATUS"});
  EXPECT_EQ(texts_for("c:/hmstatus"), Texts{"Unknown command: /hmstatus"});
  EXPECT_TRUE(texts_for("c:hmm status").empty());
  // One start for all the prompts: only "hmm status" needed an agent, and neither the commands nor
  // the status in the other chat launched one.
  ASSERT_EQ(agents->starts(), 1u);
  EXPECT_EQ(agent_prompts(0), Texts{"hmm status"});

  const Texts status = texts_for("f:status");
  ASSERT_EQ(status.size(), 1u);
  // Five line breaks separate six lines: the heading and the fields for workspace, agent, thread,
  // profile and session.
  EXPECT_EQ(std::count(status[0].begin(), status[0].end(), '\n'), 5) << status[0];
  EXPECT_TRUE(status[0].starts_with("Status:\nWorkspace: ")) << status[0];
  EXPECT_EQ(status_field(status[0], "Profile"), "direct");
  EXPECT_EQ(status_field(status[0], "Session"), "(not started)");
  EXPECT_TRUE(status_field(status[0], "Thread").starts_with("wt_")) << status[0];
}

// The answers are matched to the commands by position. The first three commands would change the
// context and get the same refusal; the last two only report and are answered as usual.
TEST_F(ChatCommandsEndToEnd, BrowserChatLeavesContextChangesToTheUiAndAnswersStatusAndHelp) {
  start(options());
  const RouteKey route = RouteKey::make("web", "browser-1");
  connect(route);
  for (const char* text : {"/workspace", "/agent", "/new", "/status", "/help"}) send(route, text);
  const Texts got = browser_texts(route, 5);
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], handler::kUiManagedRefusal) << i;
  EXPECT_TRUE(got[3].starts_with("Status:\n")) << got[3];
  EXPECT_EQ(got[4], handler::kHelpText);
}

TEST_F(ChatCommandsEndToEnd, AgentAndProfileSwitchesAndCloseOnAPluginChat) {
  // Labels and texts are parallel lists, joined by index below. The order matters, since each
  // command acts on the thread that the ones before it left current.
  const std::vector<std::string> labels = {"s:first",  "s:switch", "s:none",  "s:same",
                                           "s:nosuch", "s:status", "s:close", "s:after"};
  const std::vector<std::string> texts = {
      "chunk:first", "/switch codex", "/profile --switch none", "/switch codex", "/profile --switch nosuch", "/status",
      "/close",      "chunk:after"};
  Json script = Json::array();
  for (std::size_t i = 0; i < labels.size(); ++i) script.push_back(prompt_step("s", texts[i], labels[i], false));
  start_with_plugin(script);
  wait_for_script();

  const auto first = infos_for("s:first");
  ASSERT_EQ(first.size(), 1u);
  const std::string old_thread = first[0]["threadId"];
  const std::string old_agent = first[0]["agent"]["id"];
  // If the default agent were codex already, "/switch codex" would change only the profile, and
  // there would be no new thread to look for.
  ASSERT_NE(old_agent, "codex") << "the chat's default agent must be another one";

  const Texts switched = texts_for("s:switch");
  ASSERT_EQ(switched.size(), 1u);
  std::smatch id;
  // The match keeps positions inside `switched[0]`, so that string has to live for as long as `id`
  // is read.
  ASSERT_TRUE(std::regex_match(switched[0], id, std::regex("Switched agent to codex in new thread (wt_[0-9a-f]+)\\.")))
      << switched[0];
  const std::string codex_thread = id[1];
  EXPECT_NE(codex_thread, old_thread);
  EXPECT_EQ(texts_for("s:none"), Texts{"Switched profile to direct."});
  // The agent that already hosts the thread: only the profile, to the agent's default (none here).
  EXPECT_EQ(texts_for("s:same"), Texts{"Switched profile to direct."});
  // An unknown profile ends the prompt with an error instead of a system text. The status that
  // follows still shows the codex thread with profile "direct", so the failed switch changed
  // nothing.
  EXPECT_EQ(stop_reason("s:nosuch"), R"(error {"code":-32602,"message":"Profile 'nosuch' was not found."})");
  EXPECT_TRUE(texts_for("s:nosuch").empty());
  const Texts status = texts_for("s:status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status_field(status[0], "Agent"), "codex");
  EXPECT_EQ(status_field(status[0], "Thread"), codex_thread);
  EXPECT_EQ(status_field(status[0], "Profile"), "direct");
  EXPECT_EQ(texts_for("s:close"), Texts{"Thread closed. Use /new to start again."});

  const auto after = infos_for("s:after");
  ASSERT_EQ(after.size(), 1u);
  // After the close an ordinary prompt is enough to start again. It gets a third thread and does
  // not fall back to the one from before the switch.
  EXPECT_NE(after[0]["threadId"], old_thread);
  EXPECT_NE(after[0]["threadId"], codex_thread);
  // Agents are numbered from 0 in the order they started, so this is the latest one. Its only
  // prompt is the one sent after the close.
  EXPECT_EQ(agent_prompts(agents->starts() - 1), Texts{"chunk:after"});

  // The earlier thread kept its agent and stays open.
  auto manager = running_->state()->threads;
  auto kept = run(manager->thread(common::workspace::manager::WorkspaceThreadId::from(old_thread)));
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ((*kept)->host_binding.agent_id, old_agent);
  EXPECT_FALSE((*kept)->closed);
  auto closed = run(manager->thread(common::workspace::manager::WorkspaceThreadId::from(codex_thread)));
  ASSERT_TRUE(closed.ok() && *closed);
  // Closing marks the thread but keeps its record, which can still be looked up by id.
  EXPECT_TRUE((*closed)->closed);
}

// Three commands each move the chat to a new thread: a plain new one, one in a named directory and
// one in the general workspace. The last prompt then goes to an agent in the thread reached at the
// end.
TEST_F(ChatCommandsEndToEnd, NewThreadsWorkspaceSwitchesAndAgentCommandsOnAPluginChat) {
  const fs::path project = home() / "elsewhere";
  // Created before the service starts, so that the directory exists when the chat switches to it
  // and when its canonical path is taken below.
  fs::create_directories(project);
  const std::vector<std::string> labels = {"w:first", "w:new", "w:dir", "w:dir status", "w:general", "w:agent"};
  const std::vector<std::string> texts = {
      "chunk:first",   "/new", "/switch workspace " + project.string(), "/status", "/switch workspace general",
      "/agent compact"};
  Json script = Json::array();
  for (std::size_t i = 0; i < labels.size(); ++i) script.push_back(prompt_step("w", texts[i], labels[i], false));
  start_with_plugin(script);
  wait_for_script();

  const auto first = infos_for("w:first");
  ASSERT_EQ(first.size(), 1u);
  // Collects the ids seen so far. Every new id is compared with all of them, so returning to any
  // earlier thread is caught, not just staying in the previous one.
  std::vector<std::string> threads = {first[0]["threadId"]};
  const std::vector<std::pair<std::string, std::string>> started = {
      {"w:new", "Started new thread (wt_[0-9a-f]+)\\."},
      {"w:dir", "Entered workspace and started thread (wt_[0-9a-f]+)\\."},
      {"w:general", "Entered workspace and started thread (wt_[0-9a-f]+)\\."}};
  for (const auto& [label, pattern] : started) {
    const Texts got = texts_for(label);
    std::smatch id;
    // The size is tested first, so `got[0]` is not read when there was no answer.
    ASSERT_TRUE(got.size() == 1 && std::regex_match(got[0], id, std::regex(pattern))) << label;
    EXPECT_EQ(std::count(threads.begin(), threads.end(), id[1].str()), 0) << label << " reused a thread";
    threads.push_back(id[1]);
  }
  const Texts status = texts_for("w:dir status");
  ASSERT_EQ(status.size(), 1u);
  // The field ends with a middle dot and the directory. The path is compared in canonical form,
  // since the temporary home may be reached through a symbolic link.
  EXPECT_TRUE(status_field(status[0], "Workspace").ends_with(" \u00b7 " + fs::canonical(project).string()))
      << status[0];

  // The agent command reaches the agent as it is; only the agent answers it.
  EXPECT_TRUE(texts_for("w:agent").empty());
  EXPECT_EQ(stop_reason("w:agent"), "end_turn");
  // The "/agent " prefix is replaced by a slash: "/agent compact" arrives as "/compact".
  EXPECT_EQ(agent_prompts(agents->starts() - 1), Texts{"/compact"});
}

TEST_F(ChatCommandsEndToEnd, SessionListAndSwitchByTheFirstEightCharactersResumeTheOneMatch) {
  const std::vector<std::string> labels = {"x:status", "x:list", "x:ambiguous", "x:switch"};
  // The script stops at the `waitFile` step until the file "sessions" exists. The first status
  // tells the test which agent and directory to add sessions for, and the later commands must not
  // run before that is done.
  start_with_plugin(Json::array({prompt_step("x", "/status", labels[0], false), Json{{"waitFile", "sessions"}},
                                 prompt_step("x", "/session", labels[1], false),
                                 prompt_step("x", "/session --switch k7m2p9q4", labels[2], false),
                                 prompt_step("x", "/session --switch r5t8w2z6", labels[3], false)}));
  ASSERT_TRUE(hm_test::eventually([&] { return answer(labels[0]).has_value(); }, 30s));
  const Texts status = texts_for(labels[0]);
  ASSERT_EQ(status.size(), 1u);
  const std::string agent = status_field(status[0], "Agent");
  const std::string workspace = status_field(status[0], "Workspace");
  // Takes what follows the separator as the directory. The separator's length is measured on the
  // string because the middle dot is more than one byte in UTF-8.
  const fs::path cwd = workspace.substr(workspace.find(" \u00b7 ") + std::string(" \u00b7 ").size());

  auto store = std::make_shared<common::workspace::manager::FixtureSessionStore>();
  // The times are added as 10, 30 and 20, so a list in order of adding would differ from the
  // expected one, which has the newest first. Two ids share their first eight characters; the
  // third is the only one with its own.
  store->add(agent, cwd, LaunchSession{"k7m2p9q4-one", std::nullopt, "One", 10, false});
  store->add(agent, cwd, LaunchSession{"k7m2p9q4-two", std::nullopt, "Two", 30, false});
  store->add(agent, cwd, LaunchSession{"r5t8w2z6-solo", std::nullopt, "Solo", 20, false});
  running_->state()->threads->set_native_session_store(store);
  // Lets the script go on. This has to come after the store is installed, or "/session" could list
  // sessions from the store used before.
  hm_test::write_file(plugin_state() / "sessions", "");
  wait_for_script();

  EXPECT_EQ(texts_for(labels[1]),
            Texts{"Sessions in " + cwd.string() +
                  ":\n- k7m2p9q4 \u00b7 Two \u00b7 updated 30\n- r5t8w2z6 \u00b7 Solo \u00b7 updated 20\n"
                  "- k7m2p9q4 \u00b7 One \u00b7 updated 10\nSwitch with /session --switch <session_id>."});
  EXPECT_EQ(texts_for(labels[2]), Texts{"Session 'k7m2p9q4' is ambiguous; use the full session id."});
  const Texts resumed = texts_for(labels[3]);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_TRUE(std::regex_match(resumed[0], std::regex("Resumed session r5t8w2z6-solo in thread wt_[0-9a-f]+\\.")))
      << resumed[0];
  // Listing and the ambiguous switch started no agent; the single start belongs to the session
  // that was resumed.
  ASSERT_EQ(agents->starts(), 1u);
  bool loaded = false;
  for (const auto& m : agent_received(0)) {
    const std::string method = m.value("method", "");
    // Either method counts as taking up the session. If there are several such calls, the last one
    // decides, and it must name the full id although only eight characters were typed.
    if (method == "session/load" || method == "session/resume")
      loaded = m["params"].value("sessionId", "") == "r5t8w2z6-solo";
  }
  EXPECT_TRUE(loaded);
}

TEST_F(ChatCommandsEndToEnd, AHandoverCodeIsRefusedInAPreviewThenPickedUpOnceOnThePluginChat) {
  if (auto missing = sdk_missing()) GTEST_SKIP() << *missing;
  const fs::path project = data() / "workspaces" / "demo";
  fs::create_directories(project);
  // Both prompts wait for their text, because the code does not exist until the tool has been
  // called on the running service.
  start_with_plugin(Json::array({handed_step("h", "pickup", "h:pickup"), handed_step("h", "again", "h:again")}));
  // The session the agent hands over is one its own store knows.
  auto store = std::make_shared<common::workspace::manager::FixtureSessionStore>();
  store->add("claude", fs::canonical(project), LaunchSession{"handed-1", std::nullopt, "Handed", 1, false});
  running_->state()->threads->set_native_session_store(store);

  const Json arguments = {{"cwd", project.string()}, {"agent_kind", "claude"}, {"session_id", "handed-1"}};
  const Json seen = sdk_client({"--url=" + mcp_url(true), "--call=hm_mcp_prepare_handover:" + arguments.dump()});
  ASSERT_EQ(seen["calls"].size(), 1u) << seen.dump();
  const std::string tool_text = seen["calls"][0]["content"][0].value("text", "");
  std::smatch code;
  // The code is four characters from A to Z and 2 to 9. It is searched for, not matched whole,
  // because the tool's answer may have other text around it.
  ASSERT_TRUE(std::regex_search(tool_text, code, std::regex("/pickup ([A-Z2-9]{4})"))) << tool_text;

  const fs::path page = project / "index.html";
  hm_test::write_file(page, "<p>hi</p>");
  const std::string slug = common::previews::ensure_file(page, project, "Demo").slug;
  // The preview's route is given its thread before the message is sent, so the command arrives on
  // a real preview chat.
  auto preview = run(running_->state()->threads->ensure_preview_web_thread(slug, std::nullopt));
  ASSERT_TRUE(preview.ok()) << preview.error().what();
  const RouteKey preview_route = common::workspace::manager::preview_web_route_for_slug(slug);
  connect(preview_route);
  // The preview tries first, with a code that is still good. That the plug-in chat can use the
  // same code afterwards shows that the refusal did not spend it.
  send(preview_route, "/pickup " + code[1].str());
  EXPECT_EQ(browser_texts(preview_route, 1), Texts{std::string(handler::kPreviewRefusal)});

  hand_text("pickup", "/pickup " + code[1].str());
  // The second prompt gets its text only after the first is answered, so it is certain which of
  // the two uses up the code.
  ASSERT_TRUE(hm_test::eventually([&] { return answer("h:pickup").has_value(); }, 30s));
  hand_text("again", "/pickup " + code[1].str());
  wait_for_script();
  EXPECT_EQ(texts_for("h:pickup"), Texts{"Picked up session handed-1 with claude."});
  EXPECT_EQ(texts_for("h:again"), Texts{"Handover code is invalid or expired."});
  ASSERT_EQ(agents->starts(), 1u);
  // The text in the chat is not proof enough: the agent itself must have been asked to load or
  // resume the session handed over.
  bool resumed = false;
  for (const auto& m : agent_received(0))
    if (m.value("method", "") == "session/load" || m.value("method", "") == "session/resume")
      resumed = m["params"].value("sessionId", "") == "handed-1";
  EXPECT_TRUE(resumed);
}

// The same code is tried twice. The refusal on the plug-in chat leaves the pairing pending, so the
// browser route can still complete it.
TEST_F(ChatCommandsEndToEnd, PairingFromAPluginChatWithoutAnAllowListIsRefusedAndStaysPendingABrowserChatPairs) {
  start_with_plugin(Json::array({handed_step("p", "pair", "p:pair")}));
  std::string sid;
  const std::string code = pair_start(sid);
  hand_text("pair", "/pair " + code);
  wait_for_script();
  EXPECT_EQ(texts_for("p:pair"), Texts{std::string(handler::kPairNeedsAllowList)});
  EXPECT_EQ(pair_status(sid), "pending");

  const RouteKey route = RouteKey::make("web", "browser-1");
  connect(route);
  send(route, "/pair " + code);
  EXPECT_EQ(browser_texts(route, 1), Texts{"Session paired."});
  EXPECT_EQ(pair_status(sid), "verified");
}

TEST_F(ChatCommandsEndToEnd, PairingFromAPluginChatWhoseSenderIsListedPairs) {
  Json step = handed_step("p", "pair", "p:pair");
  // Gives the prompt a sender. It must equal the entry in the list passed at the start, since that
  // entry is what lets this chat pair.
  step["prompt"]["_meta"]["hm.channel"]["senderId"] = "u-1";
  start_with_plugin(Json::array({step}), Json::array(), Json{{"allowed_sender_ids", Json::array({"u-1"})}});
  std::string sid;
  const std::string code = pair_start(sid);
  hand_text("pair", "/pair " + code);
  wait_for_script();
  EXPECT_EQ(texts_for("p:pair"), Texts{"Session paired."});
  EXPECT_EQ(pair_status(sid), "verified");
}

// The plug-in starts without a list, and the sender is not on the list that is added later. The
// prompt can therefore be refused only if the reloaded settings are applied to a plug-in that is
// already running.
TEST_F(ChatCommandsEndToEnd, AnAllowListAddedByASettingsReloadBindsPromptsAndPairingAlike) {
  Json step = handed_step("p", "pair", "p:pair");
  step["prompt"]["_meta"]["hm.channel"]["senderId"] = "mallory";
  start_with_plugin(Json::array({step}));
  // The list arrives with a reload of the settings, without a channel sync:
  // the plug-in keeps running with the settings it started with.
  Json settings = Json::parse(hm_test::read_file(data() / "settings.json"));
  settings["channels"]["testchat"]["allowed_sender_ids"] = Json::array({"u-1"});
  hm_test::write_file(data() / "settings.json", settings.dump());
  // The reload must have been answered before the code is handed over; otherwise the prompt might
  // be judged by the earlier settings.
  ASSERT_EQ(hm_test::HttpClient(port_).request("POST", "/hm/api/settings/reload", {{"Authorization", bearer()}}).status,
            200);

  std::string sid;
  const std::string code = pair_start(sid);
  hand_text("pair", "/pair " + code);
  wait_for_script();
  // Position 0 means that the stop reason begins with "error". The whole prompt is turned away, so
  // there is no system text either, unlike the refusal given when a chat has no list.
  EXPECT_EQ(stop_reason("p:pair").rfind("error", 0), 0u) << stop_reason("p:pair");
  EXPECT_TRUE(texts_for("p:pair").empty());
  EXPECT_EQ(pair_status(sid), "pending") << "an unlisted sender paired a browser";
}

}  // namespace
