// The chat socket against the real service, with the npm `ws` client as the
// browser or terminal dashboard.

#include "chat_client.hpp"
#include "common/channels/manager.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/config.hpp"
#include "common/json.hpp"
#include "common/resources/agents.hpp"
#include "common/workspace/manager/bindings.hpp"
#include "server/streams/live_service.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_threads.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace server::web_server::ws_chat {
namespace {

using common::Json;
using common::routing::RouteKey;
using hm_test::WsPeer;
namespace out = common::channels::types::output;

class ChatSocket : public hm_test::LiveService {
 protected:
  std::string chat(const std::string& query = {}) {
    return with_token("/hm/ws/chat" + (query.empty() ? std::string() : "?" + query));
  }
  static Json frame(WsPeer& peer) { return hm_test::chat_frame(peer); }
  void send_output(common::channels::types::ChannelOutput output) {
    running_->state()->channels->send_output(std::move(output));
  }
  void write_settings(const Json& settings) {
    std::filesystem::create_directories(common::config::settings_path().parent_path());
    std::ofstream(common::config::settings_path()) << settings.dump();
  }
};

TEST_F(ChatSocket, RefusesForeignOriginsUnknownChannelsAndRepeatedKeys) {
  WsPeer foreign(port_, chat(), "http://evil.example");
  EXPECT_EQ(foreign.next()["status"], 403);
  for (const char* query : {"channel=WEB", "channel=irc", "channel=web&channel=tui", "chat_id=a&chat_id=b"}) {
    WsPeer refused(port_, chat(query));
    EXPECT_EQ(refused.next()["status"], 400) << query;
  }
  EXPECT_EQ(hm_test::WsClient().connect(port_, "/hm/ws/chat"), 401);
}

TEST_F(ChatSocket, FirstFrameIsConfigWithTheChannelLabel) {
  struct Case {
    std::string query;
    std::string label_prefix;
  };
  const Case cases[] = {
      {"", "web:"},
      {"channel=%20", "web:"},
      {"channel=tui&chat_id=%20abc_1-2%20", "tui:abc_1-2"},
      {"chat_id=" + std::string(129, 'a'), "web:"},
      {"chat_id=a.b", "web:"},
      {"chat_id=a%20b", "web:"},
      {"channel=web&chat_id=" + std::string(128, 'z'), "web:" + std::string(128, 'z')},
  };
  for (const auto& c : cases) {
    WsPeer peer(port_, chat(c.query));
    const Json config = frame(peer);
    ASSERT_EQ(config["kind"], "config") << c.query << " " << config.dump();
    const std::string label = config["channel_id"];
    EXPECT_EQ(label.rfind(c.label_prefix, 0), 0u) << c.query << " " << label;
    // A dropped chat id is replaced by a fresh UUID.
    if (c.label_prefix.size() == 4) {
      EXPECT_EQ(label.size(), 4u + 36u) << label;
    }
    EXPECT_TRUE(config["agents"].is_array());
    EXPECT_TRUE(config["default_agent"].is_string());
  }
}

TEST_F(ChatSocket, ConfigListsEnabledKnownAgentsThenTheRoutesHostAndTheDefault) {
  write_settings({{"enabled_agents", {"gemini", "no-such-agent", "claude"}}, {"default_agent", "gemini"}});
  std::vector<std::string> enabled = {"gemini", "claude"};
  // Built-in agents count as enabled whatever the settings list.
  for (const auto& agent : common::resources::kAgents)
    if (agent.built_in) enabled.push_back(agent.id);
  auto agent_ids = [](const Json& config) {
    std::vector<std::string> ids;
    for (const auto& agent : config["agents"]) ids.push_back(agent["id"]);
    return ids;
  };
  {
    WsPeer peer(port_, chat("chat_id=agents"));
    const Json config = frame(peer);
    ASSERT_EQ(config["kind"], "config") << config.dump();
    EXPECT_EQ(agent_ids(config), enabled);
    EXPECT_EQ(config["default_agent"], "gemini");
  }
  // Sockets share what was read until the file changes; the next one sees the change.
  write_settings({{"enabled_agents", {"gemini", "claude"}}, {"default_agent", "claude"}});
  {
    WsPeer peer(port_, chat("chat_id=agents"));
    const Json config = frame(peer);
    ASSERT_EQ(config["kind"], "config") << config.dump();
    EXPECT_EQ(config["default_agent"], "claude");
  }
  write_settings({{"enabled_agents", {"gemini", "no-such-agent", "claude"}}, {"default_agent", "gemini"}});
  // The live thread of this route is hosted by an agent the list leaves out.
  const auto runtime =
      run(hm_test::open_attached_thread(running_->state()->threads, home() / "project", {"codex", std::nullopt}));
  const RouteKey route = common::workspace::manager::web_route_for_thread(runtime->thread_snapshot().id);
  WsPeer hosted(port_, chat("chat_id=" + route.chat_id));
  const Json config = frame(hosted);
  ASSERT_EQ(config["kind"], "config") << config.dump();
  enabled.push_back("codex");
  EXPECT_EQ(agent_ids(config), enabled);
}

TEST_F(ChatSocket, PendingPermissionsAndTurnStatusComeAfterConfig) {
  const RouteKey route = RouteKey::make("web", "late");
  send_output(out::PermissionRequest{route, "req-1", std::nullopt, Json::parse(R"({"options":[]})")});
  send_output(out::TurnStatus{route, true});
  // The channel has taken both before the socket joins.
  ASSERT_TRUE(hm_test::eventually([&] { return run(running_->state()->web_channels->route_is_active(route)); }));
  WsPeer peer(port_, chat("chat_id=late"));
  EXPECT_EQ(frame(peer)["kind"], "config");
  std::set<std::string> kinds = {frame(peer)["kind"], frame(peer)["kind"]};
  EXPECT_EQ(kinds, (std::set<std::string>{"permission_request", "turn_status"}));
}

TEST_F(ChatSocket, ModeAndConfigFramesAnswerWithSystemTexts) {
  WsPeer peer(port_, chat("chat_id=modes"));
  ASSERT_EQ(frame(peer)["kind"], "config");
  struct Case {
    const char* frame;
    const char* text;
  };
  const Case cases[] = {
      {R"({"type":"set_mode","modeId":"accept"})",
       "Session mode `acceptEdits` is no longer a route-level setting; switch host/profile instead."},
      {R"({"type":"set_mode","modeId":"turbo"})",
       "❌ Unknown mode `turbo`. Valid: default, plan, acceptEdits, bypassPermissions, dontAsk."},
      {R"({"type":"set_config_option","configId":"model","value":"fast"})",
       "Session config `model` is no longer a route-level setting; requested value `fast` was ignored."},
  };
  for (const auto& c : cases) {
    // Frames that yield nothing are dropped without an answer: the next
    // answer is the one of the frame after them.
    peer.send(R"({"type":"Message","text":"x"})");
    peer.send("   ");
    peer.send(c.frame);
    const Json answer = frame(peer);
    EXPECT_EQ(answer, Json({{"kind", "system_text"}, {"text", c.text}})) << c.frame;
  }
}

TEST_F(ChatSocket, RefusedPermissionAnswerReachesOnlyTheAnsweringSocket) {
  hm_test::LogCapture log("server::web_server::ws_chat");
  WsPeer first(port_, chat("chat_id=shared"));
  WsPeer second(port_, chat("chat_id=shared"));
  ASSERT_EQ(frame(first)["kind"], "config");
  ASSERT_EQ(frame(second)["kind"], "config");
  first.send(R"({"type":"permission_response","requestId":"never-seen","optionId":"allow"})");
  EXPECT_EQ(frame(first), Json({{"kind", "error"},
                                {"error",
                                 "Permission response for request `never-seen` was ignored: permission "
                                 "request is not pending for this route"}}));
  EXPECT_TRUE(log.contains("web permission response ignored"));

  // Both sockets of the route see what the route is sent; the second saw no
  // error before it.
  send_output(out::SystemText{RouteKey::make("web", "shared"), "to both", std::nullopt});
  EXPECT_EQ(frame(first)["text"], "to both");
  EXPECT_EQ(frame(second), Json({{"kind", "system_text"}, {"text", "to both"}}));
}

// The socket's own answers and the route's outputs wait in one queue: a
// client that reads late gets them in the order they came, run after run.
// Each is made only once the one before is in the queue: an answer once the
// service has logged its refusal (it queues the answer in the same step),
// an output once a second socket of the route that reads at once has it.
TEST_F(ChatSocket, WhatWaitsForASlowClientReachesItInTheOrderItCame) {
  hm_test::LogCapture log("server::web_server::ws_chat");
  const RouteKey route = RouteKey::make("web", "order");
  WsPeer peer(port_, chat("chat_id=order"));
  ASSERT_EQ(frame(peer)["kind"], "config");
  WsPeer reader(port_, chat("chat_id=order"));
  ASSERT_EQ(frame(reader)["kind"], "config");
  const auto reader_has = [&](const std::string& text) {
    for (;;) {
      const Json f = frame(reader);
      ASSERT_FALSE(f.contains("event")) << f.dump();
      if (f["kind"] == "system_text" && f["text"] == text) return;
    }
  };
  peer.command({{"op", "pause"}});
  Json event;
  do event = peer.next();
  while (event["event"] != "paused");
  // More than the socket's buffers hold, so that what follows must wait.
  constexpr int kFiller = 320;
  const std::string filler(64 * 1024, 'f');
  for (int i = 0; i < kFiller; ++i) send_output(out::SystemText{route, filler, std::nullopt});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  constexpr int kPairs = 6;
  std::vector<std::string> sent;
  for (int i = 0; i < kPairs; ++i) {
    const std::string id = "r" + std::to_string(i);
    peer.send(Json{{"type", "permission_response"}, {"requestId", id}, {"optionId", "allow"}}.dump());
    sent.push_back("error " + id);
    ASSERT_TRUE(hm_test::eventually([&] { return log.contains("request_id=" + id + " "); })) << log.text();
    send_output(out::SystemText{route, "after " + id, std::nullopt});
    sent.push_back("after " + id);
    reader_has("after " + id);
  }
  peer.command({{"op", "resume"}});

  std::vector<std::string> got;
  int fillers = 0;
  while (got.size() < sent.size()) {
    const Json f = frame(peer);
    ASSERT_FALSE(f.contains("event")) << f.dump();
    if (f["kind"] == "system_text" && f["text"] == filler) {
      EXPECT_TRUE(got.empty()) << "a filler after " << got.back();
      ++fillers;
    } else if (f["kind"] == "system_text") {
      got.push_back(f["text"].get<std::string>());
    } else if (f["kind"] == "error") {
      const std::string text = f["error"].get<std::string>();
      const auto open = text.find('`');
      got.push_back("error " + text.substr(open + 1, text.find('`', open + 1) - open - 1));
    }
  }
  EXPECT_EQ(fillers, kFiller);
  EXPECT_EQ(got, sent);
}

TEST_F(ChatSocket, ClosingOneSocketKeepsTheOtherRegistered) {
  const RouteKey route = RouteKey::make("web", "pair");
  auto first = std::make_unique<WsPeer>(port_, chat("chat_id=pair"));
  WsPeer second(port_, chat("chat_id=pair"));
  ASSERT_EQ(frame(*first)["kind"], "config");
  ASSERT_EQ(frame(second)["kind"], "config");
  run(running_->state()->web_channels->set_route_agent(route, "codex"));
  first->command({{"op", "close"}});
  EXPECT_EQ(first->next()["event"], "close");
  first.reset();
  // The route had no session and no turn: it was forgotten, its other
  // socket stays registered.
  send_output(out::SystemText{route, "still here", std::nullopt});
  EXPECT_EQ(frame(second)["text"], "still here");
  EXPECT_TRUE(run(running_->state()->web_channels->route_has_connections(route)));
}

TEST_F(ChatSocket, ASocketThatNeverReadsIsDroppedAndOthersGoOn) {
  hm_test::LogCapture log("server::web_server::ws_chat");
  const RouteKey stalled = RouteKey::make("web", "stalled");
  WsPeer slow(port_, chat("chat_id=stalled"));
  WsPeer other(port_, chat("chat_id=other"));
  ASSERT_EQ(frame(slow)["kind"], "config");
  ASSERT_EQ(frame(other)["kind"], "config");
  slow.command({{"op", "quiet"}});
  slow.command({{"op", "pause"}});
  ASSERT_EQ(slow.next()["event"], "paused");
  // More than the socket buffers hold, so that the queue itself fills.
  const std::string text(4096, 'x');
  for (int i = 0; i < 3 * 4096; ++i) send_output(out::SystemText{stalled, text, std::nullopt});
  ASSERT_TRUE(hm_test::eventually([&] { return log.contains("route=web:stalled"); })) << log.text();
  EXPECT_TRUE(log.contains("chat socket dropped"));
  send_output(out::SystemText{RouteKey::make("web", "other"), "unaffected", std::nullopt});
  EXPECT_EQ(frame(other)["text"], "unaffected");
  EXPECT_TRUE(
      hm_test::eventually([&] { return !run(running_->state()->web_channels->route_has_connections(stalled)); }));
  slow.command({{"op", "resume"}});
  // Dropped without a close frame.
  for (;;) {
    Json event = slow.next();
    if (event["event"] == "message") continue;
    EXPECT_EQ(event["event"], "close");
    EXPECT_EQ(event["code"], 1006);
    break;
  }
}

}  // namespace
}  // namespace server::web_server::ws_chat
