/*
 * Checks how an agent's start and resume commands, arguments and environment are chosen from the
 * launch catalog, for the Linux platform and an optional terminal. The first tests go through the
 * built-in catalogs and their lookup by id or alias; the later ones parse small entries of their
 * own, so that each layer can be told apart by its value. Commands are picked from the most
 * specific layer that has one, while launch arguments add up and environment values override each
 * other layer by layer. The expected values hold only when the tests run on Linux.
 */
#include "common/resources/agent_launch.hpp"

#include "catalog_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using common::resources::AgentLaunchConfig;
using common::resources::EnvPairs;
using common::resources::kAgentLaunches;
using common::resources::parse_agent_launches;
using common::resources::render_launch_template_arg;
using common::resources::ResumeCommand;
using Strings = std::vector<std::string>;

std::string agent_launch_parse_error(std::string_view text) {
  return hm_test::catalog::error_text([&] { parse_agent_launches(text); });
}

// Wraps the members in a catalog with the single agent "a", so `"args":["x"]` is parsed as
// `{"a":{"args":["x"]}}`. The entry is returned by value because the parsed catalog is gone after
// the return.
AgentLaunchConfig launch_entry(const std::string& members) {
  return parse_agent_launches(R"({"a":{)" + members + "}}").at("a");
}

TEST(AgentLaunch, EveryAgentOnLinuxWithAnyTerminal) {
  // Shared by the two rows that expect the same update settings, gemini and qwen-code.
  const EnvPairs no_update = {{"NO_UPDATE_NOTIFIER", "1"}, {"NPM_CONFIG_UPDATE_NOTIFIER", "false"}};
  struct Row {
    const char* id;
    const char* command;
    Strings args;
    EnvPairs env;
    std::optional<ResumeCommand> resume;  // for the session "abc"
  };
  const Row rows[] = {
      {"hm-agent", "hm tui", {}, {}, std::nullopt},
      {"claude",
       "claude --permission-mode acceptEdits",
       {},
       {{"DISABLE_AUTOUPDATER", "1"}, {"DISABLE_UPDATES", "1"}},
       ResumeCommand{"claude", {"--resume", "abc", "--permission-mode", "acceptEdits"}}},
      {"claude-desktop", "open -a Claude", {}, {}, std::nullopt},
      {"codex", "codex", {"-c", "check_for_update_on_startup=false"}, {}, ResumeCommand{"codex", {"resume", "abc"}}},
      {"codex-desktop", "open -b com.openai.codex", {}, {}, std::nullopt},
      {"pi", "pi", {}, {}, ResumeCommand{"pi", {"--session", "abc"}}},
      {"gemini", "gemini", {}, no_update, ResumeCommand{"gemini", {"--resume", "abc"}}},
      {"opencode", "opencode", {}, {}, ResumeCommand{"opencode", {"--session", "abc"}}},
      {"cursor", "cursor-agent", {}, {}, ResumeCommand{"cursor-agent", {"--resume", "abc"}}},
      {"kiro", "kiro-cli", {}, {}, std::nullopt},
      {"qwen-code", "qwen", {}, no_update, ResumeCommand{"qwen", {"--resume", "abc"}}},
  };
  size_t checked = 0;
  for (const auto& agent : common::resources::kAgents) {
    const Row* row = nullptr;
    for (const auto& r : rows)
      if (agent.id == r.id) row = &r;
    // An agent added to the catalog without a row here stops the test. Together with the count
    // after the loop, this also finds a row whose agent is gone.
    ASSERT_NE(row, nullptr) << agent.id;
    ++checked;
    EXPECT_EQ(agent.launch_command_for_current_platform(), row->command) << agent.id;
    // Rows with nullopt expect no resume command at all, not an empty one.
    EXPECT_EQ(agent.launch_resume_for_current_platform("abc"), row->resume) << agent.id;
    // The built-in catalog has no terminal keys: naming a terminal changes nothing.
    for (std::optional<std::string_view> terminal :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"kitty"},
          std::optional<std::string_view>{"gnome-terminal"}, std::optional<std::string_view>{""}}) {
      const std::string where = agent.id + " in " + std::string(terminal.value_or("<none>"));
      EXPECT_EQ(agent.launch_command_for_terminal(terminal), row->command) << where;
      EXPECT_EQ(agent.launch_args_for_terminal(terminal), row->args) << where;
      EXPECT_EQ(agent.launch_env_for_terminal(terminal), row->env) << where;
      EXPECT_EQ(agent.launch_resume_for_terminal("abc", terminal), row->resume) << where;
    }
  }
  EXPECT_EQ(checked, std::size(rows));
  // The agent catalog's resume template plays no part.
  EXPECT_FALSE(common::resources::agent_by_id("kiro")->launch_resume_for_current_platform("abc"));
}

