// The wizard's and the settings dialog's checks through hm-desktop-probe:
// agent update checks against the pinned Codex CLI in a scratch global npm
// prefix and a loopback registry, the agent install scan with stand-in
// programs, the web-search test with the fake search helper, and the removal
// of the system's integrations from the agents' global settings.

#include "probe_client.hpp"

#include "hollowmere_desktop/onboarding/update_checks.hpp"

#include "common/json_text.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace hm_desktop_probe_test {
namespace {

namespace fs = std::filesystem;
namespace onboarding = hollowmere_desktop::onboarding;
using common::Json;

// The folder goes first, so its programs win over others of the same name. PATH has to be set in
// the test's own environment, because the result of getenv is appended as it is.
std::string with_path(const fs::path& dir) { return dir.string() + ":" + std::getenv("PATH"); }

// The mode is replaced as a whole, and it is set after writing because the file has to exist by
// then.
void executable(const fs::path& path, const std::string& script) {
  hm_test::write_file(path, script);
  fs::permissions(path, static_cast<fs::perms>(0755));
}

TEST(VersionRules, WordsSpecsAndNames) {
  // The first word of the right form wins: in "1.2.x 3.4.5" the first word is passed over for the
  // second. A word needs three dotted parts, so "1.2" gives nothing, yet an empty part passes, as
  // in "1..3". A small "v" is dropped but a capital one is not accepted, and "-beta.1" is kept
  // while "+x" is cut off.
  const std::pair<const char*, std::optional<std::string>> lines[] = {
      {"2.0.14 (Assistant)", "2.0.14"},
      {"tool-cli 0.46.0", "0.46.0"},
      {"version v1.2.3", "1.2.3"},
      {"build 7", std::nullopt},
      {"1.2", std::nullopt},
      {"codex-cli 0.177.3", "0.177.3"},
      {"v1.2.3-beta.1+x", "1.2.3-beta.1"},
      {"1..3", "1..3"},
      {"V1.2.3", std::nullopt},
      {"1.2.x 3.4.5", "3.4.5"},
  };
  for (const auto& [line, version] : lines) EXPECT_EQ(onboarding::extract_semver(line), version) << line;
  // The "@" that opens a scope does not separate a version, so "@scope/tool" comes back whole.
  // "@tool" has a scope sign but no slash, and yields an empty name.
  EXPECT_EQ(onboarding::npm_package_name("@scope/tool@2.1.0"), "@scope/tool");
  EXPECT_EQ(onboarding::npm_package_name("tool@next"), "tool");
  EXPECT_EQ(onboarding::npm_package_name("@scope/tool"), "@scope/tool");
  EXPECT_EQ(onboarding::npm_package_name("@tool"), "");
  // Whatever follows the separating "@" is returned as written, a tag such as "next" included.
  // Nothing after it, as in "tool@", counts as no version.
  EXPECT_EQ(onboarding::requested_package_version("@scope/tool@2.1.0"), "2.1.0");
  EXPECT_EQ(onboarding::requested_package_version("tool@next"), "next");
  EXPECT_EQ(onboarding::requested_package_version("@scope/tool"), std::nullopt);
  EXPECT_EQ(onboarding::requested_package_version("tool@"), std::nullopt);
}

// The pinned Codex CLI of tests/peers, put into a scratch global prefix the
// way npm lays out a global install; its platform package stays a link.
class AgentUpdates : public hm_test::TempHomeTest {
 protected:
  AgentUpdates() {
    const fs::path peers = hm_test::source_path("tests/peers/node_modules/@openai");
    const fs::path package = prefix() / "lib" / "node_modules" / "@openai" / "codex";
    fs::create_directories(package / "bin");
    fs::copy_file(peers / "codex" / "package.json", package / "package.json");
    fs::copy_file(peers / "codex" / "bin" / "codex.js", package / "bin" / "codex.js");
    fs::permissions(package / "bin" / "codex.js", static_cast<fs::perms>(0755));
    fs::create_directories(package / "node_modules" / "@openai");
    // Node.js looks for packages in the node_modules folders above the requiring file, so the
    // platform package has to sit inside the copied package for codex.js to reach it.
    fs::create_symlink(peers / "codex-linux-x64", package / "node_modules" / "@openai" / "codex-linux-x64");
    fs::create_directories(prefix() / "bin");
    // A relative target is resolved from the folder that holds the link: from prefix/bin it leads
    // to prefix/lib/node_modules/@openai/codex/bin/codex.js.
    fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js", prefix() / "bin" / "codex");
    // A shell that reads .profile finds the scratch codex first too, in agreement with the PATH
    // that env() passes. "$PATH" is left for that shell to expand.
    hm_test::write_file(home() / ".profile", "PATH=\"" + (prefix() / "bin").string() + ":$PATH\"\nexport PATH\n");
    // Taken from the package itself, so the tests follow whichever version is pinned.
    version_ = common::json_text::parse_json(hm_test::read_file(package / "package.json"))["version"];
  }
  fs::path prefix() const { return home() / "npm-global"; }
  // npm finds the global install through the prefix variable, and the scratch bin folder leads the
  // PATH so that a codex installed on the machine is not picked up.
  std::map<std::string, std::string> env(const std::string& registry) const {
    return {{"NPM_CONFIG_PREFIX", prefix().string()},
            {"DADUDARI_NPM_REGISTRY", registry},
            {"PATH", with_path(prefix() / "bin")}};
  }
  // "choices" has to be present even when empty; a request without it is refused.
  static Json request(Json ids) {
    return Json{{"request", {{"agentIds", std::move(ids)}, {"choices", Json::object()}}}};
  }

