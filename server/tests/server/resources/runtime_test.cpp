#include "server/resources/runtime.hpp"
#include "common/pty/manager.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/scripted_threads.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

namespace server::resources::test {
namespace {

using common::Json;

class RuntimeRoutes : public ResourcesTest {};

// Threads' host agents are the scripted agent.
class ThreadHostRoutes : public ResourcesTest {
 protected:
  void SetUp() override {
    if (auto why = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *why;
    agents.emplace(supervisor_, home());
    server::StartOptions options;
    options.thread_agent_starter = agents->starter();
    start(std::move(options));
  }
  std::optional<hm_test::ScriptedAgents> agents;
};

TEST(SessionIds, TheFormsAStandardParserTakes) {
  const std::string hyphenated = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const std::string& text : {hyphenated, std::string("0F8FAD5BD9CB469FA16570867728950E"), "{" + hyphenated + "}",
                                  "urn:uuid:" + hyphenated}) {
    auto id = runtime::parse_session_id(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->text(), hyphenated);
  }
  for (const char* text : {"xyz", "", "0f8fad5bd9cb469fa16570867728950", "0f8fad5b-d9cb469f-a165-70867728950e0",
                           "0f8fad5bd9cb-469fa16570867728950e", "{0f8fad5bd9cb469fa16570867728950e}"})
    EXPECT_FALSE(runtime::parse_session_id(text)) << text;
}

TEST_F(RuntimeRoutes, UnknownIdsAndAliasesAreNotListedAsAgents) {
  hm_test::write_file(data() / "settings.json", R"({"enabled_agents":["claude-code","nope","codex"]})");
  auto reply = call("GET", "/hm/api/agents");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json body = body_of(reply);
  std::vector<std::string> ids;
  for (const auto& agent : body["agents"]) ids.push_back(agent["id"]);
  // The alias counts as its agent, listed under the catalog's id.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], "claude");
  EXPECT_EQ(ids[1], "codex");
  for (const auto& id : ids) {
    EXPECT_NE(id, "claude-code");
    EXPECT_NE(id, "nope");
  }
  EXPECT_EQ(body["agents"][0]["name"], "Claude Code");
  EXPECT_EQ(body["default_agent"], "claude");
}

TEST_F(RuntimeRoutes, KillingATerminalSessionEndsItsProcess) {
  auto bad = call("DELETE", "/hm/api/pty/xyz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid session id: xyz");
  auto unknown = call("DELETE", "/hm/api/pty/0F8FAD5BD9CB469FA16570867728950E");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "PTY session 0F8FAD5BD9CB469FA16570867728950E not found");

  const auto session = start_sleeping_terminal();
  const pid_t shell = session.pid;
  ASSERT_GT(shell, 0);
  ASSERT_TRUE(hm_test::alive(shell));

  auto killed = call("DELETE", "/hm/api/pty/" + session.session_id);
  EXPECT_EQ(killed.status, 200);
  EXPECT_EQ(killed.body, "Killed pty " + session.session_id);
  EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(shell); }));
  EXPECT_EQ(call("DELETE", "/hm/api/pty/" + session.session_id).status, 404);
}

TEST_F(RuntimeRoutes, TunnelsAreListedAndKilledByName) {
  EXPECT_EQ(call("GET", "/hm/api/tunnels").body, "[]");
  auto tunnels = daemon_->tunnels();
  tunnels->register_tunnel(common::tunnels::TunnelProvider::Ngrok, std::nullopt);
  tunnels->set_url("ngrok", "https://a.example");

  auto list = call("GET", "/hm/api/tunnels");
  ASSERT_EQ(list.status, 200);
  Json rows = body_of(list);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["provider"], "ngrok");
  EXPECT_EQ(rows[0]["url"], "https://a.example");
  EXPECT_EQ(rows[0]["status"]["state"], "running");

  auto missing = call("DELETE", "/hm/api/tunnels/x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Tunnel x not found");
  auto killed = call("DELETE", "/hm/api/tunnels/ngrok");
  EXPECT_EQ(killed.status, 200);
  EXPECT_EQ(killed.body, "Killed tunnel ngrok");
  EXPECT_EQ(call("GET", "/hm/api/tunnels").body, "[]");
}

