// The launch-session routes against the real service, over the fixture
// session store: listings, rows and the archive.

#include "server/launch/launch_sessions.hpp"

#include "common/channels/transport_websocket.hpp"
#include "common/launch_sessions/archive.hpp"
#include "common/task_group.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace server::launch::test {
namespace {

using Ids = std::vector<std::string>;

class LaunchSessionRoutes : public SessionService {
 protected:
  hm_test::HttpReply list(const std::string& agent, const std::string& query = {}) {
    return call("GET", "/hm/api/agents/" + agent + "/launch-sessions" + query);
  }
  static Ids ids(const hm_test::HttpReply& reply) {
    Ids out;
    if (reply.status != 200) return {"status " + std::to_string(reply.status) + ": " + reply.body};
    for (const auto& row : Json::parse(reply.body)) out.push_back(row["session_id"]);
    return out;
  }
  static Json rows(const hm_test::HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  }
};

TEST_F(LaunchSessionRoutes, TheLimitAndTheQueryRule) {
  for (int i = 0; i < 120; ++i) session("codex", default_, "s" + std::to_string(i), 1000 - i);
  struct Case {
    const char* query;
    std::size_t rows;
  };
  const Case listed[] = {
      {"", 25}, {"?limit=0", 1}, {"?limit=500", 100}, {"?limit=7&other=1", 7}, {"?include_archived=false&limit=3", 3}};
  for (const auto& c : listed) EXPECT_EQ(ids(list("codex", c.query)).size(), c.rows) << c.query;

  struct Refused {
    const char* query;
    const char* message;
  };
  const Refused refused[] = {
      {"?include_archived=yes", "`include_archived`"},
      {"?limit=-1", "`limit`"},
      {"?limit=1&limit=2", "duplicate field `limit`"},
  };
  for (const auto& c : refused) {
    auto reply = list("codex", c.query);
    EXPECT_EQ(reply.status, 400) << c.query;
    EXPECT_NE(reply.body.find("Failed to deserialize query string: "), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
  }
}

TEST_F(LaunchSessionRoutes, AgentNamesAndWorkspacesOfTheSingleListing) {
  const fs::path other = fs::canonical(home()) / "other";
  fs::create_directories(other);
  session("codex", default_, "here", 2);
  session("codex", default_, "kept", 1, std::nullopt, true);
  session("codex", other, "there", 3);
  EXPECT_EQ(ids(list("%20OpenAI-Codex%20")), (Ids{"here"}));
  EXPECT_EQ(ids(list("codex", "?include_archived=true")), (Ids{"here", "kept"}));
  EXPECT_EQ(ids(list("codex", "?workspace_path=" + other.string())), (Ids{"there"}));
  {
    InDirectory in(other);
    EXPECT_EQ(ids(list("codex", "?workspace_path=")), (Ids{"there"})) << "empty is the current directory";
  }
  auto unknown = list("%20nobody%20");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "Unknown agent 'nobody'");
}

TEST_F(LaunchSessionRoutes, ABatchListsEachSessionOnceNewestFirstInAgentOrderOnTies) {
  const fs::path ws = fs::canonical(home()) / "batch";
  fs::create_directories(ws);
  session("codex", ws, "codex-old", 100);
  session("codex", ws, "codex-new", 300);
  session("claude", ws, "claude-new", 300);
  session("claude", ws, "claude-mid", 200);
  session("codex", default_, "elsewhere", 999);
  const Json body = {{"agent_ids", {"codex", "claude", " OPENAI-CODEX "}}, {"workspace_paths", {ws.string(), "batch"}}};
  hm_test::HttpReply reply;
  {
    InDirectory in(home());
    reply = post("/hm/api/launch-sessions", body.dump());
  }
  EXPECT_EQ(ids(reply), (Ids{"codex-new", "claude-new", "claude-mid", "codex-old"}));
  EXPECT_EQ(rows(reply)[1]["agent_id"], "claude");

  struct Case {
    const char* body;
    Ids listed;
  };
  const Case cases[] = {
      {R"({"agent_ids":[],"workspace_paths":[]})", {}},
      {R"({"agent_ids":["codex","codex"],"workspace_paths":[]})", {"elsewhere"}},
      {R"({"agent_ids":["codex"],"workspace_paths":[],"limit":0})", {"elsewhere"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(post("/hm/api/launch-sessions", c.body)), c.listed) << c.body;

  struct Refused {
    const char* body;
    int status;
    const char* message;
  };
  const Refused refused[] = {
      {R"({"agent_ids":["codex"]})", 422, "missing field `workspace_paths`"},
      {R"({"workspace_paths":[]})", 422, "missing field `agent_ids`"},
      {R"([["codex"],[]])", 422, "invalid length 2, expected struct LaunchSessionsBatchBody with 4 elements"},
      {R"({"agent_ids":["codex","nobody"],"workspace_paths":[]})", 400, "Unknown agent 'nobody'"},
  };
  for (const auto& c : refused) {
    auto answer = post("/hm/api/launch-sessions", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << c.body << ": " << answer.body;
  }
}

TEST_F(LaunchSessionRoutes, ARowNamesTheThreadUpdatedLastWithItsHostAndProfile) {
  profile("ds", "DeepSeek", "deepseek");
  profile("odd", "Own endpoint", "not-in-the-catalog");
  const fs::path unregistered = fs::canonical(home()) / "loose";
  fs::create_directories(unregistered);
  const auto ws = workspace(default_);
  recorded_thread(ws, {"codex", "odd"}, {"shared-session"}, "2026-01-02T00:00:00Z");
  const auto later = recorded_thread(ws, {"codex", "ds"}, {"shared-session"}, "2026-03-01T00:00:00Z");
  recorded_thread(ws, {"claude", std::nullopt}, {"other"}, "2026-04-01T00:00:00Z");
  session("codex", default_, "shared-session", 50, std::string("odd"));
  session("codex", default_, "abcde", 40, std::string("odd"));
  session("codex", unregistered, "mine-0123456789", 30, std::string("gone"));

  const Json hosted = rows(list("codex"));
  ASSERT_EQ(hosted.size(), 2u);
  EXPECT_EQ(hosted[0].dump(), Json({{"agent_id", "codex"},
                                    {"host_agent_id", "codex"},
                                    {"host_profile_id", "ds"},
                                    {"host_profile_label", "DeepSeek"},
                                    {"host_provider", "deepseek"},
                                    {"host_provider_label", "DeepSeek"},
                                    {"session_id", "shared-session"},
                                    {"title", "title of shared-session"},
                                    {"workspace", default_.string()},
                                    {"updated_at", 50},
                                    {"short_id", "shared-s"},
                                    {"archived", false},
                                    {"active", false},
                                    {"thread_id", later.text()}})
                                  .dump());
  // No thread holds it: the session's own profile, whose provider the catalog lacks.
  EXPECT_EQ(hosted[1]["short_id"], "abcde");
  EXPECT_FALSE(hosted[1].contains("thread_id"));
  EXPECT_EQ(hosted[1]["host_provider"], "not-in-the-catalog");
  EXPECT_EQ(hosted[1]["host_provider_label"], "not-in-the-catalog");

  const Json loose = rows(list("codex", "?workspace_path=" + unregistered.string()));
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_EQ(loose[0]["host_profile_id"], "gone");
  for (const char* key : {"host_profile_label", "host_provider", "host_provider_label", "thread_id"})
    EXPECT_FALSE(loose[0].contains(key)) << key;
}

TEST_F(LaunchSessionRoutes, ARowIsNotActiveWhenTheBrowserChatRegistryCannotAnswer) {
  session("codex", default_, "s", 1);
  auto dead_tasks = std::make_unique<common::TaskGroup>(io_.get_executor(), "stopped browser chat");
  auto dead = std::make_shared<common::channels::transport_websocket::WebChannelManager>(
      common::channels::transport_websocket::WebChannelManager::create(*dead_tasks));
  run(dead_tasks->stop(std::chrono::milliseconds(0)));
  auto state = std::make_shared<web_server::AppState>(*running_->state());
  state->web_channels = dead;
  std::vector<ListedSession> listed{{"codex", default_.string(), {"s", std::nullopt, std::nullopt, 1, false}}};
  auto rows = run(launch_session_infos(state, listed));
  ASSERT_TRUE(rows.ok()) << rows.error().what();
  EXPECT_FALSE(rows->at(0).active);
}

TEST_F(LaunchSessionRoutes, ArchivingHidesASessionUntilItIsUnarchived) {
  session("codex", default_, "s1", 2);
  session("codex", default_, "s2", 1);
  const std::string base = "/hm/api/agents/openai-codex/launch-sessions/";
  EXPECT_EQ(post(base + "no-such-session/archive", "{}").status, 204);
  auto archived = post(base + "s1/archive", "{}");
  EXPECT_EQ(archived.status, 204);
  EXPECT_EQ(archived.body, "");
  EXPECT_EQ(ids(list("codex")), (Ids{"s2"}));
  const Json all = rows(list("codex", "?include_archived=true"));
  EXPECT_EQ(all[0]["session_id"], "s1");
  EXPECT_EQ(all[0]["archived"], true);
  const fs::path file = data() / common::launch_sessions::archive::kArchiveFileName;
  EXPECT_EQ(hm_test::mode_of(file), 0600u);

  // Archived under another workspace, it still leaves every listing of the agent.
  EXPECT_EQ(post(base + "s1/unarchive", R"({"workspace_path":"/elsewhere"})").status, 204);
  EXPECT_EQ(ids(list("codex")), (Ids{"s1", "s2"}));

  // A truncated archive is set aside before the next change, not lost.
  const std::string truncated = R"({"sessions":[{"agent_id":"codex","workspace":)";
  hm_test::write_file(file, truncated);
  EXPECT_EQ(post(base + "s2/archive", R"([null])").status, 204);
  EXPECT_EQ(ids(list("codex")), (Ids{"s1"}));
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(data()))
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos) {
      ++aside;
      EXPECT_EQ(hm_test::read_file(entry.path()), truncated);
    }
  EXPECT_EQ(aside, 1u);

  fs::remove(file);
  auto unknown = post("/hm/api/agents/nobody/launch-sessions/s1/archive", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "Unknown agent 'nobody'");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace server::launch::test
