// Conversations through the chat socket end to end: the npm `ws` client as
// the browser, the scripted agent of tests/peers as every thread's host agent
// (a prompt whose text is a step list is its own script; any other prompt
// answers one chunk "Hi there"), and the pinned Gemini CLI against a
// loopback model API.

#include "chat_client.hpp"
#include "common/channels/manager.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/config.hpp"
#include "common/json.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/streams/live_service.hpp"
#include "support/gemini_loopback.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/scripted_threads.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace server::web_server::ws_chat {
namespace {

namespace fs = std::filesystem;
namespace out = common::channels::types::output;
using common::Json;
using common::routing::RouteKey;
using hm_test::WsPeer;
using namespace std::chrono_literals;

// Gives an empty string when a frame has no "kind", so the close and timeout events that can end a
// frame list compare unequal to any kind instead of throwing.
std::string kind_of(const Json& frame) { return frame.value("kind", ""); }

// The text of an agent's message chunk, else nothing.
std::optional<std::string> chunk_text(const Json& frame) {
  if (kind_of(frame) != "acp_notification") return std::nullopt;
  // `value` returns a new object, whose life the const reference extends to the end of the
  // function. A notification without "update" yields the empty object and so falls out at the next
  // check. "payload" itself must be there, since operator[] on a const Json may not be asked for a
  // missing key.
  const Json& update = frame["payload"].value("update", Json::object());
  if (update.value("sessionUpdate", "") != "agent_message_chunk") return std::nullopt;
  return update["content"].value("text", "");
}

// What a turn looked like on one socket: its status changes and the agent's
// chunks, in order.
std::vector<std::string> turn_story(const std::vector<Json>& frames) {
  // Frames that are neither a status change nor a chunk leave no trace, so tests can compare the
  // whole story for equality. A repeated "turn on" or a doubled chunk still shows up as an extra
  // entry.
  std::vector<std::string> story;
  for (const auto& f : frames) {
    if (kind_of(f) == "turn_status") story.push_back(f["active"].get<bool>() ? "turn on" : "turn off");
    else if (auto text = chunk_text(f)) story.push_back(*text);
  }
  return story;
}

std::vector<std::string> kinds(const std::vector<Json>& frames) {
  std::vector<std::string> names;
  // An event that ended the list is dumped whole, so a failed check that prints the kinds shows
  // the close code or the timeout rather than an empty name.
  for (const auto& f : frames) names.push_back(f.contains("event") ? f.dump() : kind_of(f));
  return names;
}

// The kind is tested first because only then may "active" be read: operator[] on a const Json
// needs the key to exist.
bool turn_ended(const Json& frame) { return kind_of(frame) == "turn_status" && !frame["active"].get<bool>(); }

// Each chat id stands for the route `web:<chat_id>`: clients that join with the same id share that
// route, and tests reach it on the server side with RouteKey::make("web", chat_id).
class ChatClients : public hm_test::LiveService {
 protected:
  // The id goes into the query string as it is, so tests must pick ids that need no URL escaping.
  std::string chat(const std::string& chat_id) const { return with_token("/hm/ws/chat?chat_id=" + chat_id); }

