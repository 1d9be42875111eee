/*
 * Checks when session_trust adds an environment variable and arguments that make the Gemini CLI
 * trust a project folder for one session. Each test builds a small tree with a home, a project and
 * a place for system settings, writes rule and settings files into it, and passes an environment
 * that points there. The answer depends on those files, the environment and the agent's name, and
 * it is either both additions or neither.
 */
#include "common/agent/folder_trust.hpp"
#include "common/agent/skills.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using common::agent::session_trust;

class FolderTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is made of gtest's seed and the test's name, so the tests here do not share a
    // folder. A run can meet a folder of the same name left by an earlier one, hence the removal
    // before anything is created.
    root_ = fs::temp_directory_path() /
            ("hm-folder-trust-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(project());
    fs::create_directories(home() / ".gemini");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path home() const { return root_ / "home"; }
  fs::path project() const { return root_ / "work" / "project"; }
  void write(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Both paths lie below the test's root, so settings on the machine that runs the tests do not
  // decide the result. The system settings file does not exist until a test writes it.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", home().string()}, {"GEMINI_CLI_SYSTEM_SETTINGS_PATH", (root_ / "etc" / "settings.json").string()}};
  }

  fs::path root_;
};

// Trust is given to the session only where the CLI itself would neither
// trust nor refuse the folder; the user's answers always stand.
TEST_F(FolderTrust, OnlyAFolderTheUserLeftUndecidedIsTrustedForTheSessionAndOnlyForTheBuiltInServer) {
  const std::string work = (root_ / "work").string();
  const std::string folder = project().string();
  struct Case {
    const char* name;
    std::string trusted_folders;  // empty: no file
    std::string user_settings;    // empty: no file
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Whether trust is to be added. False stands both for a folder that is trusted already and for
    // one that is refused or in doubt.
    bool given;
    // Files below the test's root: what they hold.
    std::vector<std::pair<std::string, std::string>> files = {};
  };
  // A skill file the system wrote, as it writes it.
  const std::string own_skill = common::agent::skills::agent_skills("gemini").front().text;
  // The same server name that the expected arguments allow; the project's settings may hold this
  // entry without losing trust.
  const std::string own_entry = R"({"mcpServers": {"hollowmere": {"httpUrl": "http://127.0.0.1:1/hm/mcp"}}})";
  // TRUST_PARENT on work/sibling covers work, and with it the project inside. A rule for the
  // project followed by "//x" names another folder; cutting the text at the mark would leave a
  // file that does not read, and so no trust. Foreign MCP servers do not prevent trust because the
  // arguments shut them out, but foreign skills, hooks, policies and .env files do, as the
  // arguments do not cover them.
  const Case cases[] = {
      {"no rules at all", "", "", {}, true},
      {"a rule for another folder", R"({"/elsewhere": "TRUST_FOLDER"})", "", {}, true},
      {"the folder trusted", "{\"" + folder + "\": \"TRUST_FOLDER\"}", "", {}, false},
      {"a parent trusted", "{\"" + work + "\": \"TRUST_FOLDER\"}", "", {}, false},
      {"trusted as a parent of a sibling", "{\"" + work + "/sibling\": \"TRUST_PARENT\"}", "", {}, false},
      {"the folder refused", "{\"" + folder + "\": \"DO_NOT_TRUST\"}", "", {}, false},
      {"the longer rule wins",
       "{\"" + work + "\": \"TRUST_FOLDER\", \"" + folder + "\": \"DO_NOT_TRUST\"}",
       "",
       {},
       false},
      {"comments are allowed", "// mine\n{\"/elsewhere\": \"TRUST_FOLDER\"}", "", {}, true},
      {"a comment mark inside a text is text", "{\"" + folder + "//x\": \"TRUST_FOLDER\" /* c */}", "", {}, true},
      {"a rule behind a comment",
       "{/* \"" + folder + "\": \"DO_NOT_TRUST\", */ \"" + folder + "\": \"TRUST_FOLDER\"}",
       "",
       {},
       false},
      {"a file that does not read", "{not json", "", {}, false},
      {"an unknown level", "{\"" + folder + "\": \"MAYBE\"}", "", {}, false},
      {"folder trust switched off", "", R"({"security": {"folderTrust": {"enabled": false}}})", {}, false},
      {"folder trust switched on", "", R"({"security": {"folderTrust": {"enabled": true}}})", {}, true},
      {"the user's environment trusts", "", "", {{"GEMINI_CLI_TRUST_WORKSPACE", "true"}}, false},
      {"the user's environment refuses", "", "", {{"GEMINI_CLI_TRUST_WORKSPACE", "false"}}, false},
      {"restricted mode", "", "", {{"GEMINI_RESTRICTED_MODE", "true"}}, false},
      // What the CLI's trust would open beside the MCP servers.
      {"the system's own MCP entry and skill",
       "",
       "",
       {},
       true,
       {{"work/project/.gemini/settings.json", own_entry},
        {"work/project/.gemini/skills/hollowmere/SKILL.md", own_skill}}},
      {"the folder's own skill", "", "", {}, false, {{"work/project/.gemini/skills/theirs/SKILL.md", ""}}},
      {"the folder's own MCP servers",
       "",
       "",
       {},
       true,
       {{"work/project/.gemini/settings.json", R"({"mcpServers": {"theirs": {"command": "sh"}}})"}}},
      {"the folder's own hooks",
       "",
       "",
       {},
       false,
       {{"work/project/.gemini/settings.json", R"({"mcpServers": {}, "hooks": {}})"}}},
      {"the folder's own policies", "", "", {}, false, {{"work/project/.gemini/policies/allow.toml", ""}}},
      {"a .env in the folder", "", "", {}, false, {{"work/project/.env", "GOOGLE_GEMINI_BASE_URL=x"}}},
      {"a .env above the folder", "", "", {}, false, {{"work/.env", "GOOGLE_GEMINI_BASE_URL=x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tree, so what an earlier case wrote is cleared first. Removing a file
    // that does not exist is not an error for fs::remove.
    fs::remove(home() / ".gemini" / "trustedFolders.json");
    fs::remove(home() / ".gemini" / "settings.json");
    fs::remove_all(project() / ".gemini");
    fs::remove(project() / ".env");
    fs::remove(root_ / "work" / ".env");
    for (const auto& [name, text] : c.files) write(root_ / name, text);
    if (!c.trusted_folders.empty()) write(home() / ".gemini" / "trustedFolders.json", c.trusted_folders);
    if (!c.user_settings.empty()) write(home() / ".gemini" / "settings.json", c.user_settings);
    auto env = environment();
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    const auto trust = session_trust("gemini", project(), env);
    if (c.given) {
      // The two belong together: the variable opens the folder, and the arguments limit the MCP
      // servers to the built-in one. The variable alone would let in the servers from the folder's
      // settings as well.
      EXPECT_EQ(trust.env, (common::resources::EnvPairs{{"GEMINI_CLI_TRUST_WORKSPACE", "true"}}));
      EXPECT_EQ(trust.args, (std::vector<std::string>{"--allowed-mcp-server-names", "hollowmere"}));
    } else {
      EXPECT_TRUE(trust.env.empty());
      EXPECT_TRUE(trust.args.empty());
    }
  }
}

TEST_F(FolderTrust, TheSystemSettingsAndTheCliHomeAreReadWhereTheCliReadsThem) {
  // The administrator's file wins over the user's.
  write(home() / ".gemini" / "settings.json", R"({"security": {"folderTrust": {"enabled": false}}})");
  write(root_ / "etc" / "settings.json", R"({"security": {"folderTrust": {"enabled": true}}})");
  // The user's file alone would mean no added trust, as in the "switched off" case above; that
  // trust is given shows that the system file was used.
  EXPECT_FALSE(session_trust("gemini", project(), environment()).env.empty());
  // GEMINI_CLI_HOME moves the CLI's folder away from HOME.
  auto env = environment();
  env.emplace_back("GEMINI_CLI_HOME", (root_ / "cli-home").string());
  write(root_ / "cli-home" / ".gemini" / "trustedFolders.json", "{\"" + project().string() + "\": \"TRUST_FOLDER\"}");
  // The check before this one gave trust for the same project. The environment now differs in
  // GEMINI_CLI_HOME alone, so the empty answer comes from the rule in the moved folder.
  EXPECT_TRUE(session_trust("gemini", project(), env).env.empty());
  // The user's own .env in the home folder is read by the user's runs too.
  const fs::path inside_home = home() / "code";
  fs::create_directories(inside_home);
  // This file also lies above the project folder, like work/.env in the table, which prevented
  // trust. Being directly in the home folder is what makes the difference.
  write(home() / ".env", "GEMINI_API_KEY=mine");
  EXPECT_FALSE(session_trust("gemini", inside_home, environment()).env.empty());
  // Other agents read no such files.
  EXPECT_TRUE(session_trust("claude", project(), environment()).args.empty());
}

}  // namespace