  hm_test::HttpServer registry_;
  std::string version_;
};

TEST_F(AgentUpdates, TheRegistryAnswerDecidesTheMessage) {
  // The scoped name "@openai/codex" is asked for as one path segment, with "@" written as %40 and
  // "/" as %2F.
  const std::string document = "/%40openai%2Fcodex";
  // All the cases use the same path on the one server, so `serve` is kept as a function and run
  // just before its own probe. Run together at the start, the answers would replace one another.
  struct Case {
    std::function<void()> serve;
    std::string message;
    std::optional<std::string> latest;
  };
  const std::vector<Case> cases{
      {[&] {
         registry_.serve(document, Json{{"dist-tags", {{"latest", version_}}}}.dump());
       },
       "Already up to date", version_},
      {[&] { registry_.serve(document, R"({"dist-tags":{"latest":"9.9.9"}})"); }, "Manual update required 9.9.9",
       "9.9.9"},
      {[&] { registry_.serve(document, "not found", 404); }, "Unable to check updates", std::nullopt},
      {[&] {
         registry_.handle(document, [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
           c.wait_for_close(std::chrono::seconds(30));
         });
       },
       "Update check timed out", std::nullopt},
  };
  for (const auto& c : cases) {
    c.serve();
    // A fresh process for each case means that no answer remembered from the case before can be
    // used.
    ProbeProcess probe(std::nullopt, env(registry_.url()), {"--agent-lookup-limit-ms", "2000"});
    const Json answer = probe.call(1, "check_agent_updates", request(Json::array({"codex", "nope"})));
    EXPECT_EQ(probe.finish(), 0);
    ASSERT_TRUE(answer["ok"]) << answer;
    // The unknown id "nope" gets no row and no error.
    ASSERT_EQ(answer["value"].size(), 1u) << answer;
    const Json& row = answer["value"][0];
    EXPECT_EQ(row["id"], "agents.codex.cli");
    EXPECT_EQ(row["label"], "Codex CLI");
    EXPECT_EQ(row["group"], "agents");
    // The status describes the installed program, so it stays "ok" even when the registry fails or
    // is silent. The outcome of the lookup shows in the message and in latestVersion.
    EXPECT_EQ(row["status"], "ok");
    EXPECT_EQ(row["message"], c.message);
    // The row may hold the whole line that the program prints, so the number is only looked for
    // inside it.
    EXPECT_THAT(row["version"].get<std::string>(), testing::HasSubstr(version_));
    // The path is that of the link in the bin folder, not of the codex.js behind it.
    EXPECT_EQ(row["path"], (prefix() / "bin" / "codex").string());
    EXPECT_EQ(row["actions"], Json::array());
    if (c.latest) EXPECT_EQ(row["latestVersion"], *c.latest);
    else EXPECT_FALSE(row.contains("latestVersion")) << row;
  }
  // Four cases need at least four lookups, and a repeated one is allowed. The loop after this
  // makes sure that nothing else was asked of the registry.
  EXPECT_GE(registry_.hits(document), 4);
  for (const auto& target : registry_.requests()) EXPECT_EQ(target, document);

  ProbeProcess probe(std::nullopt, env(registry_.url()));
  const auto answers = call_all(probe, {{"check_agent_updates", request(Json::array())},
                                        {"check_agent_updates", Json{{"request", {{"agentIds", Json::array()}}}}}});
  EXPECT_EQ(probe.finish(), 0);
  // The extra parentheses keep the commas inside the braces from being read as separators of the
  // macro's arguments.
  EXPECT_EQ(answers[0], (Json{{"ok", true}, {"value", Json::array()}}));
  EXPECT_EQ(answers[1]["value"], "invalid args `request` for command `check_agent_updates`: missing field `choices`");
}

class AgentInstallScan : public hm_test::TempHomeTest {};

TEST_F(AgentInstallScan, RowsInTheOrderChosenWithTheCatalogAgentFromAvailability) {
  const fs::path bin = home() / "bin";
  executable(bin / "codex", "#!/bin/sh\necho 'codex-cli 1.0.0'\n");
  executable(bin / "claude", "#!/bin/sh\necho '2.0.14 (Claude Code)'\n");
  hm_test::write_file(home() / ".profile", "PATH=\"" + bin.string() + ":$PATH\"\nexport PATH\n");
  ProbeProcess probe(std::nullopt, {{"PATH", with_path(bin)}});
  // "nope" stands in the middle of the list, so the three rows show that an unknown agent is
  // skipped without disturbing the order of the rest.
  const Json choices{{"agents", {"codex", "nope", "hm-agent", "claude"}}};
  // "settings" is given as a number, a string and an object, and its type is no ground for
  // refusal. "choices" is checked: an empty list of agents is valid, but the number 3 is not.
  const auto answers = call_all(
      probe, {{"scan_agent_install_status", Json{{"settings", 7}, {"choices", choices}}},
              {"scan_agent_install_status", Json{{"settings", "any"}, {"choices", {{"agents", Json::array()}}}}},
              {"scan_agent_install_status", Json{{"settings", Json::object()}, {"choices", {{"agents", 3}}}}}});
  EXPECT_EQ(probe.finish(), 0);
  ASSERT_TRUE(answers[0]["ok"]) << answers[0];
  const Json& rows = answers[0]["value"];
  ASSERT_EQ(rows.size(), 3u) << rows;
  EXPECT_EQ(rows[0]["id"], "agents.codex.cli");
  EXPECT_EQ(rows[0]["status"], "ok");
  EXPECT_EQ(rows[0]["path"], (bin / "codex").string());
  EXPECT_EQ(rows[1]["id"], "agents.hm-agent.cli");
  EXPECT_EQ(rows[1]["label"], "Hollowmere Agent");
  EXPECT_EQ(rows[1]["group"], "agents");
  EXPECT_EQ(rows[1]["category"], "agents");
  EXPECT_EQ(rows[1]["status"], "blocked");
  // No program was laid out for this agent. The row is "blocked" with a hint and a null path, and
  // still keeps its place between the other two.
  EXPECT_EQ(rows[1]["message"], "Install hm on this computer, then scan again.");
  EXPECT_EQ(rows[1]["path"], nullptr);
  EXPECT_EQ(rows[2]["id"], "agents.claude.cli");
  EXPECT_EQ(rows[2]["status"], "ok");
  // The version is the whole line printed by the program, not the number taken out of it.
  EXPECT_EQ(rows[2]["version"], "2.0.14 (Claude Code)");
  EXPECT_EQ(answers[1], (Json{{"ok", true}, {"value", Json::array()}}));
  EXPECT_EQ(answers[2]["ok"], false);
  EXPECT_THAT(answers[2]["value"].get<std::string>(),
              testing::StartsWith("invalid args `choices` for command `scan_agent_install_status`: "));
}

// The fake search helper of tests/peers as the saved helper program, with
// keys saved for brave and exa.
class WebSearchTest : public hm_test::TempHomeTest {
 protected:
  // brave and exa are saved as disabled but with keys, so a request has to enable them and may
  // borrow the key. tavily is saved as enabled, to show that it stays out unless the request names
  // it.
  WebSearchTest() {
    fs::copy_file(hm_test::source_path("tests/peers/fake_search_tool.mjs"), fake());
    hm_test::write_file(data() / "settings.json",
                        Json{{"search_tool",
                              {{"stdio_path", fake().string()},
                               {"max_results", 4},
                               {"sources",
                                {{"brave", {{"enabled", false}, {"api_key", "saved-brave"}}},
                                 {"exa", {{"enabled", false}, {"api_key", "saved-exa"}}},
                                 {"tavily", {{"enabled", true}, {"api_key", "saved-tavily"}}}}}}}}
                            .dump(2));
    saved_ = hm_test::read_file(data() / "settings.json");
  }
  fs::path fake() const { return home() / "fake.mjs"; }
  // The settings file is written whole each time, so the two paths are added on every call. A test
  // can thereby change the helper's behaviour between two calls to a probe that is already
  // running.
  void script(Json settings) const {
    settings["FAKE_SEARCH_RECORD"] = record().string();
    settings["FAKE_SEARCH_ENV_FILE"] = env_file().string();
    hm_test::write_file(home() / "fake.mjs.json", settings.dump());
  }
  fs::path record() const { return home() / "received.jsonl"; }
  fs::path env_file() const { return home() / "env.json"; }
  // The search goes by the path of the copy in this test's home, so a helper started from
  // tests/peers is not counted.
  bool helper_running() const { return hm_test::process_running_with(fake().string()); }
  static Json request(std::string query, Json sources) {
    return Json{{"request", {{"query", std::move(query)}, {"sources", std::move(sources)}}}};
  }
  std::string saved_;
};

TEST_F(WebSearchTest, MergedSettingsReachATemporaryHelperThatIsStoppedAfterwards) {
  script(Json::object());
  ProbeProcess probe(std::nullopt, {}, {"--search-limit-ms", "2000"});
  // A query of spaces is empty once trimmed and is refused before any helper starts, which the
  // absent environment file shows.
  const Json blank = probe.call(1, "test_web_search", request("  ", {{"exa", {{"enabled", true}}}}));
  EXPECT_EQ(blank["ok"], false);
  EXPECT_EQ(blank["value"], "Search query is required.");
  EXPECT_FALSE(fs::exists(env_file())) << "a helper was started";
  // tavily is enabled in the saved settings, and yet no source counts as enabled: the request
  // alone decides which sources take part.
  const Json disabled =
      probe.call(2, "test_web_search", request("q", {{"exa", {{"enabled", false}}}, {"brave", {{"enabled", false}}}}));
  EXPECT_EQ(disabled["value"],
            "Search runtime is unavailable. Install the search plugin and enable at least one source.");
  // The query is trimmed. brave's key of spaces counts as none, so "saved-brave" is used, while
  // exa's " typed " is trimmed and wins over "saved-exa".
  const Json found = probe.call(3, "test_web_search",
                                request("  the words  ", {{"brave", {{"enabled", true}, {"apiKey", "   "}}},
                                                          {"exa", {{"enabled", true}, {"apiKey", " typed "}}}}));
  ASSERT_TRUE(found["ok"]) << found;
  EXPECT_EQ(found["value"]["query"], "the words");
  EXPECT_EQ(found["value"]["provider"], "fake");
  const std::string sent = hm_test::read_file(record());
  // The record has one message to a line, and the first is the one wanted. Without a line break,
  // find gives npos and substr takes the whole text.
  const Json line = common::json_text::parse_json(sent.substr(0, sent.find('\n')));
  // The request names brave first, so this order is not the request's. The limit of 4 comes from
  // the saved settings, since the request has none.
  EXPECT_EQ(line["params"]["providers"], Json::array({"exa", "brave"}));
  EXPECT_EQ(line["params"]["maxResults"], 4);
  const Json env = common::json_text::parse_json(hm_test::read_file(env_file()));
  EXPECT_EQ(env["EXA_API_KEY"], "typed");
  EXPECT_EQ(env["BRAVE_API_KEY"], "saved-brave");
  EXPECT_FALSE(env.contains("TAVILY_API_KEY")) << "a saved source the request left out took part";
  // The answer may arrive before the helper has gone, so the check is repeated for a while.
  EXPECT_TRUE(eventually([&] { return !helper_running(); })) << "the temporary helper is still running";

  // The next helper does not answer, so the call has to end by the limit of 2000 ms given above,
  // and that way out must stop the helper too.
  script(Json{{"FAKE_SEARCH_MODE", "deaf"}});
  const Json silent = probe.call(4, "test_web_search", request("q", {{"exa", {{"enabled", true}}}}));
  EXPECT_EQ(silent["value"], "search provider request timed out");
  EXPECT_TRUE(eventually([&] { return !helper_running(); })) << "the silent helper was left running";

  const Json refused = probe.call(5, "test_web_search", Json{{"request", {{"query", "q"}}}});
  EXPECT_EQ(refused["value"], "invalid args `request` for command `test_web_search`: missing field `sources`");
  EXPECT_EQ(probe.finish(), 0);
  // Comparing the text after the probe has ended shows that neither the typed key nor the enabled
  // sources were saved.
  EXPECT_EQ(hm_test::read_file(data() / "settings.json"), saved_);
}

// The system's entries in Claude Code's, Codex's and Gemini's global files,
// beside the user's own.
class IntegrationRemoval : public hm_test::TempHomeTest {
 protected:
  // The three texts are joined into one config.toml, and afterwards the first and last must meet
  // exactly. The removal may therefore take the two lines of the system's table and nothing else,
  // neither a comment nor a blank line.
  static constexpr const char* kCodexBefore =
      "# my settings\n"
      "model = \"gpt-5\"  # keep this comment\n"
      "\n"
      "[mcp_servers.other]\n"
      "command = \"other-tool\"\n"
      "\n";
  static constexpr const char* kCodexSystemTable =
      "[mcp_servers.hollowmere]\n"
      "url = \"http://127.0.0.1:12358/hm/mcp\"\n";
  // The commented-out "# [profiles.old]" follows the removed table directly, so a removal that ran
  // on to the next real header would take the user's comments with it.
  static constexpr const char* kCodexAfter =
      "\n"
      "# >>> RESTORE (kept by the user)\n"
      "# [profiles.old]\n"
      "#   model = \"o3\"\n"
      "# <<< RESTORE\n"
      "[profiles.work]\n"
      "model = \"gpt-5-codex\"\n";

