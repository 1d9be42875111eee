// hm_mcp_get_session_id: Codex's request metadata read on its own, and the
// tool against the real service through the official MCP client, with live
// threads whose host is the scripted agent.

#include "server/mcp/session_identity.hpp"

#include "common/launch_sessions/observed.hpp"
#include "common/workspace/manager/bindings.hpp"
#include "common/workspace/manager/sessions.hpp"
#include "link_fixture.hpp"
#include "support/scripted_threads.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

namespace fs = std::filesystem;
using common::Json;
using common::launch_sessions::read_observed_store;
using hm_test::tool_text;
using server::mcp::session_identity::codex_session_id_from_mcp_metadata;

// Compared as the whole answer in both service tests: once for an unknown telegram chat, and once
// for an unknown web chat whose request also carries a usable metadata id.
constexpr const char* kNoRouteSession =
    "No active session found for this route. The agent session may not have started yet.";

// Builds the params of one tools/call. The metadata goes beside `arguments`, not inside them, and
// without metadata the `_meta` key is left out altogether instead of being sent as null.
Json call(Json arguments, std::optional<Json> meta = std::nullopt) {
  Json out{{"name", "hm_mcp_get_session_id"}, {"arguments", std::move(arguments)}};
  if (meta) out["_meta"] = std::move(*meta);
  return out;
}

// Every file under the state folder with its bytes.
std::map<std::string, std::string> state_files(const fs::path& data) {
  // Keyed by full path, so two snapshots compare equal only if no file was added, removed or
  // rewritten, whatever order the folder is walked in.
  std::map<std::string, std::string> out;
  // The iterator throws on a folder that does not exist; an empty map stands for "no state yet"
  // and still compares with a later snapshot.
  if (!fs::exists(data / "state")) return out;
  for (const auto& entry : fs::recursive_directory_iterator(data / "state"))
    if (entry.is_regular_file()) out[entry.path().string()] = hm_test::read_file(entry.path());
  return out;
}

// The rows pin the order of the sources: the turn's thread_id, then threadId, then the top
// thread_id, and the turn's session_id last. Values are trimmed and blank ones count as absent. In
// "turn session_id" the thread_id is two spaces and there are no top ids, so s1 is the answer;
// with threadId t2 present, t2 wins over the same s1.
TEST(CodexMetadata, TheTurnMetadataFirstThenTheTopLevelIds) {
  struct Case {
    std::string name;
    std::optional<Json> meta;
    std::optional<std::string> id;
  } cases[] = {
      {"no metadata", std::nullopt, std::nullopt},
      {"turn object", Json{{"x-codex-turn-metadata", {{"thread_id", " t1 "}}}, {"threadId", "t2"}}, "t1"},
      {"turn as text", Json{{"x-codex-turn-metadata", R"({"thread_id":"t1"})"}}, "t1"},
      {"invalid text ignored", Json{{"x-codex-turn-metadata", "{nope"}, {"thread_id", "t3"}}, "t3"},
      {"threadId before thread_id", Json{{"thread_id", "t3"}, {"threadId", "t2"}}, "t2"},
      {"top thread_id alone", Json{{"thread_id", "t3"}}, "t3"},
      {"turn session_id after the top ids", Json{{"x-codex-turn-metadata", {{"session_id", "s1"}}}, {"threadId", "t2"}},
       "t2"},
      {"turn session_id", Json{{"x-codex-turn-metadata", {{"session_id", "s1"}, {"thread_id", "  "}}}}, "s1"},
      {"other types absent", Json{{"x-codex-turn-metadata", 5}, {"threadId", 7}, {"thread_id", nullptr}}, std::nullopt},
      {"text of a non-object", Json{{"x-codex-turn-metadata", "[1]"}}, std::nullopt},
      {"metadata not an object", Json::array({1}), std::nullopt},
  };
  // The row's name is printed on a mismatch, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(codex_session_id_from_mcp_metadata(c.meta), c.id) << c.name;
}