  // A client on `chat_id` past its first frame, which must be "config".
  std::unique_ptr<WsPeer> join(const std::string& chat_id) {
    // Taking the config frame here means the lists that tests compare later start with what the
    // chat itself caused.
    auto peer = std::make_unique<WsPeer>(port_, chat(chat_id));
    const Json config = hm_test::chat_frame(*peer);
    EXPECT_EQ(kind_of(config), "config") << config.dump();
    return peer;
  }
  // Reads one turn, its closing status included. A socket that closes or times out first ends the
  // list with that event, and the missing "turn off" then fails a comparison of the story.
  static std::vector<Json> until_turn_ends(WsPeer& peer) { return hm_test::chat_frames_until(peer, turn_ended); }
  // Frames up to a marker the route is sent now: what else it got before.
  std::vector<Json> until_marker(WsPeer& peer, const RouteKey& route) {
    // Proving that something was not sent would otherwise need a timeout. The marker goes out
    // through the same channel manager as other output, and the list handed back leaves it out.
    running_->state()->channels->send_output(out::SystemText{route, "marker", std::nullopt});
    auto frames = hm_test::chat_frames_until(peer, [](const Json& f) { return f.value("text", "") == "marker"; });
    frames.pop_back();
    return frames;
  }
  // Closes the client's side and waits for the end; frames still coming are
  // dropped.
  static void close(std::unique_ptr<WsPeer>& peer) {
    // The predicate accepts no frame, so only a non-frame event can end the list. The caller's
    // pointer is null afterwards and must not be used again.
    peer->command({{"op", "close"}});
    EXPECT_EQ(hm_test::chat_frames_until(*peer, [](const Json&) { return false; }).back()["event"], "close");
    peer.reset();
  }
  // The server may notice a departure later than the client sees its own close, so tests that wait
  // for a route to empty poll this.
  bool route_listened(const RouteKey& route) {
    return run(running_->state()->web_channels->route_has_connections(route));
  }
};

// Adds scripted agents and a session store that the tests fill by hand. Agents are numbered in the
// order they started, across all routes of the test: the first is 0, and one started later for
// another route is 1.
class ChatConversation : public ChatClients {
 protected:
  void SetUp() override {
    // Checked before the base starts anything. GTEST_SKIP returns from this function only, which
    // is also why a skip inside the base SetUp has to be looked for with IsSkipped before
    // `running_` is used.
    if (auto missing = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *missing;
    ChatClients::SetUp();
    if (IsSkipped()) return;
    // The fixture keeps its own share of the store, so sessions a test adds later are seen by the
    // running service.
    store = std::make_shared<common::workspace::manager::FixtureSessionStore>();
    running_->state()->threads->set_native_session_store(store);
  }
  server::StartOptions start_options() override {
    fs::create_directories(agents_dir());
    // `history` is read at this moment, so a derived fixture has to set it in its constructor; a
    // change made in a test body comes too late.
    agents.emplace(supervisor_, agents_dir(),
                   std::vector<std::string>{"--steps-from-prompt", "--prompt=chunk:Hi there", history});
    server::StartOptions options;
    options.thread_agent_starter = agents->starter();
    return options;
  }

  fs::path agents_dir() const { return home() / "agents"; }
  // The path for a "wait-file:" prompt. `release` creates the file at the same path, so both must
  // be given the same name for the waiting turn to go on.
  std::string release_file(const std::string& name) const { return (agents_dir() / name).string(); }
  void release(const std::string& name) const { hm_test::write_file(agents_dir() / name, ""); }

  // What the n-th agent started (from 0) was sent, of `method`.
  std::vector<Json> agent_got(std::size_t n, const std::string& method) const {
    // Reads the agent's record afresh on each call, which lets tests poll it. Record lines without
    // "received" are passed over.
    std::vector<Json> found;
    for (const auto& line : agents->record(n))
      if (line.contains("received") && line["received"].value("method", "") == method)
        found.push_back(line["received"]);
    return found;
  }
  // The count of starts is checked first, so the record of an agent that has not started yet is
  // never asked for.
  bool agent_prompted(std::size_t n) const { return agents->starts() > n && !agent_got(n, "session/prompt").empty(); }

  // What every agent replays when it loads a session.
  std::string history = "--history=2";
  std::optional<hm_test::ScriptedAgents> agents;
  std::shared_ptr<common::workspace::manager::FixtureSessionStore> store;
};

// Takes two sockets through a plain turn, then through one that stops to ask. What matters is that
// output goes to both while the work is done once.
TEST_F(ChatConversation, BothSocketsOfARouteFollowTheTurnAndOnlyTheFirstPermissionAnswerCounts) {
  auto a = join("duo");
  auto b = join("duo");
  a->send("hello");
  for (WsPeer* peer : {a.get(), b.get()}) {
    EXPECT_EQ(turn_story(until_turn_ends(*peer)), (std::vector<std::string>{"turn on", "Hi there", "turn off"}));
  }
  // Two sockets listened, but the agent got the prompt a single time.
  EXPECT_EQ(agent_got(0, "session/prompt").size(), 1u);

  a->send("permission");
  auto is_request = [](const Json& f) { return kind_of(f) == "permission_request"; };
  // These lists already hold the "turn on" of the second turn. They are kept and joined with the
  // rest further down, so that the story can be compared as a whole.
  std::vector<Json> seen[2] = {hm_test::chat_frames_until(*a, is_request), hm_test::chat_frames_until(*b, is_request)};
  const std::string request_id = seen[0].back()["request_id"];
  EXPECT_EQ(seen[1].back()["request_id"], request_id);
  // A client joining while the request waits gets it right after its config.
  auto late = join("duo");
  const auto late_frames = hm_test::chat_frames_until(*late, is_request);
  EXPECT_EQ(late_frames.back()["request_id"], request_id) << Json(kinds(late_frames)).dump();

  a->send(Json{{"type", "permission_response"}, {"requestId", request_id}, {"optionId", "allow"}}.dump());
  // The scripted agent echoes the outcome it was given as a chunk, so this text shows which option
  // reached it.
  const std::string answered = R"(permission: {"outcome":{"outcome":"selected","optionId":"allow"}})";
  for (int i = 0; i < 2; ++i) {
    auto rest = until_turn_ends(i == 0 ? *a : *b);
    seen[i].insert(seen[i].end(), rest.begin(), rest.end());
    EXPECT_EQ(turn_story(seen[i]), (std::vector<std::string>{"turn on", answered, "turn off"})) << i;
  }
  // Sent only after both sockets have read the end of the turn, so the request is certainly
  // settled by then and the answer cannot win a race.
  b->send(Json{{"type", "permission_response"}, {"requestId", request_id}, {"optionId", "reject"}}.dump());
  EXPECT_EQ(hm_test::chat_frame_of_kind(*b, "error")["error"],
            "Permission response for request `" + request_id +
                "` was ignored: permission request is not pending for this route");
  // The refusal belongs to the socket that sent the late answer; the other one must not see an
  // error.
  for (const auto& f : until_marker(*a, RouteKey::make("web", "duo"))) EXPECT_NE(kind_of(f), "error") << f.dump();
  EXPECT_EQ(agent_got(0, "session/prompt").size(), 2u);
}

TEST_F(ChatConversation, CancelEndsTheRunningTurn) {
  auto a = join("cancel");
  a->send("wait-cancel");
  // The cancel has to meet a running turn, so it waits until the agent has the prompt. The long
  // limit covers the agent's start, which this first message brings about.
  ASSERT_TRUE(hm_test::eventually([&] { return agent_prompted(0); }, 30s));
  a->send(R"({"type":"cancel"})");
  EXPECT_EQ(turn_story(until_turn_ends(*a)), (std::vector<std::string>{"turn on", "turn off"}));
  EXPECT_EQ(agent_got(0, "session/cancel").size(), 1u);
}

TEST_F(ChatConversation, AnUnknownAgentWithAProfileIsNamedAndTheMessageStillRuns) {
  auto a = join("unknown");
  a->send(R"({"type":"message","text":"hello","agent":"no-such-agent","profileId":"p1"})");
  const auto frames = until_turn_ends(*a);
  std::vector<std::string> texts;
  for (const auto& f : frames)
    if (kind_of(f) == "system_text") texts.push_back(f["text"]);
  // Compares the whole list, so a second notice about the agent or the profile would fail too.
  EXPECT_EQ(texts, std::vector<std::string>{"❌ Unknown agent `no-such-agent`."});
  EXPECT_EQ(turn_story(frames), (std::vector<std::string>{"turn on", "Hi there", "turn off"}));
}

TEST_F(ChatConversation, ANewSessionWithAWorkspaceStartsAThreadThere) {
  // The home is made canonical first because the path is later compared as text, and a symbolic
  // link in it would make equal folders differ. `canonical` needs an existing path, hence it is
  // applied to the home and not to the project.
  const fs::path project = fs::canonical(home()) / "project-new";
  fs::create_directories(project);
  auto a = join("fresh");
  a->send(Json{{"type", "message"}, {"text", "hello"}, {"sessionAction", "new"}, {"sessionWorkspace", project.string()}}
              .dump());
  const auto frames = until_turn_ends(*a);
  const auto info =
      std::find_if(frames.begin(), frames.end(), [](const Json& f) { return kind_of(f) == "session_info"; });
  // Must be an ASSERT: the iterator is dereferenced next, which is not allowed at the end of the
  // list.
  ASSERT_NE(info, frames.end()) << Json(kinds(frames)).dump();
  EXPECT_EQ((*info)["info"]["workspacePath"], project.string());
  EXPECT_EQ(turn_story(frames), (std::vector<std::string>{"turn on", "Hi there", "turn off"}));
  const auto sessions = agent_got(0, "session/new");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["params"]["cwd"], project.string());
}

TEST_F(ChatConversation, AMessageWhoseThreadCannotBeMadeGoesNoFurther) {
  // The workspace list cannot be written: no workspace, hence no thread.
  fs::create_directories(common::config::state_file("workspaces.jsonl"));
  auto a = join("broken");
  a->send(Json{{"type", "message"},
               {"text", "hello"},
               {"sessionAction", "new"},
               {"sessionWorkspace", (home() / "elsewhere").string()}}
              .dump());
  const Json text = hm_test::chat_frame_of_kind(*a, "system_text");
  EXPECT_TRUE(text["text"].get<std::string>().starts_with("❌ ")) << text.dump();
  // Any frame between the error text and the marker is a failure, a turn status included: no turn
  // may have begun.
  for (const auto& f : until_marker(*a, RouteKey::make("web", "broken"))) ADD_FAILURE() << f.dump();
  EXPECT_EQ(agents->starts(), 0u);
}

TEST_F(ChatConversation, AResumedSessionReplaysToTheAskingSocketAloneAndAJoinWithoutReplayIsOnlyTold) {
  const fs::path project = fs::canonical(home()) / "project-old";
  fs::create_directories(project);
  store->add("claude", project, {"s-old", std::nullopt, "earlier work", 100, false});
  const RouteKey route = RouteKey::make("web", "resume");
  auto asker = join("resume");
  auto watcher = join("resume");
  asker->send(Json{
      {"type", "resume_session"}, {"agent", "claude"}, {"sessionId", "s-old"}, {"sessionWorkspace", project.string()}}
                  .dump());
  // The replay and the route's announcements travel apart: their order is
  // not fixed.
  bool replayed = false;
  bool announced = false;
  // The flags live outside the lambda and are only ever switched on, so reading stops at whichever
  // of the two frames comes second.
  const auto got = hm_test::chat_frames_until(*asker, [&](const Json& f) {
    replayed = replayed || kind_of(f) == "replay_done";
    announced = announced || kind_of(f) == "session_info";
    return replayed && announced;
  });
  std::vector<std::string> replay;
  // Keeps just the replay's brackets and chunks, whose order among themselves is fixed. With
  // `--history=2` that gives four entries, both chunks lying between start and done.
  for (const auto& f : got) {
    if (kind_of(f).starts_with("replay_")) replay.push_back(kind_of(f) + " " + f["session_id"].get<std::string>());
    else if (auto text = chunk_text(f)) replay.push_back(*text);
  }
  EXPECT_EQ(replay, (std::vector<std::string>{"replay_start s-old", "history 1", "history 2", "replay_done s-old"}))
      << Json(kinds(got)).dump();
  // Compares whole objects, so the frame must carry these two fields and no others, and must have
  // come once.
  EXPECT_TRUE(std::count(got.begin(), got.end(), Json({{"kind", "session_ready"}, {"session_id", "s-old"}})) == 1)
      << Json(kinds(got)).dump();
  until_marker(*asker, route);
  const auto loads = agent_got(0, "session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["params"]["sessionId"], "s-old");
  EXPECT_EQ(loads[0]["params"]["cwd"], project.string());

  // The other socket of the route is told of the session but gets no history.
  const auto seen = until_marker(*watcher, route);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Json& f) { return kind_of(f) == "session_ready"; }))
      << Json(kinds(seen)).dump();
  for (const auto& f : seen) {
    EXPECT_FALSE(kind_of(f).starts_with("replay_")) << f.dump();
    EXPECT_FALSE(chunk_text(f)) << f.dump();
  }

  // A client elsewhere asking for the same session without history moves to
  // the route that runs it and is only told it is ready.
  auto joiner = join("elsewhere");
  // Names no workspace: the session is already running on the other route.
  joiner->send(R"({"type":"resume_session","agent":"claude","sessionId":"s-old","replay":false})");
  auto told = hm_test::chat_frames_until(*joiner, [](const Json& f) { return kind_of(f) == "session_ready"; });
  // Joining the route also tells its turn status.
  std::erase_if(told, [](const Json& f) { return kind_of(f) == "turn_status"; });
  EXPECT_EQ(told, std::vector<Json>{Json({{"kind", "session_ready"}, {"session_id", "s-old"}})});
  for (const auto& f : until_marker(*joiner, route)) ADD_FAILURE() << f.dump();
  for (WsPeer* peer : {asker.get(), watcher.get()})
    for (const auto& f : until_marker(*peer, route)) ADD_FAILURE() << f.dump();
  // Three clients and two resume requests were served by the one agent.
  EXPECT_EQ(agents->starts(), 1u);
}

