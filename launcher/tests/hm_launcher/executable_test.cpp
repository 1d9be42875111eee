#include "hm_launcher/executable.hpp"

#include "common/config.hpp"
#include "common/json.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hm_launcher::executable {
namespace {

namespace fs = std::filesystem;
using hm_launcher::Persist;

TEST(CommandWords, SplitsLikeTheLaunchScriptReadsThem) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
  };
  for (const auto& c : std::vector<Case>{
           {"claude --permission-mode acceptEdits", {"claude", "--permission-mode", "acceptEdits"}},
           {"\"/opt/my tools/claude\" --x", {"/opt/my tools/claude", "--x"}},
           {"'a \"b\"' c", {"a \"b\"", "c"}},
           {R"("a \"q\" \\ \x")", {R"(a "q" \ \x)"}},
           {"a\"\"b '' \"\" x", {"ab", "x"}},
           {"'unclosed rest", {"unclosed rest"}},
           {R"(a\ b)", {R"(a\)", "b"}},
           {"a\u00a0b\u3000c\u2028d\te", {"a", "b", "c", "d", "e"}},
           {" \t ", {}},
       }) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(split_command_words(c.command), c.words);
  }
  auto span = first_command_word_span("  claude   --x");
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->word, "claude");
  EXPECT_EQ(span->rest, 8u);
}

TEST(CommandWords, TheFirstWordIsReplacedAndTheRestKeptAsWritten) {
  struct Case {
    std::string command;
    std::string program;
    std::string result;
  };
  for (const auto& c : std::vector<Case>{
           {"claude --x", "/usr/bin/claude", "/usr/bin/claude --x"},
           {"claude", "/p/claude", "/p/claude"},
           {"claude   --x  'y z'", "/a b/claude", R"("/a b/claude" --x  'y z')"},
           {"claude", "/a\"b/c", R"("/a\"b/c")"},
           {"claude", "/it's/c", R"("/it's/c")"},
           {"claude", "/a b\\c", R"("/a b\\c")"},
           {"\"old prog\" a", "/n", "/n a"},
       }) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(replace_first_command_word(c.command, c.program), c.result);
  }
  EXPECT_EQ(hm_test::error_of([] { replace_first_command_word(" \t", "/x"); }), "launch command is empty");
}

class AgentProgram : public hm_test::TempHomeTest {
 protected:
  AgentProgram() : path_env_("PATH", (home() / "bin").c_str()) {}

  fs::path program(const fs::path& path) {
    hm_test::write_script(path, "exit 0");
    return path;
  }
  std::string settings_text() const {
    auto path = common::config::settings_path();
    return fs::exists(path) ? hm_test::read_file(path) : std::string();
  }
  void configure(const std::string& agent, const fs::path& path) {
    common::Json settings;
    settings["launcher"]["agents"][agent]["executable"] = {{"path", path.string()}, {"source", "manual_path"}};
    fs::create_directories(common::config::settings_path().parent_path());
    hm_test::write_file(common::config::settings_path(), settings.dump(2));
  }

 private:
  hm_test::ScopedEnv path_env_;
};

TEST_F(AgentProgram, ExecutablePathsAreCheckedAndMadeCanonical) {
  fs::path bin = home() / "bin";
  fs::create_directories(bin);
  fs::path real = program(bin / "real");
  fs::create_symlink(real, bin / "link");
  hm_test::write_file(bin / "plain", "x");
  EXPECT_EQ(resolve_executable_path(bin / "link"), fs::canonical(real));
  EXPECT_EQ(hm_test::error_of([&] { resolve_executable_path(bin / "missing"); }),
            "agent executable does not exist: " + (bin / "missing").string() + ": No such file or directory");
  EXPECT_EQ(hm_test::error_of([&] { resolve_executable_path(bin / "." / ".."); }),
            "agent executable is not a file: " + fs::canonical(home()).string());
  EXPECT_EQ(hm_test::error_of([&] { resolve_executable_path(bin / "plain"); }),
            "agent executable is not executable: " + fs::canonical(bin / "plain").string());
}

TEST_F(AgentProgram, PathLookupTakesTheFirstExecutableRegularFile) {
  fs::path first = home() / "first";
  fs::path second = home() / "second";
  fs::create_directories(first / "tool");  // a folder of that name does not count
  hm_test::write_file(first / "plain", "x");
  program(second / "plain");
  program(second / "tool");
  program(first / "linked-target");
  fs::create_symlink(first / "linked-target", second / "linked");
  hm_test::ScopedEnv path("PATH", (first.string() + ":" + second.string()).c_str());
  EXPECT_EQ(find_program_in_path("plain"), second / "plain");
  EXPECT_EQ(find_program_in_path("tool"), second / "tool");
  EXPECT_EQ(find_program_in_path("linked"), second / "linked");
  EXPECT_EQ(find_program_in_path("absent"), std::nullopt);
  {
    hm_test::ScopedEnv unset("PATH", nullptr);
    EXPECT_EQ(find_program_in_path("plain"), std::nullopt);
  }
}