using McpSessionIdentity = hm_test::McpProjectTest;

// A chat with a live agent answers its session; an unknown chat answers an
// error and writes nothing into the state logs; an explicit id is recorded
// against its launch.
TEST_F(McpSessionIdentity, ARoutesLiveSessionOrAnExplicitIdIsAnsweredAndRecorded) {
  const auto thread_id = run(hm_test::open_live_thread(manager(), project_));
  // The expected answer is read from the running thread itself, because the agent hands out the
  // session id. It is optional, so the ASSERT below must pass before it is dereferenced.
  const auto session = run(manager()->runtime_for_thread(thread_id)).value()->state().session_id;
  ASSERT_TRUE(session);
  const auto route = common::workspace::manager::web_route_for_thread(thread_id);
  // Taken once the thread is live, so that only the four calls can account for a difference
  // afterwards.
  const auto before = state_files(data());

  // Answers are read back by position, so the order of these calls matters. The third one uses
  // other spellings on purpose: blanks around the id, `launchId`, a mixed-case agent alias, the
  // profile `OFF` and a trailing slash on the folder.
  const auto answers = sdk_calls({
      call({{"channel_kind", "web"},
            {"chat_id", route.chat_id},
            {"launch_id", "L-route"},
            {"agent_kind", "claude"},
            {"cwd", project_.string()}}),
      call({{"channel_kind", "telegram"}, {"chat_id", "nobody"}, {"launch_id", "L-none"}}),
      call({{"session_id", " s-explicit "},
            {"launchId", "L-arg"},
            {"agent_kind", "Claude-Code"},
            {"profile_id", "OFF"},
            {"cwd", project_.string() + "/"}}),
      call({{"session_id", " s-unrecorded "}}),
  });

  EXPECT_EQ(tool_text(answers[0]), *session);
  EXPECT_FALSE(answers[0].value("isError", false));
  EXPECT_EQ(answers[1]["isError"], true);
  EXPECT_EQ(tool_text(answers[1]), kNoRouteSession);
  EXPECT_EQ(tool_text(answers[2]), "s-explicit");
  EXPECT_EQ(tool_text(answers[3]), "s-unrecorded");
  EXPECT_EQ(state_files(data()), before) << "looking a chat up creates no thread, workspace or attachment";

  const auto store = read_observed_store();
  // Four calls leave two records: L-none found no session to record, and s-unrecorded came without
  // a launch id. The ASSERT guards the two index reads below.
  ASSERT_EQ(store.sessions.size(), 2u);
  const auto& by_route = store.sessions[0];
  EXPECT_EQ(by_route.launch_id, "L-route");
  EXPECT_EQ(by_route.session_id, *session);
  EXPECT_EQ(by_route.agent_id, "claude");
  EXPECT_EQ(by_route.source, "route");
  EXPECT_EQ(by_route.workspace, fs::canonical(project_).string());
  const auto& by_argument = store.sessions[1];
  EXPECT_EQ(by_argument.launch_id, "L-arg");
  EXPECT_EQ(by_argument.session_id, "s-explicit");
  // `Claude-Code` is stored under the agent's id, just as `OFF` is stored as `direct`, so records
  // of one agent match however the caller spelled it.
  EXPECT_EQ(by_argument.agent_id, "claude");
  EXPECT_EQ(by_argument.profile_id, "direct");
  EXPECT_EQ(by_argument.source, "argument");
  // The call gave this folder with a slash at its end; the record holds the canonical path, the
  // same as for the first launch.
  EXPECT_EQ(by_argument.workspace, fs::canonical(project_).string());
}