  // In .claude.json the system's entry lies between "zeta" and "alpha", which are not in
  // alphabetical order, so sorting the members would show. The Gemini file is deliberately not
  // JSON.
  void write_files() const {
    hm_test::write_file(home() / ".claude.json",
                        R"({"numStartups":3,"mcpServers":{"zeta":{"command":"z"},"hollowmere":{"url":"u"},)"
                        R"("alpha":{"command":"a"}},"theme":"dark"})");
    hm_test::write_file(home() / ".codex" / "config.toml", std::string(kCodexBefore) + kCodexSystemTable + kCodexAfter);
    hm_test::write_file(home() / ".gemini" / "settings.json", "{ not json");
    hm_test::write_file(home() / ".qwen" / "settings.json",
                        R"({"mcpServers":{"hollowmere":{"url":"u"},"mine":{"command":"m"}}})");
    hm_test::write_file(home() / ".claude" / "skills" / "hollowmere" / "SKILL.md",
                        "---\nname: hollowmere\nmetadata: hollowmere\n---\n");
  }
  static Json remove(bool mcp, bool skills) { return Json{{"removeMcp", mcp}, {"removeSkills", skills}}; }
};

TEST_F(IntegrationRemoval, OnlyTheSystemsEntriesGoAndAnUnreadableFileIsOneLine) {
  write_files();
  const auto skills_before = snapshot(home() / ".claude" / "skills");
  ProbeProcess probe;
  // The Gemini file makes the call fail, yet the checks below expect the other files to be
  // cleaned: one unreadable file must not stop the rest.
  const Json first = probe.call(1, "uninstall_agent_integrations", remove(true, false));
  ASSERT_EQ(first["ok"], false) << first;
  const std::string text = first["value"].get<std::string>();
  EXPECT_THAT(text, testing::StartsWith("gemini legacy MCP: "));
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;

  const Json claude = common::json_text::parse_json(hm_test::read_file(home() / ".claude.json"));
  EXPECT_EQ(claude.dump(),
            R"({"numStartups":3,"mcpServers":{"zeta":{"command":"z"},"alpha":{"command":"a"}},"theme":"dark"})");
  EXPECT_EQ(hm_test::read_file(home() / ".codex" / "config.toml"), std::string(kCodexBefore) + kCodexAfter);
  EXPECT_EQ(hm_test::read_file(home() / ".gemini" / "settings.json"), "{ not json");
  const Json qwen = common::json_text::parse_json(hm_test::read_file(home() / ".qwen" / "settings.json"));
  EXPECT_EQ(qwen["mcpServers"], (Json{{"mine", {{"command", "m"}}}}));
  // removeSkills was false, so the skill folder stays, although it bears the system's name.
  EXPECT_EQ(snapshot(home() / ".claude" / "skills"), skills_before);

  // Nothing is left to remove: the files stay as they are.
  const auto claude_text = hm_test::read_file(home() / ".claude.json");
  const Json second = probe.call(2, "uninstall_agent_integrations", remove(true, false));
  // The error is the same because the Gemini file is still unreadable. Finding nothing to remove
  // in the others adds no line to it.
  EXPECT_EQ(second["value"], first["value"]);
  EXPECT_EQ(hm_test::read_file(home() / ".claude.json"), claude_text);
  EXPECT_EQ(hm_test::read_file(home() / ".codex" / "config.toml"), std::string(kCodexBefore) + kCodexAfter);
  // A file that does not exist counts as having nothing to remove, so the next call succeeds with
  // null.
  fs::remove(home() / ".gemini" / "settings.json");
  const Json clean = probe.call(3, "uninstall_agent_integrations", remove(true, false));
  EXPECT_EQ(clean["ok"], true) << clean;
  EXPECT_EQ(clean["value"], nullptr);
  const Json neither = probe.call(4, "uninstall_agent_integrations", remove(false, false));
  EXPECT_EQ(neither["ok"], true) << neither;
  EXPECT_EQ(neither["value"], nullptr);
  const Json refused =
      probe.call(5, "uninstall_agent_integrations", Json{{"removeMcp", "yes"}, {"removeSkills", false}});
  EXPECT_EQ(refused["value"],
            "invalid args `removeMcp` for command `uninstall_agent_integrations`: expected a boolean");
  EXPECT_EQ(probe.finish(), 0);

  // The pinned Codex CLI still reads what is left.
  const auto codex = hm_test::source_path("tests/peers/node_modules/.bin/codex");
  // HOME is set for this one command, so the CLI reads the cleaned config.toml. Its error output
  // is joined to the normal output, so a complaint about the file shows up in a failure.
  const auto run =
      hm_test::run({"/bin/sh", "-c", "HOME='" + home().string() + "' '" + codex.string() + "' mcp list 2>&1"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_THAT(run.out, testing::HasSubstr("other"));
  EXPECT_THAT(run.out, testing::Not(testing::HasSubstr("hollowmere")));
}

}  // namespace
}  // namespace hm_desktop_probe_test