TEST_F(ChatConversation, TheLastClientLeavingStopsTheAgentOnceItsTurnHasEnded) {
  // Idle: the agent ends when the client goes.
  auto idle = join("idle");
  idle->send("hello");
  until_turn_ends(*idle);
  // The process id is polled for, since it is read from what the agent itself reports and an empty
  // optional must not be dereferenced.
  ASSERT_TRUE(hm_test::eventually([&] { return agents->pid(0).has_value(); }));
  const pid_t first = *agents->pid(0);
  EXPECT_TRUE(hm_test::alive(first));
  close(idle);
  EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(first); }));

  // Busy: it lives on until the turn ends.
  auto busy = join("busy");
  // Holds the turn open until the file appears, so the client can leave in the middle of it.
  busy->send("wait-file:" + release_file("busy"));
  ASSERT_TRUE(hm_test::eventually([&] { return agent_prompted(1); }, 30s));
  const pid_t second = *agents->pid(1);
  close(busy);
  // Without this wait the next check could pass merely because the server had not yet noticed that
  // the client left.
  ASSERT_TRUE(hm_test::eventually([&] { return !route_listened(RouteKey::make("web", "busy")); }));
  EXPECT_TRUE(hm_test::alive(second));
  release("busy");
  EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(second); }));
}