// The agents' stores are the manager's in-memory fixture store here.
TEST_F(McpSessionIdentity, CodexMetadataOrTheAgentsLatestSessionElseTheErrors) {
  // Both sessions belong to the same agent and folder and differ in id and in the number 2 or 1,
  // which decides the latest. The latest is added first, so an answer that merely took the last
  // one added would be s-older and fail.
  auto store = std::make_shared<common::workspace::manager::FixtureSessionStore>();
  store->add("claude", fs::canonical(project_), {"s-latest", std::nullopt, std::nullopt, 2, false});
  store->add("claude", fs::canonical(project_), {"s-older", std::nullopt, std::nullopt, 1, false});
  manager()->set_native_session_store(store);
  // Begins with the closing quote because the agent kind is put in front of it: `'claude` plus
  // this text makes the whole message.
  const std::string unresolved =
      "'. Pass session_id explicitly or provide channel_kind/chat_id for a Hollowmere-managed session.";
  const std::string missing = "Missing required arguments: provide session_id, channel_kind/chat_id, or agent_kind";

  // The second call's blank session_id counts as not given, and with no cwd the stored claude
  // sessions do not help, so it ends in the error. The third names its agent by `agent_type`. The
  // fifth has both a route and metadata, to show which one decides.
  const auto answers = sdk_calls({
      call({{"agent_kind", "claude"}, {"cwd", project_.string()}, {"launch_target", "x"}, {"launch_id", "L-auto"}}),
      call({{"agent_kind", "claude"}, {"session_id", "   "}}),
      call({{"agent_type", "codex"}, {"launch_id", "L-codex"}},
           Json{{"x-codex-turn-metadata", R"({"thread_id":"codex-thread"})"}}),
      call({{"agent_kind", "codex"}}),
      call({{"agent_kind", "codex"}, {"channel_kind", "web"}, {"chat_id", "none"}}, Json{{"threadId", "codex-thread"}}),
      call({{"agent_kind", "gemini"}, {"cwd", project_.string()}}),
      // Relative to the service's own directory.
      call({{"agent_kind", "claude"}, {"cwd", fs::relative(project_).string()}}),
      call({{"channel_kind", "web"}}),
      call(Json::object()),
  });

  EXPECT_EQ(tool_text(answers[0]), "s-latest");
  EXPECT_EQ(tool_text(answers[1]), "Could not resolve session ID for agent_kind 'claude" + unresolved);
  EXPECT_EQ(answers[1]["isError"], true);
  EXPECT_EQ(tool_text(answers[2]), "codex-thread");
  EXPECT_EQ(tool_text(answers[3]),
            "Codex did not provide a session ID in MCP metadata. Retry from Codex, or pass session_id explicitly.");
  EXPECT_EQ(answers[3]["isError"], true);
  EXPECT_EQ(tool_text(answers[4]), kNoRouteSession) << "the route decides even when the metadata holds an id";
  EXPECT_EQ(tool_text(answers[5]), "Could not resolve session ID for agent_kind 'gemini" + unresolved);
  EXPECT_EQ(tool_text(answers[6]), "s-latest");
  // A channel_kind without a chat_id is no route, so it is refused like empty arguments. Both come
  // back as protocol errors with a code, not as tool results marked isError.
  for (std::size_t i : {7u, 8u}) {
    EXPECT_EQ(answers[i]["code"], -32602) << answers[i].dump();
    EXPECT_NE(answers[i].value("error", "").find(missing), std::string::npos) << answers[i].dump();
  }

  // Only the first and third calls carried a launch id, so only they are recorded; `source` tells
  // which way each id was found.
  const auto observed = read_observed_store();
  ASSERT_EQ(observed.sessions.size(), 2u);
  EXPECT_EQ(observed.sessions[0].launch_id, "L-auto");
  EXPECT_EQ(observed.sessions[0].agent_id, "claude");
  EXPECT_EQ(observed.sessions[0].session_id, "s-latest");
  EXPECT_EQ(observed.sessions[0].source, "auto-discovery");
  EXPECT_EQ(observed.sessions[1].launch_id, "L-codex");
  EXPECT_EQ(observed.sessions[1].agent_id, "codex");
  EXPECT_EQ(observed.sessions[1].source, "codex-mcp-metadata");
}

}  // namespace