// Lookup ignores case and surrounding white space: " CLAUDE-CODE\t" finds "claude". `hm-agent` is
// a known agent but has no launch entry, so it gives nullptr just as an unknown name does.
TEST(AgentLaunch, EntriesAreFoundByIdOrAliasInAnyCase) {
  struct Case {
    const char* name;
    const char* key;  // nullptr: no launch_entry
  };
  const Case cases[] = {
      {" CLAUDE-CODE\t", "claude"}, {"CLAUDE", "claude"},  {"open-code", "opencode"}, {"qwen", "qwen-code"},
      {"codex", "codex"},           {"hm-agent", nullptr}, {"nobody", nullptr},       {"", nullptr},
  };
  for (const auto& c : cases) {
    const AgentLaunchConfig* found = common::resources::agent_launch_by_id(c.name);
    if (c.key == nullptr) EXPECT_EQ(found, nullptr) << c.name;
    else EXPECT_EQ(found, &kAgentLaunches->at(c.key)) << c.name;
  }
}

// The order is platform with terminal, then terminal, then platform, then the base command. For
// "xterm" on Linux both `linux-xterm` and `in-xterm` apply and the first wins; "foot" has no
// terminal command, so `on-linux` is left.
TEST(AgentLaunch, CommandSelectionOrder) {
  const auto full = launch_entry(R"("command":"base","platform_commands":{"linux":"on-linux","macos":"on-mac"},
      "terminal_commands":{"kitty":"in-kitty","xterm":"in-xterm"},
      "platform_terminal_commands":{"linux":{"xterm":"linux-xterm"},"macos":{"kitty":"mac-kitty"}})");
  struct Case {
    std::optional<std::string_view> terminal;
    const char* command;
  };
  const Case cases[] = {
      {std::nullopt, "on-linux"},
      {"xterm", "linux-xterm"},
      {"kitty", "in-kitty"},  // "linux" is there but without "kitty": the terminal's own command
      {"foot", "on-linux"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(full.command_for_terminal(c.terminal), c.command) << c.terminal.value_or("<none>");

  // Commands for another platform do not count, so the base command is used.
  EXPECT_EQ(launch_entry(R"("command":"base","platform_commands":{"windows":"w"})").command_for_terminal("kitty"),
            "base");
  // Arguments alone do not make a command, and null counts as absent.
  EXPECT_EQ(launch_entry(R"("command":null,"args":["x"])").command_for_terminal(std::nullopt), std::nullopt);
  // An empty string is a value that was chosen, unlike null, so it comes back as "" and not as
  // nullopt.
  EXPECT_EQ(launch_entry(R"("platform_commands":{"linux":""})").command_for_terminal(std::nullopt), "");
}

// Arguments are appended from general to specific, which for kitty gives a, l, k, lk. Environment
// layers follow the same order but replace equal names: C is 2 from the platform, then 3 from the
// terminal, and D goes from 3 to 4. Names differ by case, and the result is sorted by byte, so "a"
// comes after "Z".
TEST(AgentLaunch, ArgumentsAndEnvironmentLayers) {
  const auto e = launch_entry(R"("args":["a"],"platform_args":{"linux":["l"],"macos":["m"]},
      "terminal_args":{"kitty":["k"]},"platform_terminal_args":{"linux":{"kitty":["lk"]},"windows":{"kitty":["wk"]}},
      "env":{"A":"1","B":"1","a":"lower"},"platform_env":{"linux":{"B":"2","C":"2"},"macos":{"A":"mac"}},
      "terminal_env":{"kitty":{"C":"3","D":"3"}},"platform_terminal_env":{"linux":{"kitty":{"D":"4","Z":"z"}}})");
  EXPECT_EQ(e.args_for_terminal(std::nullopt), (Strings{"a", "l"}));
  EXPECT_EQ(e.args_for_terminal("kitty"), (Strings{"a", "l", "k", "lk"}));
  EXPECT_EQ(e.args_for_terminal("xterm"), (Strings{"a", "l"}));
  EXPECT_EQ(e.env_for_terminal(std::nullopt), (EnvPairs{{"A", "1"}, {"B", "2"}, {"C", "2"}, {"a", "lower"}}));
  EXPECT_EQ(e.env_for_terminal("kitty"),
            (EnvPairs{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"Z", "z"}, {"a", "lower"}}));
}

// Without a `resume` record there is no resume command, even where the entry has a command. With
// one, the program comes from the record's own layers, then from the entry's selection, then from
// the agent catalog's command passed as the last argument. The layers rank as for launching:
// "foot" gets `rlf`, "kitty" gets `rk` before the platform's `rl`, and no terminal gets `rl`.
// Unlike launch arguments, the platform's argument list replaces the general one.
TEST(AgentLaunch, ResumeCommandSelection) {
  struct Case {
    const char* members;
    std::optional<std::string_view> terminal;
    std::optional<ResumeCommand> resume;  // session "S", agent catalog command "agent-cmd"
  };
  const Case cases[] = {
      {R"("command":"x")", std::nullopt, std::nullopt},
      {R"("command":"x","resume":null)", std::nullopt, std::nullopt},
      // A resume record with only arguments takes the launch_entry's own command selection ...
      {R"("command":"x --flag","terminal_commands":{"kitty":"kx"},"resume":{"args":["{session_id}"]})", "kitty",
       ResumeCommand{"kx", {"S"}}},
      {R"("command":"x --flag","resume":{"args":["{session_id}"]})", std::nullopt, ResumeCommand{"x --flag", {"S"}}},
      // ... and the agent catalog's terminal command when the launch_entry selects none.
      {R"("resume":{})", std::nullopt, ResumeCommand{"agent-cmd", {}}},
      {R"("command":"x","resume":{"command":"r","platform_commands":{"linux":"rl"},"terminal_commands":{"kitty":"rk"},
          "platform_terminal_commands":{"linux":{"foot":"rlf"}}})",
       std::nullopt, ResumeCommand{"rl", {}}},
      {R"("resume":{"command":"r","platform_commands":{"linux":"rl"},"terminal_commands":{"kitty":"rk"},
          "platform_terminal_commands":{"linux":{"foot":"rlf"}}})",
       "kitty", ResumeCommand{"rk", {}}},
      {R"("resume":{"command":"r","platform_commands":{"linux":"rl"},"terminal_commands":{"kitty":"rk"},
          "platform_terminal_commands":{"linux":{"foot":"rlf"}}})",
       "foot", ResumeCommand{"rlf", {}}},
      // The platform's list stands instead of `args`; terminal lists follow.
      {R"("resume":{"command":"r","args":["a","{session_id}"],"platform_args":{"linux":["--id={session_id}"]},
          "terminal_args":{"kitty":["k"]},"platform_terminal_args":{"linux":{"kitty":["lk {session_id}"]}}})",
       "kitty", ResumeCommand{"r", {"--id=S", "k", "lk S"}}},
      {R"("resume":{"command":"r","args":["a","{session_id}"],"platform_args":{"macos":["m"]}})", "kitty",
       ResumeCommand{"r", {"a", "S"}}},
      // Program texts take no placeholder.
      {R"("resume":{"command":"r {session_id}"})", std::nullopt, ResumeCommand{"r {session_id}", {}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launch_entry(c.members).resume_for_terminal("S", c.terminal, "agent-cmd"), c.resume) << c.members;
}