TEST_F(ChatConversation, TheLastClientLeavingLetsRunningSubagentsFinishFirst) {
  namespace model = common::workspace::threads::store::model;
  const auto route = RouteKey::make("web", "fan-out");
  auto client = join("fan-out");
  client->send("hello");
  until_turn_ends(*client);
  ASSERT_TRUE(hm_test::eventually([&] { return agents->pid(0).has_value(); }));
  const pid_t host = *agents->pid(0);
  // The host's turn has ended; one of its subagents still works.
  auto threads = running_->state()->threads;
  auto runtime = run(threads->active_runtime_for_route(route)).value();
  ASSERT_TRUE(runtime);
  // The subagent exists only as state put into the thread: no process runs for it. Its status
  // alone must keep the host alive.
  const auto turn = model::MultiAgentTurnId::random();
  const auto helper = model::ThreadAgent::ready(model::ThreadAgentId::random(), turn, "helper", "codex", std::nullopt,
                                                "b", "/tmp/w", std::nullopt);
  ASSERT_TRUE(run(threads->initialize_multi_agent_turn(
                      runtime->state().thread_id,
                      model::MultiAgentTurn::make(turn, model::MultiAgentTurnMode::Parallel, {helper.id}), {helper}))
                  .ok());
  ASSERT_TRUE(
      run(runtime->set_thread_agent_status(helper.id, model::ThreadAgentStatus::Running, std::nullopt, std::nullopt))
          .ok());

  close(client);
  ASSERT_TRUE(hm_test::eventually([&] { return !route_listened(route); }));
  // That something does not happen cannot be polled for, so the host gets half a second in which a
  // wrong stop would show.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(hm_test::alive(host)) << "the host was stopped under its working subagent";
  ASSERT_TRUE(
      run(runtime->set_thread_agent_status(helper.id, model::ThreadAgentStatus::Completed, std::nullopt, std::nullopt))
          .ok());
  EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(host); }));
}

