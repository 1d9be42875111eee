// "tools/call" and the workspace, handover and file tools against the real
// service: settings in the temporary data directory, live threads whose host
// is the scripted agent, the official MCP client where it judges the answer.

#include "common/config/store.hpp"
#include "common/json.hpp"
#include "common/workspace/manager/sessions.hpp"
#include "link_fixture.hpp"
#include "support/scripted_threads.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
using common::Json;
using hm_test::tool_text;

// Adds two helpers to the link fixture. They show the two places a tool call leaves traces: the
// settings file on disk and the error member of a JSON-RPC answer. McpSendFile below builds on the
// same class.
class McpTools : public hm_test::McpLinkTest {
 protected:
  // Returns the raw text and not parsed JSON, so two snapshots can be compared byte for byte. A
  // file that cannot be opened gives an empty string.
  std::string settings_text() const {
    std::ifstream in(data() / "settings.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Null params leave the member out of the request altogether, which is how the "no params" case
  // is made. Json::object() is not null and is sent as an empty object.
  Json error_of(const Json& params) {
    Json request = {{"jsonrpc", "2.0"}, {"id", "t"}, {"method", "tools/call"}};
    if (!params.is_null()) request["params"] = params;
    return rpc(request)["error"];
  }
};

TEST_F(McpTools, CallsThatNameNoToolOrLackArgumentsAreProtocolErrors) {
  start_mcp();
  struct Case {
    const char* what;
    Json params;
    std::string message;
  };
  // The rows pin the order of the checks: params, arguments, tool name, then the tool's own
  // fields. {"name":"nope"} without arguments therefore gets "Missing arguments" and not "Unknown
  // tool: nope". A name that is a number is reported as an empty one. An array or null counts as
  // arguments being present, so the call reaches the tool, which then misses thread_id. Values of
  // the wrong type (cwd 1) and blank thread ids count as missing too.
  const std::vector<Case> cases = {
      {"no params", nullptr, "Missing params"},
      {"no arguments", Json::object(), "Missing arguments"},
      {"no arguments for an unknown tool", {{"name", "nope"}}, "Missing arguments"},
      {"a name that is a number", {{"name", 5}, {"arguments", Json::object()}}, "Unknown tool: "},
      {"a name in other case",
       {{"name", "HM_MCP_SEND_FILE"}, {"arguments", Json::object()}},
       "Unknown tool: HM_MCP_SEND_FILE"},
      {"arguments as an array",
       {{"name", "hm_mcp_send_file"}, {"arguments", Json::array()}},
       "Missing required argument: thread_id"},
      {"arguments null",
       {{"name", "hm_mcp_send_file"}, {"arguments", nullptr}},
       "Missing required argument: thread_id"},
      {"a blank thread id",
       {{"name", "hm_mcp_send_file"}, {"arguments", {{"thread_id", "   "}, {"file", "x"}}}},
       "Missing required argument: thread_id"},
      {"no file",
       {{"name", "hm_mcp_send_file"}, {"arguments", {{"thread_id", "t"}}}},
       "Missing required argument: file"},
      {"register without cwd",
       {{"name", "hm_mcp_register_workspace"}, {"arguments", {{"cwd", 1}}}},
       "Missing required argument: cwd"},
      {"handover without cwd",
       {{"name", "hm_mcp_prepare_handover"}, {"arguments", {{"agent_kind", "claude"}}}},
       "Missing required argument: cwd"},
      {"handover without agent kind",
       {{"name", "hm_mcp_prepare_handover"}, {"arguments", {{"cwd", "/"}}}},
       "Missing required argument: agent_kind"},
  };
  for (const auto& c : cases) {
    const Json error = error_of(c.params);
    // -32602 is JSON-RPC's "Invalid params". A tool that refuses its input answers with a normal
    // result marked isError instead, which is what the later tests read.
    EXPECT_EQ(error["code"], -32602) << c.what;
    EXPECT_EQ(error["message"], c.message) << c.what;
  }
}

TEST_F(McpTools, RegisterWorkspaceWritesTheSettingsOnce) {
  start_mcp();
  const fs::path project = home() / "project";
  fs::create_directories(project);
  hm_test::write_file(home() / "a-file", "x");
  struct Case {
    const char* what;
    std::string cwd;
    bool error;
    std::string text;
  };
  // The rows run in order and build on each other: the third registers the project, the last two
  // must find it there. Blanks in cwd are echoed as a directory that does not exist, whereas a
  // blank thread_id counts as a missing argument.
  const std::vector<Case> cases = {
      {"blanks", "   ", true, "Directory does not exist:    "},
      {"a file", (home() / "a-file").string(), true, "Directory does not exist: " + (home() / "a-file").string()},
      {"a new directory", project.string(), false, "Workspace " + project.string() + " registered successfully."},
      {"the same again", project.string(), false, "Workspace " + project.string() + " is already registered."},
      {"the same with a trailing separator", project.string() + "/", false,
       "Workspace " + project.string() + "/ is already registered."},
  };
  std::string before_repeat;
  for (const auto& c : cases) {
    // Taken after the first registration and before the second. The row's label is the key here,
    // so a renamed row would leave before_repeat empty and fail the comparison below.
    if (std::string_view(c.what) == "the same again") before_repeat = settings_text();
    const Json result = call_tool("hm_mcp_register_workspace", {{"cwd", c.cwd}});
    EXPECT_EQ(tool_text(result), c.text) << c.what;
    // Success may leave isError out, hence the default of false.
    EXPECT_EQ(result.value("isError", false), c.error) << c.what;
  }
  EXPECT_EQ(settings_text(), before_repeat) << "a repeated registration leaves the settings as they were";
  const Json settings = Json::parse(settings_text());
  // One entry, without the trailing separator: the form "project/" matched the stored path and was
  // not added as a second workspace, and the two refused paths left nothing behind.
  EXPECT_EQ(settings["workspaces"], Json::array({project.string()}));
}

// Walks through the refusals in the order the tool makes them, each call passing the checks before
// it, and ends with a handover that succeeds.
TEST_F(McpTools, HandoverChecksTheWorkspaceTheProfileAndTheSession) {
  start_mcp();
  const fs::path unregistered = home() / "elsewhere";
  // This directory is not registered by the test, yet the calls below get past the workspace check
  // with it. The directory under home() does not.
  const fs::path builtin = data() / "workspaces" / "demo";
  fs::create_directories(unregistered);
  fs::create_directories(builtin);
  const auto handover = [&](Json arguments) { return call_tool("hm_mcp_prepare_handover", arguments); };

  EXPECT_EQ(tool_text(handover({{"cwd", unregistered.string()}, {"agent_kind", "claude"}, {"session_id", "s"}})),
            "Workspace " + unregistered.string() +
                " is not registered in Hollowmere.\nUse the `hm_mcp_register_workspace` tool to add it first, then "
                "retry.");
  EXPECT_EQ(tool_text(handover({{"cwd", builtin.string()}, {"agent_kind", "claude"}, {"profile_id", "nope"}})),
            "Profile 'nope' was not found.");
  // Agent and profile are both unknown here. The answer names the agent, so that check comes
  // before the profile's.
  EXPECT_EQ(tool_text(handover({{"cwd", builtin.string()}, {"agent_kind", "nobody"}, {"profile_id", "nope"}})),
            "Unknown agent 'nobody'");

  struct Hint {
    const char* kind;
    const char* hint;
  };
  // An empty session_id counts as not given, so the tool looks for a session and finds none. The
  // hint is chosen by the exact spelling of the kind: "Codex" gets the general text, "codex" its
  // own.
  for (const auto& h : {Hint{"codex", "In Codex CLI, run `codex resume` to see recent sessions."},
                        Hint{"claude", "In Claude Code, you can find it by running /status."},
                        Hint{"gemini", "In Gemini CLI, run /resume to browse recent sessions."},
                        Hint{"Codex", "Check your agent's session history."}}) {
    const Json result = handover({{"cwd", builtin.string()}, {"agent_kind", h.kind}, {"session_id", ""}});
    EXPECT_EQ(result["isError"], true) << h.kind;
    EXPECT_EQ(tool_text(result),
              std::string("Could not auto-discover session ID. Please provide your session_id explicitly.\n") + h.hint)
        << h.kind;
  }

  // A direct profile in any case skips the profile checks; the code carries
  // the session on for one pickup.
  const Json result = handover(
      {{"cwd", builtin.string()}, {"agent_kind", "claude"}, {"session_id", "s-1"}, {"profile_id", " Direct "}});
  // The text needs a variable of its own, because the smatch keeps iterators into it and code[1]
  // is read further down.
  const std::string text = tool_text(result);
  std::smatch code;
  // The line breaks in the pattern require the command to stand on a line of its own. The
  // assertion stops the test here, as there would be no code to consume.
  ASSERT_TRUE(std::regex_search(text, code, std::regex("\n/pickup ([A-Z2-9]{4})\n"))) << text;
  EXPECT_TRUE(
      text.starts_with("Handover prepared.\n\nTell the user to send this command in any IM chat connected to "
                       "Hollowmere:\n/pickup "))
      << text;
  auto payload = run(running_->state()->handover->consume(code[1]));
  ASSERT_TRUE(payload);
  // The payload holds normalised values, not the arguments as sent: the canonical path for cwd,
  // and " Direct " trimmed and lowered to "direct".
  EXPECT_EQ(*payload,
            (common::workspace::handover::HandoverPayload{"claude", "s-1", fs::canonical(builtin).string(), "direct"}));
}

TEST_F(McpTools, HandoverFindsTheAgentsLatestSession) {
  start_mcp();
  const fs::path builtin = data() / "workspaces" / "demo";
  fs::create_directories(builtin);
  auto store = std::make_shared<common::workspace::manager::FixtureSessionStore>();
  // The later session is added first, so a lookup that simply took the last one added would return
  // native-1 and fail. Both are filed under the canonical path, the form in which a handover
  // payload carries cwd.
  store->add("codex", fs::canonical(builtin), {"native-2", std::nullopt, std::nullopt, 2, false});
  store->add("codex", fs::canonical(builtin), {"native-1", std::nullopt, std::nullopt, 1, true});
  // Has to happen before the call, since the tool looks for the session while it answers.
  manager()->set_native_session_store(store);
  const Json result = call_tool("hm_mcp_prepare_handover", {{"cwd", builtin.string()}, {"agent_kind", "codex"}});
  const std::string text = tool_text(result);
  std::smatch code;
  ASSERT_TRUE(std::regex_search(text, code, std::regex("/pickup ([A-Z2-9]{4})"))) << text;
  auto payload = run(running_->state()->handover->consume(code[1]));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->session_id, "native-2");
}

// Gives each test a live thread with a workspace holding one file that may be sent and one link
// that leads out. No turn is active when a test begins; a test that needs one installs it itself.
class McpSendFile : public McpTools {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can use runtime_
    // without checking it.
    if (auto missing = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *missing;
    start_with_steps("chunk:ready");
    workspace_ = home() / "project";
    runtime_ = new_thread(workspace_);
    prompt(runtime_);
    thread_id_ = runtime_->thread_snapshot().id.text();
    fs::create_directories(workspace_ / "sub");
    hm_test::write_file(workspace_ / "sub" / "report.txt", "report body");
    hm_test::write_file(home() / "secret.txt", "secret");
    // The link's name lies inside the workspace and its target outside, so a check on the name
    // alone would let it through.
    fs::create_symlink(home() / "secret.txt", workspace_ / "out");
  }
  Json send(const std::string& file) {
    return call_tool("hm_mcp_send_file", {{"thread_id", thread_id_}, {"file", file}});
  }
  // A root that does not exist gives an empty list; the directory iterator would throw on it. The
  // walk is recursive, so copies in subdirectories are found as well.
  static std::vector<fs::path> uploads(const fs::path& root) {
    std::vector<fs::path> out;
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file()) out.push_back(entry.path());
    return out;
  }

