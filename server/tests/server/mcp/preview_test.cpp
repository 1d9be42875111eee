// hm_mcp_preview: its source, texts and parent identity on their own, and the
// tool against the real service through the official MCP client, with live
// threads whose host is the scripted agent and a tunnel entry with a URL.

#include "server/mcp/preview.hpp"

#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/previews.hpp"
#include "common/tunnels.hpp"
#include "common/workspace/manager/sessions.hpp"
#include "link_fixture.hpp"
#include "support/mock_time.hpp"
#include "support/scripted_threads.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace preview = server::mcp::preview;
using common::Json;
using hm_test::tool_text;
using preview::PreviewWarnings;
using server::mcp::preview_conversation::ParentIdentity;
using server::mcp::preview_conversation::ParentSession;
using server::mcp::preview_conversation::ParentThread;
using server::mcp::preview_conversation::PreviewParentRequest;

constexpr const char* kOneSource = "Pass exactly one Preview source: port or file.";
constexpr const char* kBadPort = "Invalid Preview port: expected an integer from 1 to 65535.";
constexpr const char* kBadFile = "Invalid Preview file: expected a non-empty path.";
constexpr const char* kNoTunnel =
    "Tunnel owner: unavailable (no tunnel is running)\nPublic sharing is unavailable until a tunnel is running.";

// Folds the chosen source or the error into one string, so a table can hold both outcomes in one
// column.
std::string source_text(const Json& arguments) {
  auto source = preview::preview_source(arguments);
  if (!source) return source.error().message();
  const auto& chosen = *source;
  if (const auto* port = std::get_if<preview::PortSource>(&chosen)) return "port " + std::to_string(port->port);
  return "file " + std::get<preview::FileSource>(chosen).file;
}

// A key counts as given even when its value is null, so a null port beside a file is two sources,
// not one. The port must be a JSON integer: 3000.0 and "3000" are refused like 0 and 65536. A file
// of two spaces is not empty and is kept as it is, which is why the expected text ends in three
// spaces.
TEST(PreviewSource, ExactlyOneOfAPortInRangeOrAFileThatIsNotEmpty) {
  struct Case {
    Json arguments;
    std::string expected;
  } cases[] = {
      {{{"port", 3000}}, "port 3000"},
      {{{"port", 65535}}, "port 65535"},
      {{{"port", 1}}, "port 1"},
      {{{"port", 0}}, kBadPort},
      {{{"port", 65536}}, kBadPort},
      {{{"port", -1}}, kBadPort},
      {{{"port", "3000"}}, kBadPort},
      {{{"port", 3000.0}}, kBadPort},
      {{{"port", nullptr}, {"file", "a.md"}}, kOneSource},
      {{{"port", 3000}, {"file", "a.md"}}, kOneSource},
      {Json::object(), kOneSource},
      {Json::array(), kOneSource},
      {{{"file", ""}}, kBadFile},
      {{{"file", 7}}, kBadFile},
      {{{"file", "  "}}, "file   "},
  };
  for (const auto& c : cases) EXPECT_EQ(source_text(c.arguments), c.expected) << c.arguments.dump();
}