TEST_F(ChatConversation, AMessageStillQueuedWhenTheLastClientLeavesEndsWithItsAgentStopped) {
  auto tab = join("queued");
  tab->send("hello");
  until_turn_ends(*tab);
  tab->send("wait-file:" + release_file("queued"));
  // Two prompts are the finished "hello" and the waiting one. Only once the second has arrived is
  // the next message sure to queue behind a running turn.
  ASSERT_TRUE(hm_test::eventually([&] { return agent_got(0, "session/prompt").size() == 2; }, 30s));
  // Queued behind the running turn when the tab goes.
  tab->send("hello");
  close(tab);
  ASSERT_TRUE(hm_test::eventually([&] { return !route_listened(RouteKey::make("web", "queued")); }));
  release("queued");
  // The queued message runs (on a restarted agent if the first was
  // stopped meanwhile); once it has ended no agent is left.
  ASSERT_TRUE(hm_test::eventually(
      [&] {
        // Summed over all agents because the third prompt may land on a different one: "hello",
        // the wait and the queued "hello" make 3.
        std::size_t prompts = 0;
        for (std::size_t n = 0; n < agents->starts(); ++n) prompts += agent_got(n, "session/prompt").size();
        return prompts == 3;
      },
      30s));
  EXPECT_TRUE(hm_test::eventually(
      [&] {
        // An agent without a process id counts as gone.
        for (std::size_t n = 0; n < agents->starts(); ++n)
          if (auto pid = agents->pid(n); pid && hm_test::alive(*pid)) return false;
        return true;
      },
      30s));
}

