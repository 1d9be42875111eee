// Workspace-thread initialisation against the real service: existing
// threads, agents' own sessions from the fixture store, and new drafts that
// the thread log does not see yet.

#include "server/launch/thread_init.hpp"

#include "../chat/chat_client.hpp"
#include "session_fixture.hpp"
#include "support/scripted_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

namespace server::launch::test {
namespace {

// Posts to the init endpoint over HTTP and checks the answered JSON, the plain-text refusals and
// what reaches the thread log on disk. A body goes out through init(); initialised() adds the
// expectation of a 200 and parses the reply. Tests take thread_log() before and after a step to
// tell a draft from a stored thread, and look behind the web route through threads(). agents_ is
// filled by start_options() only where the scripted agent can run, so tests that need a live host
// skip when it is empty.
class ThreadInit : public SessionService {
 protected:
  // Hosts are the scripted agent, which starts only when a thread is prompted.
  server::StartOptions start_options() override {
    server::StartOptions options;
    // Without the scripted agent the service gets default options, so the tests that never prompt
    // still run, and agents_ stays empty as the sign to skip for the others.
    if (hm_test::ScriptedAgents::missing()) return options;
    agents_.emplace(supervisor_, home());
    options.thread_agent_starter = agents_->starter();
    return options;
  }
  hm_test::HttpReply init(const std::string& body) { return post("/hm/api/workspace-threads/init", body); }
  // A refusal's body is plain text, which Json::parse would throw on. Any status but 200 is
  // therefore recorded as a failure together with the body sent, and an empty object is returned.
  Json initialised(const std::string& body) {
    auto reply = init(body);
    EXPECT_EQ(reply.status, 200) << body << ": " << reply.body;
    return reply.status == 200 ? Json::parse(reply.body) : Json::object();
  }
  // A log that does not exist yet reads as empty text, so a comparison of before and after also
  // holds for a service that has stored no thread. The error_code keeps the existence check from
  // throwing.
  std::string thread_log() const {
    std::error_code ec;
    const auto& path = threads()->thread_store().path();
    return fs::exists(path, ec) ? hm_test::read_file(path) : std::string();
  }
  std::optional<hm_test::ScriptedAgents> agents_;
};

TEST_F(ThreadInit, ANewThreadIsADraftUntilItsFirstMessage) {
  const std::string before = thread_log();
  const Json answer = initialised(R"({"agent_id":"codex"})");
  const std::string id = answer["thread_id"];
  // The id is wt_ and 32 lowercase hex digits. The chat id puts ws_ before the whole of it, so it
  // begins ws_wt_.
  EXPECT_TRUE(std::regex_match(id, std::regex("wt_[0-9a-f]{32}"))) << id;
  // A profile nobody chose and a session that has not begun are answered as null members, not left
  // out. The body names no workspace, so the default one is used.
  EXPECT_EQ(answer.dump(), Json({{"thread_id", id},
                                 {"chat_id", "ws_" + id},
                                 {"agent_id", "codex"},
                                 {"profile_id", nullptr},
                                 {"session_id", nullptr},
                                 {"workspace", default_.string()}})
                               .dump());
  // The log must be the same to the byte: init alone stores nothing.
  EXPECT_EQ(thread_log(), before);
  // The draft waits under its web route for the chat socket to take it.
  const auto route = manager::web_route_for_thread(manager::WorkspaceThreadId::from(id));
  auto draft = run(threads()->take_pending_thread(route));
  ASSERT_TRUE(draft.has_value());
  // The missing profile is nullopt in the binding, the counterpart of the null profile_id in the
  // answer.
  EXPECT_EQ(draft->host_binding, (manager::HostBinding{"codex", std::nullopt}));

  EXPECT_NE(initialised(R"({"agent_id":"codex"})")["thread_id"], id) << "two inits, two drafts";
}

TEST_F(ThreadInit, AgentsProfilesAndWorkspacesOfNewThreads) {
  fs::create_directories(home() / "rel");
  Json settings = Json::parse(hm_test::read_file(common::config::settings_path()));
  // The settings are read and parsed first so that only the launcher member is replaced. It gives
  // claude the default profile ds and leaves codex without one.
  settings["launcher"] = {{"agents", {{"claude", {{"profile_id", "ds"}}}}}};
  hm_test::write_file(common::config::settings_path(), settings.dump());
  struct Case {
    const char* body;
    const char* agent;
    Json profile;
  };
  // Agent ids are trimmed, matched without regard to case and known by alias: " Claude-Code "
  // becomes claude. A blank thread_id or profile_id counts as absent, so claude falls back to its
  // configured ds. The word None is a choice of its own, answered as direct, while codex with no
  // profile at all gives null. An array body gives the members by position, with the agent second.
  const Case cases[] = {
      {R"({"agent_id":" Claude-Code ","thread_id":"   "})", "claude", "ds"},
      {R"({"agent_id":"claude","profile_id":"  "})", "claude", "ds"},
      {R"({"agent_id":"codex","profile_id":"None"})", "codex", "direct"},
      {R"({"agent_id":"codex","profile_id":" ds "})", "codex", "ds"},
      {R"([null,"codex",null,null,null])", "codex", nullptr},
  };
  for (const auto& c : cases) {
    const Json answer = initialised(c.body);
    EXPECT_EQ(answer["agent_id"], c.agent) << c.body;
    EXPECT_EQ(answer["profile_id"], c.profile) << c.body;
    EXPECT_EQ(answer["workspace"], default_.string()) << c.body;
  }
  // A relative workspace path is resolved against the working directory, so that is moved to
  // home() first. The expected path starts from the canonical home because the working directory
  // may be reported with symbolic links resolved.
  InDirectory in(home());
  EXPECT_EQ(initialised(R"({"agent_id":"codex","workspace_path":"rel"})")["workspace"],
            (fs::canonical(home()) / "rel").string());
}

TEST_F(ThreadInit, RefusalsAreBadRequests) {
  // Both ids begin with abcdefgh, so that short form fits two sessions and must be refused, not
  // settled by picking one of them.
  session("codex", default_, "abcdefgh-one", 2);
  session("codex", default_, "abcdefgh-two", 1);
  struct Case {
    const char* body;
    std::string message;
  };
  // Messages quote the trimmed input: " nobody " is reported as 'nobody', and a missing agent as
  // ''. A thread id that is not found is refused even though the agent and session beside it would
  // do, so there is no falling back to them.
  const Case cases[] = {
      {"{}", "Unknown agent ''"},
      {R"({"agent_id":" nobody "})", "Unknown agent 'nobody'"},
      {R"({"thread_id":" wt_missing ","agent_id":"codex","session_id":"abcdefgh-one"})", "thread wt_missing not found"},
      {R"({"agent_id":"codex","session_id":"abcdefgh"})", "session 'abcdefgh' is ambiguous; use the full session id"},
      {R"({"agent_id":"codex","session_id":"zzz"})",
       "session 'zzz' was not found for agent 'codex' in workspace " + default_.string()},
  };
  for (const auto& c : cases) {
    auto reply = init(c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.message) << c.body;
  }
  // A repeated member fails while the body is being read, hence 422 and not the 400 of a request
  // that was understood and refused.
  EXPECT_EQ(init(R"({"agent_id":"codex","agent_id":"claude"})").status, 422);
}

TEST_F(ThreadInit, AnAgentSessionIsContinuedInTheThreadThatHoldsIt) {
  // The profile is stored with the session. The init below names none, so the ds in its answer can
  // only come from there.
  session("codex", default_, "abcdefgh-one", 2, std::string("ds"));
  const Json taken = initialised(R"({"agent_id":"codex","session_id":"abcdefgh-one"})");
  const std::string id = taken["thread_id"];
  EXPECT_EQ(taken["chat_id"], "ws_" + id);
  EXPECT_EQ(taken["agent_id"], "codex");
  EXPECT_EQ(taken["profile_id"], "ds");
  EXPECT_EQ(taken["workspace"], default_.string());
  const auto route = manager::web_route_for_thread(manager::WorkspaceThreadId::from(id));
  // The outer value() unwraps the result of the call; the inner optional says whether the route
  // has an attachment.
  EXPECT_TRUE(run(threads()->current_attachment(route)).value().has_value());

  // By its short form now: the same thread.
  EXPECT_EQ(initialised(R"({"agent_id":"codex","session_id":"abcdefgh"})")["thread_id"], id);
  // For a thread that exists the agent in the body is not consulted: nobody would be refused on
  // its own, yet the answer equals the first one. The spaces round the id are trimmed.
  const Json again = initialised(Json{{"thread_id", " " + id + " "}, {"agent_id", "nobody"}}.dump());
  EXPECT_EQ(again, taken);
}

TEST_F(ThreadInit, AnExistingThreadAnswersItsRuntimesSession) {
  if (!agents_) GTEST_SKIP() << *hm_test::ScriptedAgents::missing();
  const auto id = run(hm_test::open_live_thread(threads(), home() / "project"));
  auto runtime = run(threads()->runtime_for_thread(id)).value();
  // The expected session is read from the runtime itself, since the host chose it when the thread
  // was opened.
  const auto held = runtime->state().session_id;
  ASSERT_TRUE(held.has_value());
  const Json answer = initialised(Json{{"thread_id", id.text()}}.dump());
  // The body held only the thread id, so agent and workspace come from the thread, and session_id
  // is filled where a draft has null.
  EXPECT_EQ(answer.dump(), Json({{"thread_id", id.text()},
                                 {"chat_id", "ws_" + id.text()},
                                 {"agent_id", "claude"},
                                 {"profile_id", nullptr},
                                 {"session_id", *held},
                                 {"workspace", (fs::canonical(home()) / "project").string()}})
                               .dump());
}

TEST_F(ThreadInit, TheChatSocketTakesTheDraftAndItsFirstMessageCreatesTheThreadAndReachesItsAgent) {
  if (!agents_) GTEST_SKIP() << *hm_test::ScriptedAgents::missing();
  const std::string before = thread_log();
  const Json answer = initialised(R"({"agent_id":"codex"})");
  const std::string id = answer["thread_id"];
  hm_test::WsPeer peer(
      port_, "/hm/ws/chat?chat_id=" + answer["chat_id"].get<std::string>() + "&token=" + daemon_->token().value());
  // Waiting for the config frame makes sure the join has been handled before the log is compared.
  ASSERT_EQ(hm_test::chat_frame(peer)["kind"], "config");
  EXPECT_EQ(thread_log(), before) << "joining the chat is not a message";

  peer.send("hello");
  // Reading on until the turn is no longer active means the log and the agent's record are
  // complete when they are checked. The kind is tested first because only a turn_status frame is
  // counted on to have active.
  const auto frames = hm_test::chat_frames_until(
      peer, [](const Json& f) { return f.value("kind", "") == "turn_status" && !f["active"].get<bool>(); });
  const auto info =
      std::find_if(frames.begin(), frames.end(), [](const Json& f) { return f.value("kind", "") == "session_info"; });
  ASSERT_NE(info, frames.end());
  EXPECT_EQ((*info)["info"]["threadId"], id);
  EXPECT_EQ((*info)["info"]["agent"]["id"], "codex");
  EXPECT_NE(thread_log().find(id), std::string::npos);
  std::vector<std::string> prompts;
  // The record holds other traffic too, so only received session/prompt calls are kept. Exactly
  // one hello shows that the message that created the thread was neither lost nor sent twice.
  for (const auto& line : agents_->record(0))
    if (line.contains("received") && line["received"].value("method", "") == "session/prompt")
      prompts.push_back(line["received"]["params"]["prompt"][0].value("text", ""));
  EXPECT_EQ(prompts, std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace server::launch::test
