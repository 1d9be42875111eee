// The terminal-session routes against the real service: real shells, a real
// tmux, a chosen executable started from its plan, the refusals in order.

#include "server/launch/sessions.hpp"

#include "../streams/live_service.hpp"
#include "common/agent_state.hpp"
#include "common/json.hpp"
#include "common/profiles/schema.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace server::launch {
namespace {

using common::Json;

// Drives the session routes as a client would: requests over HTTP, terminal output over the
// WebSocket, and tmux itself asked directly about its sessions.
class SessionRoutes : public hm_test::LiveService {
 protected:
  // Uses the test's HTTP client in place of the curl helper and has to bring the bearer token and
  // the JSON content type itself.
  hm_test::HttpReply post(const std::string& body) {
    return hm_test::HttpClient(port_).request(
        "POST", "/hm/api/sessions", {{"Authorization", bearer()}, {"Content-Type", "application/json"}}, body);
  }
};

TEST_F(SessionRoutes, RefusalsInTheirOrderStartNothing) {
  std::filesystem::create_directories(common::profiles::schema::profiles_dir());
  hm_test::write_file(common::profiles::schema::profiles_dir() / "ds.json", R"({
    "id": "ds", "label": "DeepSeek", "provider": "deepseek", "auth_mode": "api_key",
    "credentials": {"api_key": "sk-x"},
    "api_configs": {"anthropic": {"enabled": true, "model": "deepseek-v4-flash"}}})");
  struct Case {
    const char* body;
    int status;
    std::string message;
  };
  // Several bodies break more than one rule on purpose, and the expected message shows which check
  // comes first. With a profile and tmux_session the tmux rule answers, but once a tool is added
  // the tool rule does. A resume with tmux_session is refused before its profile without a launch
  // target is noticed. Tool names are matched exactly while the body is read, so "Claude" is a 422
  // and reaches none of these rules.
  const Case cases[] = {
      {"{}", 400, "missing tool for direct session"},
      {R"({"launch_target":"claude"})", 400, "profile_id and launch_target must be provided together"},
      {R"({"profile_id":"ds"})", 400, "profile_id and launch_target must be provided together"},
      {R"({"tool":"claude","tmux_session":"work"})", 400, "tmux sessions must use the generic tool"},
      {R"({"profile_id":"ds","launch_target":"claude","tmux_session":"w"})", 400,
       "profile sessions cannot attach tmux"},
      {R"({"profile_id":"ds","launch_target":"claude","tmux_session":"w","tool":"claude"})", 400,
       "profile sessions cannot also specify tool"},
      {R"({"resume_session_id":"s","tmux_session":"w","tool":"generic","profile_id":"ds"})", 400,
       "resume sessions cannot attach tmux"},
      {R"({"resume_session_id":"s"})", 400, "missing tool for direct resume session"},
      {R"({"resume_session_id":"s","tool":"generic"})", 400, "resume sessions require a coding-agent tool"},
      {R"({"resume_session_id":"s","launch_target":"claude"})", 400,
       "profile_id and launch_target must be provided together"},
      {R"({"resume_session_id":"s","profile_id":"ds","launch_target":"claude","tool":"claude"})", 400,
       "profile resume sessions cannot also specify tool"},
      {R"({"tool":"kiro","resume_session_id":"s"})", 400, "resume launch is not supported for agent 'kiro'"},
      {R"({"profile_id":"nope","launch_target":"claude"})", 404, "profile 'nope' not found"},
      {R"({"profile_id":"ds","launch_target":"claude-desktop"})", 400,
       "agent 'claude-desktop' cannot be launched in a PTY"},
      // The shell would end at once in a folder it cannot enter.
      {R"({"tool":"generic","project_path":"/nonexistent/dir"})", 400,
       "project_path is not a directory: /nonexistent/dir"},
      {R"({"tool":"Claude"})", 422,
       "Failed to deserialize the JSON body into the target type: tool: unknown variant `Claude`, expected one of "
       "`generic`, `claude`, `codex`, `pi`, `gemini`, `opencode`, `cursor`, `kiro`, `qwen-code` at line 1 column 16"},
      {R"(["generic"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
       "CreateSessionBody with 9 elements at line 1 column 10"},
  };
  for (const auto& c : cases) {
    const auto reply = post(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.message) << c.body;
  }
  // Asked once after the whole table: had one of the refused requests started a session, it would
  // be listed here.
  EXPECT_EQ(curl("GET", "/hm/api/sessions").body, "[]");
}