TEST_F(ChatConversation, AClientThatStopsReadingIsDroppedWhileTheOtherGetsEveryChunk) {
  hm_test::LogCapture log("server::web_server::ws_chat");
  constexpr int kChunks = 20000;
  auto stalled = join("flood");
  auto reader = join("flood");
  stalled->command({{"op", "quiet"}});
  stalled->command({{"op", "pause"}});
  // Waits for the pause to take hold before the flood is asked for, otherwise the client might
  // read part of it.
  ASSERT_EQ(stalled->next()["event"], "paused");
  // Chunks big enough that the socket buffers cannot hide the queue.
  reader->send("chunks:" + std::to_string(kChunks) + ":2000");
  std::vector<Json> read;
  // The reader has to be drained while the main thread waits for the log line, or it would fall
  // behind as well. `read` belongs to this thread until the join.
  std::thread reading([&] { read = until_turn_ends(*reader); });

  const bool dropped = hm_test::eventually([&] { return log.contains("chat socket dropped"); }, 120s);
  // EXPECT and not ASSERT: leaving the test before the join would destroy a joinable thread, which
  // ends the whole process.
  EXPECT_TRUE(dropped) << log.text();
  // Its queue was held at the limit and then let go with the socket.
  EXPECT_TRUE(log.contains("route=web:flood")) << log.text();
  EXPECT_TRUE(log.contains("waiting=4096")) << log.text();
  stalled->command({{"op", "resume"}});
  Json end;
  // What the socket buffers held still comes (as sizes: the client is quiet).
  do end = stalled->next();
  while (end["event"] == "message");
  // 1006 is what a WebSocket client reports when the connection ends without a close frame: the
  // server cut the socket rather than closing it politely.
  EXPECT_EQ(end, Json({{"event", "close"}, {"code", 1006}}));

  reading.join();
  int next = 0;
  for (const auto& f : read) {
    const auto text = chunk_text(f);
    if (!text) continue;
    // Chunks are numbered from 0. The space after the number matters: without it an expected 1
    // would also accept chunk 10.
    ASSERT_TRUE(text->starts_with(std::to_string(next) + " ")) << text->substr(0, 20) << " in place of " << next;
    ++next;
  }
  EXPECT_EQ(next, kChunks);
  EXPECT_TRUE(route_listened(RouteKey::make("web", "flood")));
}

// The real start-up: an agent the catalog installs with a vendor script is
// looked for, found missing and named so to the chat; the service lives on.
// (g++ 12 once destroyed twice a lambda that the look-up awaited.)
class VendorScriptAgent : public ChatClients {};

TEST_F(VendorScriptAgent, AMissingAgentIsNamedAndTheServiceLivesOn) {
  for (const std::string agent : {"cursor", "kiro"}) {
    auto a = join("vendor-" + agent);
    a->send(Json{{"type", "message"}, {"text", "hello"}, {"agent", agent}, {"profileId", "direct"}}.dump());
    // Searches the dumped frame, so it does not matter which kind of frame or which field carries
    // the message.
    const auto frames = hm_test::chat_frames_until(
        *a, [](const Json& f) { return f.dump().find("is not installed") != std::string::npos; });
    EXPECT_NE(frames.back().dump().find(agent + " is not installed"), std::string::npos) << Json(kinds(frames)).dump();
    // Asked after each agent, so a service brought down by the look-up is noticed at the agent
    // that did it.
    EXPECT_EQ(curl("GET", "/hm/api/service/health").status, 200);
  }
}

// Replays far longer than the socket's queue, each update big enough that
// the socket buffers cannot hold the whole of it.
class ChatLongReplay : public ChatConversation {
 protected:
  static constexpr int kUpdates = 20000;
  // The constructor runs before SetUp, so the agents are created with this longer history.
  ChatLongReplay() { history = "--history=" + std::to_string(kUpdates) + ":1000"; }