TEST_F(AgentProgram, AnEmptyPathEntryIsTheCurrentDirectory) {
  program(home() / "cwd" / "here");
  hm_test::ScopedEnv path("PATH", ("/nonexistent::" + (home() / "bin").string()).c_str());
  fs::path before = fs::current_path();
  fs::current_path(home() / "cwd");
  auto found = find_program_in_path("here");
  fs::current_path(before);
  EXPECT_EQ(found, fs::path("here"));
}

TEST_F(AgentProgram, TheAgentsOwnProgramFoundOnPathIsRemembered) {
  fs::path found = program(home() / "bin" / "claude");
  EXPECT_EQ(resolve_agent_launch_command("claude", "claude --resume x", Persist::Yes), found.string() + " --resume x");
  common::Json settings = common::Json::parse(settings_text());
  EXPECT_EQ(
      settings["launcher"]["agents"]["claude"]["executable"],
      common::Json::parse(R"({"path": ")" + found.string() + R"(", "realpath": ")" + fs::canonical(found).string() +
                          R"(", "source": "path_scan", "source_label": "PATH scan", "rank": 4000})"));
}

TEST_F(AgentProgram, OnlyTheAgentsOwnProgramIsRememberedAndNothingInADryRun) {
  program(home() / "bin" / "claude");
  program(home() / "bin" / "tool");
  EXPECT_EQ(resolve_agent_launch_command("claude", "claude", Persist::No), (home() / "bin" / "claude").string());
  EXPECT_EQ(resolve_agent_launch_command("claude", "tool -x", Persist::Yes), (home() / "bin" / "tool -x").string());
  EXPECT_EQ(resolve_agent_launch_command("my-agent", "tool", Persist::Yes), (home() / "bin" / "tool").string());
  EXPECT_EQ(settings_text(), "");
}

TEST_F(AgentProgram, AConfiguredExecutableIsUsedWhateverItsRealFileIsCalled) {
  program(home() / "bin" / "claude");  // what a PATH scan would find instead
  fs::path package = home() / "lib" / "node_modules" / "claude-code";
  fs::path entry = program(package / "cli.js");
  fs::create_symlink(entry, home() / "lib" / "claude");
  fs::path direct = program(package / "dist" / "cli.js");
  for (const fs::path& configured : {home() / "lib" / "claude", direct}) {
    SCOPED_TRACE(configured);
    configure("claude", configured);
    std::string before = settings_text();
    EXPECT_EQ(resolve_agent_launch_command("claude", "claude --x", Persist::Yes),
              fs::canonical(configured).string() + " --x");
    EXPECT_EQ(settings_text(), before);
  }
}

TEST_F(AgentProgram, ABrokenConfiguredExecutableStopsTheLaunch) {
  program(home() / "bin" / "claude");
  configure("claude", home() / "gone" / "claude");
  EXPECT_EQ(hm_test::error_of([] { resolve_agent_launch_command("claude", "claude", Persist::Yes); }),
            "configured executable for agent 'claude' is invalid: agent executable does not exist: " +
                (home() / "gone" / "claude").string() + ": No such file or directory");
}

TEST_F(AgentProgram, FoundPathsWithSpacesAreQuotedAndExplicitPathsKept) {
  fs::path spaced = home() / "my bin";
  program(spaced / "claude");
  hm_test::ScopedEnv path("PATH", spaced.c_str());
  EXPECT_EQ(resolve_agent_launch_command("claude", "claude", Persist::No), "\"" + (spaced / "claude").string() + "\"");
  std::string explicit_command = "\"" + (spaced / "claude").string() + "\" --x";
  EXPECT_EQ(resolve_agent_launch_command("claude", explicit_command, Persist::Yes), explicit_command);
  EXPECT_EQ(hm_test::error_of([&] { resolve_agent_launch_command("claude", "./missing --x", Persist::Yes); }),
            "agent executable does not exist: ./missing: No such file or directory");
  EXPECT_EQ(hm_test::error_of([] { resolve_agent_launch_command("codex", "codex", Persist::Yes); }),
            "agent executable 'codex' was not found in PATH");
  EXPECT_EQ(hm_test::error_of([] { resolve_agent_launch_command("codex", "  ", Persist::Yes); }),
            "launch command is empty");
  EXPECT_EQ(settings_text(), "");
}

}  // namespace

}  // namespace hm_launcher::executable