  fs::path workspace_;
  std::shared_ptr<common::workspace::threads::runtime::ThreadRuntime> runtime_;
  std::string thread_id_;
};

TEST_F(McpSendFile, OfficialClientIsRefusedOutsideATurnAndOutsideTheWorkspace) {
  if (auto missing = sdk_missing()) GTEST_SKIP() << *missing;
  // The same call is made twice and only the turn differs. "../x" lies outside the workspace, but
  // the first answer is about the turn, which shows that the turn is checked before the path.
  const std::string call = "--call=hm_mcp_send_file:" + Json{{"thread_id", thread_id_}, {"file", "../x"}}.dump();
  Json seen = sdk_client({"--url=" + mcp_url(true), call});
  ASSERT_EQ(seen["calls"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["calls"][0]["isError"], true);
  EXPECT_EQ(seen["calls"][0]["content"][0]["text"],
            "hm_mcp_send_file can only be called during an active Hollowmere turn.");

  auto turn = runtime_->active_turn().install({common::routing::RouteKey::make("testchat", "chat-1"), std::nullopt});
  seen = sdk_client({"--url=" + mcp_url(true), call});
  ASSERT_EQ(seen["calls"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["calls"][0]["isError"], true);
  EXPECT_EQ(seen["calls"][0]["content"][0]["text"], "File must be inside the active workspace.");
}

TEST_F(McpSendFile, OnlyARegularFileInsideTheWorkspaceIsSent) {
  auto turn = runtime_->active_turn().install({common::routing::RouteKey::make("testchat", "chat-1"), std::nullopt});
  // The tool's messages name the resolved path, so the expected texts must start from the
  // canonical root, even where the temporary directory is reached through a link.
  const fs::path root = fs::canonical(workspace_);
  struct Case {
    std::string file;
    std::string text;
  };
  // The link "out" gets the same answer as a plain path outside. "sub" and "missing.txt" lie
  // inside and are told apart by what is found there: a directory or nothing.
  const std::vector<Case> refused = {
      {"../secret.txt", "File must be inside the active workspace."},
      {"out", "File must be inside the active workspace."},
      {(home() / "secret.txt").string(), "File must be inside the active workspace."},
      {"sub", "Path is not a file: " + (root / "sub").string()},
      {"missing.txt", "File not found: " + (root / "missing.txt").string()},
  };
  for (const auto& c : refused) {
    const Json result = send(c.file);
    EXPECT_EQ(result["isError"], true) << c.file;
    EXPECT_EQ(tool_text(result), c.text) << c.file;
  }
  const fs::path cache = data() / ".cache" / "web-uploads";
  // Checked before the successful call below, which does leave a copy here.
  EXPECT_TRUE(uploads(cache).empty()) << "a refused file leaves no copy";

  const Json result = send("sub/report.txt");
  EXPECT_FALSE(result.contains("isError")) << result.dump();
  EXPECT_EQ(tool_text(result), "Queued `report.txt` for delivery to the current Hollowmere conversation.");
  auto copies = uploads(cache);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].filename(), "report.txt");
  struct stat st {};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(copies[0]);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "report body");
}

TEST_F(McpSendFile, AnUnknownThreadIsReportedWithItsCause) {
  // No turn is installed, yet the answer is about the thread: it has to be loaded before its turn
  // can be checked. Only the start of the text is compared, as the cause follows it.
  const Json result = call_tool("hm_mcp_send_file", {{"thread_id", "no-such-thread"}, {"file", "x"}});
  EXPECT_EQ(result["isError"], true);
  EXPECT_TRUE(tool_text(result).starts_with("Failed to load thread runtime no-such-thread: ")) << tool_text(result);
}

}  // namespace