// A title of spaces is kept, while an empty one or a number falls back to the last component of
// the path. A trailing slash does not hide that component: "/w/proj/" still gives "proj". The root
// has no name and the bytes ff fe are not valid UTF-8, so both end at "Preview".
TEST(PreviewTexts, TitlesWarningsAndTheTimeLeftOnAShare) {
  EXPECT_EQ(preview::derive_title({{"title", "  "}}, "/w/proj"), "  ");
  EXPECT_EQ(preview::derive_title({{"title", ""}}, "/w/proj"), "proj");
  EXPECT_EQ(preview::derive_title({{"title", 5}}, "/w/notes.md"), "notes.md");
  EXPECT_EQ(preview::derive_title(Json::object(), "/w/proj/"), "proj");
  EXPECT_EQ(preview::derive_title(Json::object(), "/"), "Preview");
  EXPECT_EQ(preview::derive_title(Json::object(), "/w/\xff\xfe"), "Preview");

  EXPECT_EQ(preview::append_preview_warnings("m", {}), "m");
  // A blank line sets the warnings off from the message; further ones follow on single lines, and
  // an absent one leaves no gap.
  EXPECT_EQ(preview::append_preview_warnings("m", PreviewWarnings{std::nullopt, "b"}), "m\n\nWarning: b");
  EXPECT_EQ(preview::append_preview_warnings("m", PreviewWarnings{"a", "b"}), "m\n\nWarning: a\nWarning: b");

  // The extra half second absorbs the time between building the share and printing it. With 125.5
  // seconds left the text still says 2:05 as long as less than half a second passes, because
  // fractions are cut off. A share already past its end shows 0:00, not a negative time.
  struct Case {
    common::Clock::duration left;
    std::string shown;
  } cases[] = {
      {std::chrono::seconds(125) + std::chrono::milliseconds(500), "2:05"},
      {std::chrono::seconds(600) + std::chrono::milliseconds(500), "10:00"},
      {-std::chrono::seconds(5), "0:00"},
  };
  for (const auto& c : cases) {
    common::previews::types::PreviewShare share{"sh1", "123456", common::Clock::now() + c.left};
    // Both trailing slashes of the tunnel URL have to go, or the links would read "example///hm".
    EXPECT_EQ(preview::preview_access_message("L", "https://t.example//", "slug", share),
              "Local owner: `L`\nTunnel owner: `https://t.example/hm/preview/u/slug`\nTunnel Share: "
              "`https://t.example/hm/preview/s/sh1`\nAccess code: `123456`\nLink and code expire together in " +
                  c.shown + ".");
  }
  // Without a tunnel URL the share is left out altogether, code included, although one is passed
  // in.
  common::previews::types::PreviewShare share{"sh1", "123456", common::Clock::now()};
  EXPECT_EQ(preview::preview_access_message("L", std::nullopt, "slug", share),
            std::string("Local owner: `L`\n") + kNoTunnel);
}