TEST_F(SessionRoutes, AChosenExecutableRunsWithItsArgumentsIntact) {
  // The space in the folder would split the command into two words if the path reached a shell
  // unquoted.
  const auto tools = home() / "My Tools";
  std::filesystem::create_directories(tools);
  const auto script = tools / "codex";
  // Prints each argument in angle brackets on a line of its own, so a split or joined argument is
  // visible. The sleep keeps the process alive, and with it the session, while the test reads.
  hm_test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\nexec sleep 600\n");
  ::chmod(script.c_str(), 0755);
  common::agent_state::write_agent_executable("codex", common::agent_state::AgentExecutablePreference::manual(script));
  // One argument with an apostrophe and one with a space, the characters that careless quoting
  // would break.
  common::agent_state::write_agent_launch_args("codex", {{"it's", "two words"}, {}});

  const auto reply = post(R"({"tool":"codex"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json created = Json::parse(reply.body);
  EXPECT_EQ(created["tool"], "codex");
  EXPECT_EQ(created["profile_label"], "Codex CLI (direct)");
  EXPECT_EQ(created["launch_target"], "codex");
  EXPECT_TRUE(created["profile_id"].is_null());

  hm_test::WsPeer peer(port_, with_token("/hm/ws?session_id=" + created["session_id"].get<std::string>()));
  std::string output;
  // The terminal turns each "\n" of the script into "\r\n". The first two arguments were not saved
  // by this test: the launch plan puts them in front of the saved ones.
  const std::string expected = "<-c>\r\n<check_for_update_on_startup=false>\r\n<it's>\r\n<two words>\r\n";
  // Output arrives in pieces of no fixed size, so the expected text may be spread over several
  // messages; it is searched for in everything collected so far.
  while (output.find(expected) == std::string::npos) {
    const Json event = peer.next();
    if (event["event"] == "open") continue;
    // An event of another kind, such as a close, ends the test here with the output so far,
    // instead of waiting for text that will not come.
    ASSERT_EQ(event["event"], "message") << event.dump() << " after " << output;
    if (event["binary"] == true) output += event["data"].get<std::string>();
  }
}

TEST_F(SessionRoutes, AShellInANamedTmuxSession) {
  const auto tmux = hm_test::find_on_path("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
  // A tmux server of this test's own.
  const auto sockets = home() / "tmux";
  std::filesystem::create_directories(sockets);
  // Must be set before the shell is created, so that the service and the tmux commands below meet
  // at the same socket folder. Without it the kill-server at the end would hit the user's own tmux
  // server.
  hm_test::ScopedEnv tmux_dir("TMUX_TMPDIR", sockets.c_str());

  // The argument is a fragment of JSON added to the body of the helper, which is why it starts
  // with a comma.
  const std::string id = create_shell(R"(,"tmux_session":"work")");
  ASSERT_FALSE(id.empty());
  // Polls, because the answer to the create request can come before tmux has set up its session.
  EXPECT_TRUE(hm_test::eventually([&] {
    return hm_test::run({tmux->string(), "has-session", "-t", "work"}).exit_code == 0;
  }));
  const auto listed = curl("GET", "/hm/api/tmux/sessions");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"available":true,"sessions":["work"]})");
  const Json rows = Json::parse(curl("GET", "/hm/api/sessions").body);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["tmux_session"], "work");
  // A tmux server runs on apart from the client that started it, so it is ended here, while
  // TMUX_TMPDIR still points at this test's folder.
  hm_test::run({tmux->string(), "kill-server"});
}

TEST_F(SessionRoutes, WithoutTmuxTheListIsEmptyAndUnavailable) {
  const auto empty = home() / "no-tools";
  std::filesystem::create_directories(empty);
  // An empty folder as the whole PATH hides an installed tmux. The route must still answer 200,
  // with "available" telling this apart from a tmux that has no sessions.
  hm_test::ScopedEnv path("PATH", empty.c_str());
  const auto listed = curl("GET", "/hm/api/tmux/sessions");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"available":false,"sessions":[]})");
}

TEST(PlanCommandLine, ArgumentsAreSingleQuotedWords) {
  BuiltPlan built;
  built.plan.command = "claude";
  built.plan.args = {"--model", "it's"};
  // Inside single quotes a shell has no escape, so the apostrophe closes the quotes, stands in
  // double quotes and opens them again: it's becomes 'it'"'"'s'. The command itself stays
  // unquoted.
  EXPECT_EQ(plan_command_line(built), R"(claude '--model' 'it'"'"'s')");
  built.plan.args.clear();
  // Without arguments there is no trailing blank.
  EXPECT_EQ(plan_command_line(built), "claude");
  // A path is one word; a catalog command line stays as it is.
  built.command_is_path = true;
  built.plan.command = "/home/me/My Tools/it's";
  EXPECT_EQ(plan_command_line(built), R"('/home/me/My Tools/it'"'"'s')");
}

}  // namespace
}  // namespace server::launch