  // Returns as soon as the request is sent. Each session gets a folder of its own, and it is put
  // in the store before the client asks for it.
  void resume(WsPeer& peer, const std::string& session) {
    const fs::path project = fs::canonical(home()) / ("project-" + session);
    fs::create_directories(project);
    store->add("claude", project, {session, std::nullopt, "long work", 100, false});
    peer.send(Json{
        {"type", "resume_session"}, {"agent", "claude"}, {"sessionId", session}, {"sessionWorkspace", project.string()}}
                  .dump());
  }
};

TEST_F(ChatLongReplay, AReadingClientGetsAllOfItInOrderAndOneThatStopsReadingIsDropped) {
  hm_test::LogCapture log("server::web_server::ws_chat");
  auto reader = join("long");
  resume(*reader, "s-long");
  const auto got = hm_test::chat_frames_until(*reader, [](const Json& f) { return kind_of(f) == "replay_done"; });
  ASSERT_EQ(kind_of(got.back()), "replay_done") << got.back().dump() << log.text();
  // Replayed updates count from 1, so after the last one `next` stands at kUpdates + 1, that is
  // 20001.
  int next = 1;
  for (const auto& f : got) {
    const auto text = chunk_text(f);
    if (!text) continue;
    ASSERT_TRUE(text->starts_with("history " + std::to_string(next) + " ")) << text->substr(0, 20) << " for " << next;
    ++next;
  }
  EXPECT_EQ(next, kUpdates + 1);
  // Has to come before the stalled client joins, because the same capture will hold that client's
  // drop.
  EXPECT_FALSE(log.contains("chat socket dropped")) << log.text();
  EXPECT_TRUE(route_listened(RouteKey::make("web", "long")));

  // A client that stops reading once its replay has begun.
  auto stalled = join("stalled");
  stalled->command({{"op", "quiet"}});
  resume(*stalled, "s-stalled");
  // Sent after the request, unlike in the flood test, so some of the replay may arrive before the
  // pause holds. The loop below throws those messages away.
  stalled->command({{"op", "pause"}});
  Json event;
  do event = stalled->next();
  while (event["event"] != "paused");
  ASSERT_TRUE(hm_test::eventually([&] { return log.contains("route=web:stalled"); }, 120s)) << log.text();
  EXPECT_TRUE(log.contains("chat socket dropped: its client does not read")) << log.text();
  stalled->command({{"op", "resume"}});
  do event = stalled->next();
  while (event["event"] == "message");
  EXPECT_EQ(event, Json({{"event", "close"}, {"code", 1006}}));
  EXPECT_TRUE(hm_test::eventually([&] { return !route_listened(RouteKey::make("web", "stalled")); }));
}

// Runs the real CLI for every agent start, whatever agent the message names; only the model behind
// it is replaced by the loopback.
class GeminiChat : public ChatClients {
 protected:
  // Before the loopback goes.
  void TearDown() override { stop(); }
  server::StartOptions start_options() override {
    server::StartOptions options;
    // The lambda keeps `this` and is called by the service while it runs, using `api`, a member
    // that is destroyed before the base fixture.
    options.thread_agent_starter = [this](common::workspace::threads::runtime::AgentStart start) {
      return hm_test::start_host_agent(supervisor_, api.spec(home()), std::move(start));
    };
    return options;
  }
  // The model's answer in two pieces, which the test expects back as two separate chunks.
  hm_test::GeminiLoopback api{{"Hello ", "from the loopback"}};
};

TEST_F(GeminiChat, TheRealGeminiCliAnswersThroughTheSocket) {
  ASSERT_TRUE(api.installed()) << "run scripts/setup.sh to install the test peers";
  auto a = join("gemini");
  a->send(R"({"type":"message","text":"Say hello","agent":"gemini"})");
  const auto frames = until_turn_ends(*a);
  EXPECT_EQ(turn_story(frames), (std::vector<std::string>{"turn on", "Hello ", "from the loopback", "turn off"}))
      << Json(kinds(frames)).dump();
  const auto asked = api.asked();
  // One message leads to exactly one model request. This is an ASSERT because the first request is
  // read next.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("Say hello"), std::string::npos);
}

}  // namespace
}  // namespace server::web_server::ws_chat