// A request holds, in order, a thread id, an agent, a session and the thread id from the call's
// metadata. A thread id beats all the rest. For codex, in any letter case, the metadata beats the
// session: "s1" with "c1" gives "c1". Other agents ignore the metadata, so claude without a
// session has no parent. The agent's name keeps the case it was given in.
TEST(PreviewParent, TheThreadWinsElseAnAgentWithItsSession) {
  struct Case {
    std::string name;
    PreviewParentRequest request;
    ParentIdentity identity;
  } cases[] = {
      {"nothing", {}, std::monostate{}},
      {"thread wins", {"wt_1", "claude", "s1", "c1"}, ParentThread{"wt_1"}},
      {"codex in any case takes the metadata", {std::nullopt, "CoDeX", "s1", "c1"}, ParentSession{"CoDeX", "c1"}},
      {"codex without metadata", {std::nullopt, "codex", "s1", std::nullopt}, ParentSession{"codex", "s1"}},
      {"metadata alone means codex", {std::nullopt, std::nullopt, std::nullopt, "c1"}, ParentSession{"codex", "c1"}},
      {"agent without session", {std::nullopt, "claude", std::nullopt, "c1"}, std::monostate{}},
      {"agent with session", {std::nullopt, "claude", "s1", std::nullopt}, ParentSession{"claude", "s1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.identity(), c.identity) << c.name;

  // Arguments are trimmed and a blank one counts as absent: " codex " becomes "codex", and the
  // thread id of two spaces does not win. The metadata's "c1" then replaces "s1".
  const auto request = preview::preview_parent_request(
      {{"agent_type", " codex "}, {"session_id", "s1"}, {"thread_id", "  "}}, Json{{"threadId", "c1"}});
  EXPECT_EQ(request.identity(), ParentIdentity(ParentSession{"codex", "c1"}));
}

class McpPreview : public hm_test::McpProjectTest {
 protected:
  void SetUp() override {
    McpProjectTest::SetUp();
    // The base's skip only returned from the base's SetUp. Without this check the lines below
    // would run with an empty project_ and no service.
    if (IsSkipped()) return;
    fs::create_directories(project_ / "docs");
    hm_test::write_file(project_ / "docs" / "notes.md", "# Notes\n");
    hm_test::write_file(project_ / "notes.txt", "plain");
    hm_test::write_file(home() / "x.md", "# outside\n");
    // The previews below need the project registered; otherwise each would stop at the "not
    // registered" refusal and never reach the check under test.
    EXPECT_FALSE(call_tool("hm_mcp_register_workspace", {{"cwd", project_.string()}}).value("isError", false));
  }
  static Json call(Json arguments) { return Json{{"name", "hm_mcp_preview"}, {"arguments", std::move(arguments)}}; }
  // Ends inside an open backtick, so a slug and a closing backtick can be appended to match the
  // whole link.
  std::string local_owner_prefix() const {
    return "Local owner: `http://127.0.0.1:" + std::to_string(port_) + "/hm/preview/u/";
  }
};

// Two kinds of failure are kept apart. Bad arguments are protocol errors with a code, while a file
// or workspace that cannot be used is an ordinary tool result marked isError. The answers come in
// the order of the calls, and the tables below refer to them by index.
TEST_F(McpPreview, CallErrorsAndFilesThatMayNotBeShown) {
  const std::string cwd = project_.string();
  const auto answers = sdk_calls({
      call({{"port", 65536}, {"cwd", cwd}}),
      call({{"port", 3000}}),
      call({{"file", ""}}),
      call({{"file", "../x.md"}, {"cwd", cwd}}),
      call({{"file", (home() / "x.md").string()}, {"cwd", cwd}}),
      call({{"file", "notes.txt"}, {"cwd", cwd}}),
      call({{"file", "missing.md"}, {"cwd", cwd}}),
      call({{"file", "docs"}, {"cwd", cwd}}),
      call({{"file", "docs/notes.md"}, {"cwd", (home() / "elsewhere").string()}}),
  });
  struct Protocol {
    std::size_t at;
    std::string message;
  };
  // The source is checked before the workspace: call 2 has neither a usable file nor a cwd, and
  // the file is what it reports. The message is searched for, not compared, so the client may put
  // words around it.
  for (const auto& p : {Protocol{0, kBadPort}, Protocol{1, "Missing required argument: cwd"}, Protocol{2, kBadFile}}) {
    EXPECT_EQ(answers[p.at]["code"], -32602) << answers[p.at].dump();
    EXPECT_NE(answers[p.at].value("error", "").find(p.message), std::string::npos) << answers[p.at].dump();
  }
  // The refusals name the resolved path, so the expected text needs it too where the temporary
  // home is reached through a link. The unregistered folder of case 8 is named as it was passed.
  const fs::path root = fs::canonical(project_);
  struct Refused {
    std::size_t at;
    std::string text;
  };
  for (const auto& r : {Refused{3, "File must be inside the active workspace."},
                        Refused{4, "File must be inside the active workspace."},
                        Refused{5, "Preview file must be a Markdown file (.md or .markdown)."},
                        Refused{6, "File not found: " + (root / "missing.md").string()},
                        Refused{7, "Path is not a file: " + (root / "docs").string()},
                        Refused{8, "Workspace " + (home() / "elsewhere").string() +
                                       " is not registered in Hollowmere.\nUse the `hm_mcp_register_workspace` tool "
                                       "to add it first, then retry."}}) {
    EXPECT_EQ(answers[r.at]["isError"], true) << r.at;
    EXPECT_EQ(tool_text(answers[r.at]), r.text) << r.at;
  }
  // The service runs inside this process, so its preview registry can be read directly.
  EXPECT_TRUE(common::previews::list_snapshots().empty()) << "no refused call registers a preview";
}

// Each path here looks acceptable by its text but leads elsewhere, or is cut short at the NUL.
// Workspaces below the built-in folder need no registration of their own, as the third case shows,
// so that folder is where a check on text alone would let a path through.
TEST_F(McpPreview, AWorkspaceReachedThroughDotsALinkOrANulByteSharesNothingOutsideIt) {
  const fs::path secret = home() / "secret";
  fs::create_directories(secret);
  hm_test::write_file(secret / "s.md", "# private\n");
  const fs::path builtin = common::config::builtin_workspaces_dir();
  fs::create_directories(builtin / "mine");
  fs::create_directory_symlink(secret, builtin / "mine" / "out");
  // Up from the built-in folder to the home folder, one ".." a component.
  fs::path up = builtin;
  // The relative path serves only as a counter. If the built-in folder were two levels below home,
  // as in home/a/b, two rounds would give home/a/b/../.., which is home again. The result still
  // begins with the built-in folder's own text.
  for ([[maybe_unused]] const auto& part : builtin.lexically_relative(home())) up /= "..";
  const std::string dotted = (up / "secret").string();
  const std::string linked = (builtin / "mine" / "out").string();
  // The length is needed because the literal holds a NUL: one byte for it, four for "/../" and six
  // for "secret" make 11. Without it the string would end at once and the path would be the
  // registered project itself.
  const std::string nul = project_.string() + std::string("\0/../secret", 11);
  // The message repeats the path as the call gave it, dots and links unresolved.
  auto not_registered = [](const std::string& path) {
    return "Workspace " + path +
           " is not registered in Hollowmere.\nUse the `hm_mcp_register_workspace` tool to add it first, then retry.";
  };
  struct Case {
    const char* what;
    Json arguments;
    std::string text;
  };
  // The first two name a folder outside as the workspace; the third names a proper workspace and
  // leaves it through the file. In the NUL case for a file, 16 again counts the whole literal: 13
  // for "docs/notes.md", one for the NUL and two for "/x".
  const std::vector<Case> cases = {
      {"dots below the built-in folder", {{"file", "s.md"}, {"cwd", dotted}}, not_registered(dotted)},
      {"a link in a built-in workspace", {{"file", "s.md"}, {"cwd", linked}}, not_registered(linked)},
      {"a file through that link",
       {{"file", "out/s.md"}, {"cwd", (builtin / "mine").string()}},
       "File must be inside the active workspace."},
      {"a NUL byte in the workspace", {{"file", "docs/notes.md"}, {"cwd", nul}}, "Path must not contain a NUL byte."},
      {"a NUL byte in the file",
       {{"file", std::string("docs/notes.md\0/x", 16)}, {"cwd", project_.string()}},
       "Path must not contain a NUL byte."},
      {"a relative workspace", {{"file", "docs/notes.md"}, {"cwd", "project"}}, "Path must be absolute: project"},
  };
  for (const auto& c : cases) {
    const Json answer = call_tool("hm_mcp_preview", c.arguments);
    EXPECT_EQ(answer.value("isError", false), true) << c.what;
    EXPECT_EQ(tool_text(answer), c.text) << c.what;
  }
  EXPECT_TRUE(common::previews::list_snapshots().empty()) << "nothing outside a workspace is shared";

  // Taken before the two registrations, so that comparing the file's full text afterwards shows
  // that neither wrote anything.
  const std::string settings = hm_test::read_file(data() / "settings.json");
  const Json planted = call_tool("hm_mcp_register_workspace", {{"cwd", nul}});
  EXPECT_EQ(planted.value("isError", false), true);
  EXPECT_EQ(tool_text(planted), "Path must not contain a NUL byte.");
  const Json relative = call_tool("hm_mcp_register_workspace", {{"cwd", "."}});
  EXPECT_EQ(tool_text(relative), "Path must be absolute: .");
  EXPECT_EQ(hm_test::read_file(data() / "settings.json"), settings) << "no workspace was registered";
}

// Follows one file preview through three states: no tunnel, a tunnel with a valid share, and a
// share that has run out. The slug is the same throughout, while the share id and the code change
// only at expiry.
TEST_F(McpPreview, LinksWithoutATunnelThenThroughOneWithTheSameCodeUntilItExpires) {
  // Has to be in place before the first share is made, since the exact times below are measured on
  // this clock.
  hm_test::MockTime time;
  const Json file_preview{{"file", "docs/notes.md"}, {"cwd", project_.string()}};
  const std::string alone = tool_text(sdk_calls({call(file_preview)})[0]);
  EXPECT_TRUE(alone.starts_with("Markdown preview ready.\n\n" + local_owner_prefix())) << alone;
  EXPECT_TRUE(alone.ends_with(kNoTunnel)) << alone;
  EXPECT_EQ(alone.find("Access code"), std::string::npos);

  auto tunnels = running_->state()->tunnels;
  tunnels->register_tunnel(common::tunnels::TunnelProvider::Ngrok, std::nullopt);
  // The trailing slash is deliberate input: joined carelessly it would give "//hm", which the
  // lambda below looks for.
  tunnels->set_url("ngrok", "https://t.example/");
  // Four groups: owner slug, share id, six-digit code and time left. The closing anchor also rules
  // out a warning after the last line.
  const std::regex link(
      "Tunnel owner: `https://t\\.example/hm/preview/u/([^`]+)`\nTunnel Share: `https://t\\.example/hm/preview/s/"
      "([^`]+)`\nAccess code: `([0-9]{6})`\nLink and code expire together in ([0-9]+:[0-9]{2})\\.$");
  // Each call's slug, share id, code and time left.
  const auto shown = [&]() -> std::vector<std::string> {
    const std::string text = tool_text(sdk_calls({call(file_preview)})[0]);
    EXPECT_EQ(text.find("//hm"), std::string::npos) << text;
    std::smatch found;
    if (!std::regex_search(text, found, link)) {
      ADD_FAILURE() << text;
      // Four empty strings keep the indexing below valid when the text does not match.
      return {"", "", "", ""};
    }
    return {found[1], found[2], found[3], found[4]};
  };
  const auto once = shown();
  // The second call must not extend the share: 10:00 less one second is 9:59, whereas a renewed
  // one would show 10:00 again.
  time.advance(std::chrono::seconds(1));
  const auto twice = shown();
  EXPECT_EQ(once[0], twice[0]);
  EXPECT_EQ(once[1], twice[1]) << "the share stays while it is valid";
  EXPECT_EQ(once[2], twice[2]);
  EXPECT_EQ(once[3], "10:00");
  EXPECT_EQ(twice[3], "9:59");
  // The slug given out before there was a tunnel is the one the tunnel links use.
  EXPECT_NE(alone.find(local_owner_prefix() + once[0] + "`"), std::string::npos) << "the owner slug stays";

  // With the second from before, 10:01 has passed since the share was made, just beyond its ten
  // minutes.
  time.advance(std::chrono::minutes(10));
  const auto renewed = shown();
  EXPECT_EQ(renewed[0], once[0]);
  EXPECT_NE(renewed[1], once[1]) << "an expired share is replaced";
  EXPECT_NE(renewed[2], once[2]);
  EXPECT_EQ(renewed[3], "10:00");

  // The preview's conversation exists, without a parent.
  auto thread = run(manager()->preferred_preview_thread(once[0]));
  // Two levels: the lookup itself may fail, or succeed and find no thread.
  ASSERT_TRUE(thread.ok() && *thread) << "no preview thread";
  EXPECT_FALSE((*thread)->parent_thread_id);
}

// Both previews name a live thread as parent, but only the second thread belongs to the preview's
// workspace. The mismatch costs the link and adds a warning; the preview itself is still made.
TEST_F(McpPreview, APortPreviewLinkedToItsParentOrWarnedOfOneElsewhere) {
  const auto here = run(hm_test::open_live_thread(manager(), project_));
  const auto other = run(hm_test::open_live_thread(manager(), home() / "other"));
  const auto answers = sdk_calls({
      call({{"port", 4321}, {"cwd", project_.string()}, {"thread_id", other.text()}}),
      call({{"port", 4322}, {"cwd", project_.string()}, {"thread_id", here.text()}, {"title", "Mine"}}),
  });
  const std::string text = tool_text(answers[0]);
  EXPECT_TRUE(text.starts_with("Preview ready.\n\n" + local_owner_prefix())) << text;
  // The process id in the script's address can be predicted because the service runs in this
  // process.
  EXPECT_NE(text.find(std::string(kNoTunnel) +
                      "\nPort: 4321\nText and element review bridge (optional, dev-only):\n`<script "
                      "src=\"http://127.0.0.1:" +
                      std::to_string(port_) +
                      "/hm/preview/assets/review-bridge-0.7.25.js?v=" + std::to_string(::getpid()) + "\"></script>`"),
            std::string::npos)
      << text;
  // Matching the end shows that the warning comes after everything else. Both workspaces are named
  // by their resolved paths.
  EXPECT_TRUE(
      text.ends_with("></script>`\n\nWarning: Parent task link was skipped; Preview continues standalone: "
                     "parent task workspace " +
                     fs::canonical(home() / "other").string() + " does not match Preview workspace " +
                     fs::canonical(project_).string()))
      << text;
  const std::string linked = tool_text(answers[1]);
  EXPECT_NE(linked.find("\nPort: 4322\n"), std::string::npos) << linked;
  // Warnings are appended at the end, so a text that ends with the script tag has none.
  EXPECT_TRUE(linked.ends_with("></script>`")) << "no warning: " << linked;

  // Keyed by port, so the checks do not depend on the order in which snapshots are listed.
  std::map<std::uint16_t, std::string> slugs;
  std::map<std::uint16_t, std::string> titles;
  for (const auto& snapshot : common::previews::list_snapshots()) {
    if (const auto* server = std::get_if<common::previews::types::ServerPreview>(&snapshot.kind)) {
      slugs[server->port] = snapshot.slug;
      titles[server->port] = snapshot.title;
    }
  }
  // Has to come before the lookups below, since operator[] would quietly add an empty entry for a
  // port that is missing.
  ASSERT_EQ(slugs.size(), 2u);
  EXPECT_EQ(titles[4321], "project") << "the workspace's name by default";
  EXPECT_EQ(titles[4322], "Mine");
  auto standalone = run(manager()->preferred_preview_thread(slugs[4321]));
  ASSERT_TRUE(standalone.ok() && *standalone);
  EXPECT_FALSE((*standalone)->parent_thread_id) << "a parent elsewhere is not linked";
  auto child = run(manager()->preferred_preview_thread(slugs[4322]));
  ASSERT_TRUE(child.ok() && *child);
  EXPECT_EQ((*child)->parent_thread_id, here);
}

// The agent's own session, named by the call or by Codex's metadata, is
// taken over by a thread of the preview's workspace, which the preview's
// conversation then reviews for.
TEST_F(McpPreview, AnAgentSessionOfTheWorkspaceBecomesTheParent) {
  struct Case {
    const char* what;
    Json arguments;
    std::optional<Json> meta;
    std::string agent;
    std::string session;
  };
  // The second case gives two sessions, and the metadata's "codex-thread" has to win over the
  // argument "s-other".
  const Case cases[] = {
      {"named by the call", {{"agent_kind", "claude"}, {"session_id", "s-ext"}}, std::nullopt, "claude", "s-ext"},
      {"named by Codex's metadata",
       {{"agent_kind", "codex"}, {"session_id", "s-other"}},
       Json{{"threadId", "codex-thread"}},
       "codex",
       "codex-thread"},
  };
  const fs::path root = fs::canonical(project_);
  // The agents' own stores know the sessions.
  auto store = std::make_shared<common::workspace::manager::FixtureSessionStore>();
  // Only the expected sessions are stored; "s-other" is left out. The workspace is the resolved
  // path, the same one the host lookup below uses.
  for (const auto& c : cases) store->add(c.agent, root, {c.session, std::nullopt, std::nullopt, 1, false});
  manager()->set_native_session_store(store);
  for (const auto& c : cases) {
    // A file of its own: a preview keeps the conversation it already has.
    const std::string file = std::string("docs/") + c.agent + ".md";
    hm_test::write_file(project_ / file, "# Review\n");
    Json arguments = c.arguments;
    arguments["file"] = file;
    arguments["cwd"] = project_.string();
    Json one = call(arguments);
    // Metadata sits beside the arguments in the call, not among them, and sdk_calls passes it on
    // separately.
    if (c.meta) one["_meta"] = *c.meta;
    const std::string text = tool_text(sdk_calls({one})[0]);
    // A parent that could not be linked would show up here first, as a warning in the text and not
    // as a failed call.
    EXPECT_EQ(text.find("Warning:"), std::string::npos) << c.what << ": " << text;
    // The session has to have a host thread by now, made by the preview call itself, as this test
    // opens none. Its id is what the preview's conversation must point to.
    const auto host = run(manager()->thread_host_for_agent_session(root, c.agent, c.session));
    ASSERT_TRUE(host.ok() && *host) << c.what << ": no thread took the session over";
    std::string slug;
    // A file preview's id is its resolved path, which picks this round's preview out of those left
    // by earlier rounds.
    for (const auto& snapshot : common::previews::list_snapshots())
      if (snapshot.id == (root / file).string()) slug = snapshot.slug;
    ASSERT_FALSE(slug.empty()) << c.what;
    auto preview_thread = run(manager()->preferred_preview_thread(slug));
    ASSERT_TRUE(preview_thread.ok() && *preview_thread) << c.what;
    EXPECT_EQ((*preview_thread)->parent_thread_id, (*host)->id) << c.what;
  }
}

// Calls the step directly with a slug that no preview has, so both parts fail at once. The two
// warnings are independent: an unknown agent does not stop the attempt at the conversation, and
// neither problem is thrown to the caller.
TEST_F(McpPreview, ConversationProblemsBecomeWarnings) {
  auto state = running_->state();
  const auto warnings = run(preview::initialize_preview_conversation(
      *state, "gone", project_, Json{{"agent_kind", "nobody"}, {"session_id", "s1"}}, std::nullopt));
  EXPECT_EQ(warnings.parent_link,
            "Parent task link was skipped; Preview continues standalone: invalid Preview parent agent 'nobody': "
            "Unknown agent 'nobody'");
  EXPECT_EQ(warnings.conversation, "Preview conversation is temporarily unavailable: Preview gone no longer exists");

  // The incomplete parent counts as none given, so there is no link to skip and nothing to warn
  // of. Only the parent warning is looked at here.
  const auto none = run(
      preview::initialize_preview_conversation(*state, "gone", project_, Json{{"agent_kind", "claude"}}, std::nullopt));
  EXPECT_FALSE(none.parent_link) << "an agent without a session names no parent";
}

}  // namespace
