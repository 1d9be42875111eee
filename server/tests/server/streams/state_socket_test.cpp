// The live state sockets against the real service, with the npm `ws` client
// as the dashboard and curl making the changes.

#include "common/json.hpp"
#include "live_service.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_threads.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <set>

namespace server::streams {
namespace {

using common::Json;
using hm_test::WsPeer;

class StateSockets : public hm_test::LiveService {};

// Threads' host agents are the scripted agent.
class AgentSockets : public hm_test::LiveService {
 protected:
  void SetUp() override {
    if (auto why = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *why;
    hm_test::LiveService::SetUp();
  }
  server::StartOptions start_options() override {
    agents.emplace(supervisor_, home());
    server::StartOptions options;
    options.thread_agent_starter = agents->starter();
    return options;
  }
  std::optional<hm_test::ScriptedAgents> agents;
};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(StateSockets, SessionsSocketFollowsTheSessionRoutes) {
  WsPeer peer(port_, with_token("/hm/ws/sessions"));
  ASSERT_EQ(peer.next()["event"], "open");
  EXPECT_EQ(peer.next_message(), "[]");

  const auto created = curl("POST", "/hm/api/sessions", R"({"tool":"generic"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const Json record = Json::parse(created.body);
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"session_id", "tool", "created_at", "project_path", "profile_id",
                                                       "profile_label", "launch_target"}));
  EXPECT_EQ(record["tool"], "generic");
  EXPECT_TRUE(record["project_path"].is_null());
  EXPECT_TRUE(record["launch_target"].is_null());
  const std::string id = record["session_id"];

  const Json pushed = Json::parse(peer.next_message());
  ASSERT_EQ(pushed.size(), 1u) << pushed.dump();
  EXPECT_EQ(pushed[0]["session_id"], id);
  EXPECT_TRUE(pushed[0]["tmux_session"].is_null());
  EXPECT_EQ(Json::parse(curl("GET", "/hm/api/sessions").body), pushed);

  EXPECT_EQ(curl("DELETE", "/hm/api/sessions/" + id).body, "Session " + id + " deleted");
  const auto again = curl("DELETE", "/hm/api/sessions/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Session " + id + " not found");
  const auto bad = curl("DELETE", "/hm/api/sessions/not-a-uuid");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid session_id");
  const auto empty = curl("POST", "/hm/api/sessions", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "missing tool for direct session");

  // Text from the client changes nothing; a ping is answered in kind.
  peer.send("hello");
  peer.command({{"op", "ping"}, {"data", "abc"}});
  for (;;) {
    Json event = peer.next();
    if (event["event"] == "message") continue;  // the session's exit may still be told
    EXPECT_EQ(event["event"], "pong") << event.dump();
    EXPECT_EQ(event["data"], "abc");
    break;
  }
}

TEST_F(StateSockets, EverySocketRefusesAForeignOriginAndWantsTheToken) {
  for (const char* path : {"/hm/ws/sessions", "/hm/ws/tunnels", "/hm/ws/channels", "/hm/ws/agents/runtime",
                           "/hm/ws?session_id=123", "/hm/ws/bridge-recording"}) {
    WsPeer foreign(port_, with_token(path), "http://evil.example");
    const Json refused = foreign.next();
    EXPECT_EQ(refused["event"], "unexpected") << path;
    EXPECT_EQ(refused["status"], 403) << path;
    EXPECT_EQ(hm_test::WsClient().connect(port_, path), 401) << path;
    EXPECT_EQ(
        hm_test::WsClient().connect(port_, with_token(path), {{"Origin", "http://localhost:" + std::to_string(port_)}}),
        101)
        << path;
  }
}

TEST_F(StateSockets, TwoQuickChangesGiveTwoFullLists) {
  WsPeer peer(port_, with_token("/hm/ws/sessions"));
  EXPECT_EQ(peer.next_message(), "[]");
  const auto& manager = running_->state()->pty_manager;
  const auto first = manager->create_session(common::pty::runtime::PtyTool::Generic, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt);
  const auto second = manager->create_session(common::pty::runtime::PtyTool::Generic, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt);
  // Every frame is the whole list as it stood when it was built: never a
  // change on its own. On a loaded machine the frame of the first change may
  // be built after the second, and hold both; the second still has its own.
  int frames = 0;
  Json rows;
  do {
    rows = Json::parse(peer.next_message());
    ++frames;
    ASSERT_GE(rows.size(), 1u);
  } while (rows.size() < 2);
  if (frames == 1) {
    rows = Json::parse(peer.next_message());
    ++frames;
    ASSERT_EQ(rows.size(), 2u) << rows;
  }
  EXPECT_GE(frames, 2);
  std::set<std::string> ids = {rows[0]["session_id"], rows[1]["session_id"]};
  EXPECT_EQ(ids, (std::set<std::string>{first.session_id, second.session_id}));
}

TEST_F(StateSockets, ASocketHeldUnreadGetsOneFreshListAndStaysOpen) {
  hm_test::LogCapture log("server::streams");
  // Rows of a few kilobytes each, so that the frames fill the socket's
  // buffers while the client reads nothing and the socket task stalls.
  std::filesystem::path deep = home();
  for (int i = 0; i < 14; ++i) deep /= std::string(240, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  const std::string path_field = R"(,"project_path":)" + Json(deep.string()).dump();

  WsPeer peer(port_, with_token("/hm/ws/sessions"));
  EXPECT_EQ(peer.next_message(), "[]");
  peer.command({{"op", "quiet"}});
  peer.command({{"op", "pause"}});
  ASSERT_EQ(peer.next()["event"], "paused");

  hm_test::HttpClient http(port_);
  auto create = [&] {
    const auto reply =
        http.request("POST", "/hm/api/sessions", {{"Authorization", bearer()}, {"Content-Type", "application/json"}},
                     R"({"tool":"generic")" + path_field + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body)["session_id"].get<std::string>();
  };
  auto remove = [&](const std::string& id) {
    EXPECT_EQ(http.request("DELETE", "/hm/api/sessions/" + id, {{"Authorization", bearer()}}).status, 200);
  };
  constexpr int kHeld = 70;
  std::vector<std::string> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(create());
  for (int i = 0; i < 200 - kHeld; ++i) remove(create());
  for (const auto& id : held) remove(id);

  // Far fewer frames than notices, ending with the list as it is now.
  peer.command({{"op", "resume"}});
  int frames = 0;
  for (;;) {
    const Json event = peer.next();
    ASSERT_EQ(event["event"], "message") << event.dump();
    ++frames;
    if (event["items"] == 0) break;
  }
  // The stalled send finished, then the fall behind was seen.
  EXPECT_TRUE(hm_test::eventually([&] { return log.contains("[Hollowmere][ws/sessions] lagged by "); })) << log.text();
  EXPECT_LT(frames, 200);
  peer.command({{"op", "ping"}, {"data", "still"}});
  for (;;) {
    const Json event = peer.next();
    if (event["event"] == "message") {
      EXPECT_EQ(event["items"], 0);  // late exit notices resend the same empty list
      continue;
    }
    EXPECT_EQ(event["event"], "pong") << event.dump();
    break;
  }
}

TEST_F(StateSockets, TunnelsSocketListsTheRegistry) {
  WsPeer peer(port_, with_token("/hm/ws/tunnels"));
  EXPECT_EQ(peer.next_message(), "[]");
  daemon_->tunnels()->register_tunnel(common::tunnels::TunnelProvider::Ngrok, std::nullopt);
  Json rows = Json::parse(peer.next_message());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["provider"], "ngrok");
  EXPECT_TRUE(rows[0]["url"].is_null());
  daemon_->tunnels()->set_url("ngrok", "https://abc.tunnel.example");
  for (;;) {
    rows = Json::parse(peer.next_message());
    if (!rows.at(0)["url"].is_null()) break;
  }
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"provider", "url", "status", "uptime_secs"}));
  EXPECT_EQ(rows[0]["url"], "https://abc.tunnel.example");
}