// Filling is a plain text replacement of each `{session_id}`: in `{{session_id}}` the outer braces
// stay, giving `{1}`. Other names in braces and an unclosed placeholder are left as written.
TEST(AgentLaunch, SessionIdFilling) {
  struct Case {
    const char* arg;
    const char* session;
    const char* out;
  };
  const Case cases[] = {
      {"{session_id}", "abc", "abc"},
      {"{session_id}", "", ""},
      {"--s={session_id},{session_id}", "x y", "--s=x y,x y"},
      {"{session_id}", "{session_id}", "{session_id}"},  // the inserted text is not scanned again
      {"{{session_id}}", "1", "{1}"},
      {"{cwd} {session}", "1", "{cwd} {session}"},
      {"plain", "1", "plain"},
      {"", "1", ""},
      {"{session_id", "1", "{session_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_launch_template_arg(c.arg, c.session), c.out) << c.arg;
  // The id holds a space and quotes to show that it stays within one argument. The apostrophes in
  // the second template are ordinary characters and come out in the result too.
  const auto resume = launch_entry(R"("resume":{"command":"r","args":["{session_id}","'{session_id}'"]})")
                          .resume_for_terminal("it's \"quoted\"", std::nullopt, "");
  EXPECT_EQ(resume->args, (Strings{"it's \"quoted\"", "'it's \"quoted\"'"})) << "one argument each, nothing quoted";
}

TEST(AgentLaunch, ReadingRules) {
  // Of an agent id given twice the later launch_entry wins; unknown keys, also environment keys in
  // `resume`, are skipped; `command` and `resume` accept null.
  auto launches = parse_agent_launches(
      R"({"a":{"command":"first"},"a":{"command":"second","colour":1,"resume":{"env":{"X":"1"},"args":["r"]}},
          "b":{"command":null,"resume":null}})");
  ASSERT_EQ(launches.size(), 2u);
  // Repeating an agent id is allowed, but repeating a field inside one entry is an error, as the
  // `command` case below shows.
  EXPECT_EQ(launches.at("a").command, "second");
  EXPECT_EQ(launches.at("a").resume->args, Strings{"r"});
  EXPECT_FALSE(launches.at("b").command);
  EXPECT_FALSE(launches.at("b").resume);
  EXPECT_TRUE(parse_agent_launches("{}").empty());

  struct Case {
    const char* text;
    const char* error;
  };
  // Null is refused for an entry itself, for `args` and for a platform's environment map. The
  // parser's text keeps its position and comes after a prefix naming the catalog.
  const Case cases[] = {
      {R"({"a":null})", "invalid type: null, expected struct AgentLaunchConfig at line 1 column 9"},
      {R"({"a":"codex"})", "invalid type: string \"codex\", expected struct AgentLaunchConfig at line 1 column 12"},
      {R"({"a":{"resume":true}})",
       "invalid type: boolean `true`, expected struct AgentLaunchResumeConfig at line 1 column 19"},
      {R"({"a":{"args":null}})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"a":{"env":{"X":1}}})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"a":{"platform_env":{"linux":null}}})", "invalid type: null, expected a map at line 1 column 34"},
      {R"({"a":{"command":"x","command":"y"}})", "duplicate field `command` at line 1 column 29"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent_launch_parse_error(c.text), std::string("Failed to parse agent-launch.json: ") + c.error) << c.text;
}

}  // namespace