TEST_F(ThreadHostRoutes, ShuttingDownALiveHostStopsItsAgentAndTheThreadStaysOpen) {
  EXPECT_EQ(call("GET", "/hm/api/agents/runtime").body, "[]");
  auto threads = running_->state()->threads;
  const std::string id = run(hm_test::open_live_thread(threads, home() / "project")).text();

  auto listed = call("GET", "/hm/api/agents/runtime");
  ASSERT_EQ(listed.status, 200);
  Json rows = body_of(listed);
  ASSERT_EQ(rows.size(), 1u) << listed.body;
  const Json& row = rows[0];
  EXPECT_EQ(row["thread_id"], id);
  EXPECT_EQ(row["channel_kind"], "web");
  ASSERT_EQ(row["attached_routes"].size(), 1u);
  EXPECT_EQ(row["attached_routes"][0]["chat_id"], row["chat_id"]);
  EXPECT_EQ(row["cli_kind"], "claude");
  EXPECT_TRUE(row["profile"].is_null());
  EXPECT_TRUE(row["profile_label"].is_null());
  EXPECT_EQ(row["workspace"], std::filesystem::canonical(home() / "project").string());
  EXPECT_EQ(row["busy"], false);
  EXPECT_EQ(row["started_at"], 0);
  EXPECT_EQ(row["agent_name"], "scripted-agent");
  EXPECT_TRUE(row["agent_title"].is_null());
  EXPECT_EQ(row["agent_version"], "1.0.0");

  ASSERT_EQ(agents->starts(), 1u);
  const auto pid = agents->pid(0);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(hm_test::alive(*pid));

  auto stopped = call("POST", "/hm/api/workspace-threads/" + id + "/shutdown-host");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "Host stopped for thread " + id);
  EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(*pid); }));
  auto thread = run(threads->thread(common::workspace::manager::WorkspaceThreadId::from(id))).value();
  ASSERT_TRUE(thread);
  EXPECT_FALSE(thread->closed);
  EXPECT_EQ(call("GET", "/hm/api/agents/runtime").body, "[]");

  // Without a live host there is nothing to stop.
  auto again = call("POST", "/hm/api/workspace-threads/" + id + "/shutdown-host");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "No live host for thread " + id);

  // A thread log that cannot be read is the listing's error, not an empty list.
  const auto log = data() / "state" / "workspace-threads.jsonl";
  std::filesystem::remove(log);
  std::filesystem::create_directories(log);
  auto broken = call("GET", "/hm/api/agents/runtime");
  EXPECT_EQ(broken.status, 500);
  const Json error = body_of(broken);
  ASSERT_TRUE(error.is_object()) << broken.body;
  EXPECT_NE(error.value("error", "").find("jsonl io error at"), std::string::npos) << broken.body;
}

// The hosts stop before the last-resort kill of every child, which then
// finds the agent gone.
TEST_F(ThreadHostRoutes, AServiceStopShutsDownTheHostsOfLiveThreadsFirst) {
  run(hm_test::open_live_thread(running_->state()->threads, home() / "project"));
  const auto pid = agents->pid(0);
  ASSERT_TRUE(pid && hm_test::alive(*pid));
  hm_test::LogCapture children("common::process::registry");
  stop();
  EXPECT_TRUE(children.contains("kill_all: 0 child(ren)")) << children.text();
  EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(*pid); }));
}

TEST_F(RuntimeRoutes, ShuttingDownAThreadWithoutALiveHostEchoesItsId) {
  for (const char* id : {"nope", "wt_00000000000000000000000000000000"}) {
    auto reply = call("POST", std::string("/hm/api/workspace-threads/") + id + "/shutdown-host");
    EXPECT_EQ(reply.status, 404) << id;
    EXPECT_EQ(reply.body, std::string("No live host for thread ") + id);
  }
}

}  // namespace
}  // namespace server::resources::test