// A service without plug-ins and a fresh service without a live thread: both
// sockets answer with an empty list and stay open.
TEST_F(StateSockets, SocketsOfAbsentSourcesListNothingAndStayOpen) {
  for (const char* path : {"/hm/ws/channels", "/hm/ws/agents/runtime"}) {
    WsPeer peer(port_, with_token(path));
    EXPECT_EQ(peer.next_message(), "[]") << path;
    peer.command({{"op", "ping"}, {"data", path}});
    const Json pong = peer.next();
    EXPECT_EQ(pong["event"], "pong") << pong.dump();
    EXPECT_EQ(pong["data"], path);
  }
}

TEST_F(AgentSockets, AgentsSocketFollowsTheThreadsHostAgents) {
  WsPeer peer(port_, with_token("/hm/ws/agents/runtime"));
  ASSERT_EQ(peer.next()["event"], "open");
  EXPECT_EQ(peer.next_message(), "[]");

  const std::string id = run(hm_test::open_live_thread(running_->state()->threads, home() / "project")).text();
  // The prompt has ended: the route's list is the final one, and the socket
  // pushes each step of the start until it holds the same.
  const Json expected = Json::parse(curl("GET", "/hm/api/agents/runtime").body);
  ASSERT_EQ(expected.size(), 1u) << expected.dump();
  EXPECT_EQ(expected[0]["thread_id"], id);
  EXPECT_EQ(keys_of(expected[0]),
            (std::vector<std::string>{"thread_id", "channel_kind", "chat_id", "attached_routes", "cli_kind", "profile",
                                      "profile_label", "session_id", "workspace", "busy", "failed", "started_at",
                                      "agent_name", "agent_title", "agent_version", "multi_agent_turns", "subagents"}));
  Json rows;
  do {
    rows = Json::parse(peer.next_message());
  } while (rows != expected && !::testing::Test::HasFailure());
  EXPECT_EQ(rows, expected);

  // Without its host the thread is no longer listed.
  EXPECT_EQ(curl("POST", "/hm/api/workspace-threads/" + id + "/shutdown-host").status, 200);
  do {
    rows = Json::parse(peer.next_message());
  } while (!rows.empty() && !::testing::Test::HasFailure());
  EXPECT_TRUE(rows.empty());

  // A thread log that cannot be read shows as the listing's error.
  const auto log = data() / "state" / "workspace-threads.jsonl";
  std::filesystem::remove(log);
  std::filesystem::create_directories(log);
  running_->state()->threads->notify_change();
  do {
    rows = Json::parse(peer.next_message());
  } while (!rows.is_object() && !::testing::Test::HasFailure());
  EXPECT_NE(rows.value("error", "").find("jsonl io error at"), std::string::npos) << rows.dump();
}

}  // namespace
}  // namespace server::streams
