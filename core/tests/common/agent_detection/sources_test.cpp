/*
 * Checks the catalog that says how each agent is started, asked for its version, installed and
 * upgraded. The first tests hold the built-in text to fixed tables of agents, packages and
 * commands and try the lookup functions on it. The reader tests then feed small TOML texts to
 * parse_source_catalog to pin its accepted forms, its defaults and its error messages. The last
 * tests cover splitting a command into its first word and quoting a word for the shell.
 */
#include "common/agent_detection/sources.hpp"

#include "common/error.hpp"
#include "common/resources/agent_sources_toml.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace ad = common::agent_detection;
using Strings = std::vector<std::string>;
using Opt = std::optional<std::string>;

// Returns the full error text for a catalog that must be rejected, and checks on the way that
// message() holds the context alone. If parsing succeeds it records a failure and returns an empty
// string, so the caller carries on with its remaining cases.
std::string parse_error(std::string_view text) {
  try {
    ad::parse_source_catalog(text);
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "parse agent-sources.toml");
    return e.what();
  }
  ADD_FAILURE() << "no error for: " << text;
  return {};
}

// Compares the whole text, comments and spacing included, so the embedded copy and the data file
// cannot drift apart.
TEST(AgentSourceCatalog, CompiledInTextIsTheSourceFile) {
  EXPECT_EQ(common::resources::agent_sources_toml(),
            hm_test::read_file(hm_test::source_path("core/common/resources/data/agent-sources.toml")));
}

// The order is read from the raw text because the parsed catalog iterates by key and no longer
// shows how the text was arranged.
TEST(AgentSourceCatalog, AgentsProgramsAndSourcesInTextOrder) {
  const std::string text(common::resources::agent_sources_toml());
  // The text lists agents, and each agent's sources, in this order.
  const std::vector<std::pair<std::string, Strings>> expected = {
      {"codex", {"npm_global", "bun_global", "homebrew_cask", "native"}},
      {"claude", {"npm_global", "homebrew_cask", "native"}},
      {"pi", {"npm_global", "homebrew_formula"}},
      {"gemini", {"npm_global", "homebrew_formula"}},
      {"opencode", {"npm_global", "homebrew_formula"}},
      {"cursor", {"homebrew_cask", "native"}},
      {"kiro", {"homebrew_cask", "native"}},
      {"qwen-code", {"npm_global", "homebrew_formula"}},
  };
  std::vector<std::pair<std::string, Strings>> in_text;
  // Group 1 is the agent id and group 2 the source kind, which is unmatched for an agent's own
  // header. For example, [agents.codex.sources.npm_global] gives "codex" and "npm_global", while
  // [agents.codex] gives "codex" alone.
  static const std::regex header(R"(^\[agents\.([a-z-]+)(?:\.sources\.([a-z_]+))?\]$)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, header)) continue;
    // A source is filed under the last agent header seen, so the text must put an agent's own
    // table before the tables of its sources.
    if (!m[2].matched) in_text.push_back({m[1], {}});
    else in_text.back().second.push_back(m[2]);
  }
  EXPECT_EQ(in_text, expected);

  const std::map<std::string, std::string> programs = {
      {"codex", "codex"},       {"claude", "claude"},       {"pi", "pi"},         {"gemini", "gemini"},
      {"opencode", "opencode"}, {"cursor", "cursor-agent"}, {"kiro", "kiro-cli"}, {"qwen-code", "qwen"}};
  const ad::AgentSourceCatalog catalog = ad::source_catalog();
  ASSERT_EQ(catalog.agents.size(), programs.size());
  // With equal sizes and every id found by at, which throws for an unknown one, the two sets of
  // ids must be identical.
  for (const auto& [id, spec] : catalog.agents) {
    EXPECT_EQ(spec.program, programs.at(id)) << id;
    EXPECT_EQ(spec.version_arg, "--version") << id;
  }
}

// Every key of the text is one the reader knows: it skips unknown keys, so a
// misspelt one would quietly read as absent.
TEST(AgentSourceCatalog, TextUsesOnlyDeclaredKeys) {
  const toml::table root = toml::parse(common::resources::agent_sources_toml());
  const std::set<std::string> agent_keys = {"program", "version_arg", "sources"};
  const std::set<std::string> source_keys = {"label", "package", "install", "upgrade"};
  const std::set<std::string> command_keys = {"macos", "linux", "windows"};
  // The single top-level key is the agents table. Anything added beside it fails here, though the
  // reader itself would ignore it.
  ASSERT_EQ(root.size(), 1u);
  for (const auto& [id, agent] : *root["agents"].as_table()) {
    for (const auto& [key, value] : *agent.as_table()) EXPECT_TRUE(agent_keys.count(std::string(key.str()))) << key;
    // The walk dereferences the tables directly, so the built-in text has to give each agent a
    // sources table and write its commands as tables, not in the array form that the reader also
    // accepts.
    for (const auto& [kind, source] : *agent.as_table()->get("sources")->as_table()) {
      for (const auto& [key, value] : *source.as_table()) {
        EXPECT_TRUE(source_keys.count(std::string(key.str()))) << id << "." << kind << "." << key;
        if (key == "install" || key == "upgrade") {
          for (const auto& [os, text] : *value.as_table()) EXPECT_TRUE(command_keys.count(std::string(os.str()))) << os;
        }
      }
    }
  }
}

// Holds the npm entry of six agents to one pattern, so a new package name has to be changed both
// in the data and in this table.
TEST(AgentSourceCatalog, NpmSourcesInstallAndUpgradeTheLatestPackageEverywhere) {
  const std::map<std::string, std::string> packages = {{"codex", "@openai/codex"},
                                                       {"claude", "@anthropic-ai/claude-code"},
                                                       {"pi", "@earendil-works/pi-coding-agent"},
                                                       {"gemini", "@google/gemini-cli"},
                                                       {"opencode", "opencode-ai"},
                                                       {"qwen-code", "@qwen-code/qwen-code"}};
  const ad::AgentSourceCatalog catalog = ad::source_catalog();
  for (const auto& [id, package] : packages) {
    const ad::AgentSourceSpec& npm = catalog.agents.at(id).sources.at("npm_global");
    const std::string command = "npm install -g " + package + "@latest";
    // The three members are macOS, Linux and Windows, in that order. npm takes the same command on
    // each of them, and upgrading is the same as installing the latest version again.
    const ad::PlatformCommand all{command, command, command};
    EXPECT_EQ(npm.label, "npm global") << id;
    EXPECT_EQ(npm.package, package) << id;
    EXPECT_EQ(npm.install, all) << id;
    EXPECT_EQ(npm.upgrade, all) << id;
  }
}

TEST(AgentSourceCatalog, BunAndHomebrewSourcesUpgradeOnly) {
  // One expected source: where to find it, then its label, package and upgrade commands. Install
  // has no column because it must be empty for all rows.
  struct Row {
    std::string id, kind;
    Opt label, package;
    ad::PlatformCommand upgrade;
  };
  const std::string bun = "bun add -g @openai/codex@latest";
  // The brew commands fill just the first, macOS member and leave Linux and Windows empty, while
  // the Bun command is given for all three. Homebrew rows also carry no package, which matters for
  // the lookups tested further down.
  const std::vector<Row> rows = {
      {"codex", "bun_global", "Bun global", "@openai/codex", {bun, bun, bun}},
      {"codex", "homebrew_cask", "Homebrew cask", {}, {"brew upgrade --cask codex", {}, {}}},
      {"claude", "homebrew_cask", "Homebrew cask", {}, {"brew upgrade --cask claude-code", {}, {}}},
      {"cursor", "homebrew_cask", "Homebrew cask", {}, {"brew upgrade --cask cursor-cli", {}, {}}},
      {"kiro", "homebrew_cask", "Homebrew cask", {}, {"brew upgrade --cask --greedy kiro-cli", {}, {}}},
      {"pi", "homebrew_formula", "Homebrew formula", {}, {"brew upgrade --formula pi-coding-agent", {}, {}}},
      {"gemini", "homebrew_formula", "Homebrew formula", {}, {"brew upgrade --formula gemini-cli", {}, {}}},
      {"opencode", "homebrew_formula", "Homebrew formula", {}, {"brew upgrade --formula opencode", {}, {}}},
      {"qwen-code", "homebrew_formula", "Homebrew formula", {}, {"brew upgrade --formula qwen-code", {}, {}}},
  };
  const ad::AgentSourceCatalog catalog = ad::source_catalog();
  for (const Row& row : rows) {
    const ad::AgentSourceSpec& source = catalog.agents.at(row.id).sources.at(row.kind);
    EXPECT_EQ(source.label, row.label) << row.id << " " << row.kind;
    EXPECT_EQ(source.package, row.package) << row.id << " " << row.kind;
    // An empty install command means the source can be recognised and upgraded but offers no way
    // to install the agent.
    EXPECT_EQ(source.install, ad::PlatformCommand{}) << row.id << " " << row.kind;
    EXPECT_EQ(source.upgrade, row.upgrade) << row.id << " " << row.kind;
  }
}

TEST(AgentSourceCatalog, NativeInstallersHaveTheVendorCommands) {
  const ad::AgentSourceCatalog catalog = ad::source_catalog();
  // The patterns are matched to the ids below by position, so the lists must keep the same order.
  // The host is left open as lower-case letters and dots, but the rest of the command is fixed,
  // since regex_match has to cover the whole string.
  const std::regex unix_forms[] = {
      std::regex(R"(curl -fsSL https://[a-z.]+/codex/install\.sh \| sh)"),
      std::regex(R"(curl -fsSL https://[a-z.]+/install\.sh \| bash)"),
      std::regex(R"(curl https://[a-z.]+/install -fsS \| bash)"),
      std::regex(R"(curl -fsSL https://[a-z.]+/install \| bash)"),
  };
  const std::regex windows_forms[] = {
      std::regex(R"(powershell -ExecutionPolicy ByPass -c "irm https://[a-z.]+/codex/install\.ps1 \| iex")"),
      std::regex(R"(powershell -ExecutionPolicy ByPass -c "irm https://[a-z.]+/install\.ps1 \| iex")"),
      std::regex(R"(powershell -ExecutionPolicy ByPass -c "irm https://[a-z.]+/install\.ps1 \| iex")"),
      std::regex(R"(powershell -ExecutionPolicy ByPass -c "irm 'https://[a-z.]+/install\.ps1' \| iex")"),
  };
  const Strings ids = {"codex", "claude", "cursor", "kiro"};
  for (size_t i = 0; i < ids.size(); ++i) {
    const ad::AgentSourceSpec& native = catalog.agents.at(ids[i]).sources.at("native");
    EXPECT_EQ(native.label, "Native installer");
    EXPECT_FALSE(native.package);
    // All three commands are asserted before the optionals are dereferenced below.
    ASSERT_TRUE(native.install.on_macos && native.install.on_linux && native.install.on_windows) << ids[i];
    EXPECT_EQ(native.install.on_macos, native.install.on_linux);
    EXPECT_TRUE(std::regex_match(*native.install.on_linux, unix_forms[i])) << *native.install.on_linux;
    EXPECT_TRUE(std::regex_match(*native.install.on_windows, windows_forms[i])) << *native.install.on_windows;
    // Kiro is the exception: its upgrade is the program's bare name, while the other three run
    // their installer again.
    if (ids[i] == "kiro") EXPECT_EQ(native.upgrade, (ad::PlatformCommand{"kiro-cli", "kiro-cli", "kiro-cli"}));
    else EXPECT_EQ(native.upgrade, native.install) << ids[i];
  }
}

TEST(AgentSourceCatalog, LookupsOnTheBuiltInCatalog) {
  // A source without a package of its own borrows the first one found among the agent's sources.
  // The codex cask has none, so the answer comes from bun_global, not from the cask's own command.
  EXPECT_EQ(ad::source_package("codex", "homebrew_cask"), "@openai/codex");  // bun_global is first in key order
  EXPECT_EQ(ad::source_package("claude", "native"), "@anthropic-ai/claude-code");
  // No source of cursor has a package, so there is nothing to borrow, whichever kind is asked for.
  EXPECT_EQ(ad::source_package("cursor", "native"), std::nullopt);
  EXPECT_EQ(ad::source_package("cursor", "npm_global"), std::nullopt);
  EXPECT_EQ(ad::source_package("hm-agent", "npm_global"), std::nullopt);

  // The answer follows from whether the agent has an npm_global source. Cursor and kiro are in the
  // catalog without one, and the other two ids are not in it at all.
  for (const char* id : {"codex", "claude", "pi", "gemini", "opencode", "qwen-code"})
    EXPECT_TRUE(ad::agent_uses_npm_install(id)) << id;
  for (const char* id : {"cursor", "kiro", "hm-agent", "nobody"}) EXPECT_FALSE(ad::agent_uses_npm_install(id)) << id;

  // The template is chosen for the platform the test runs on. The cask has a command for macOS
  // only, so elsewhere the lookup finds nothing.
  EXPECT_EQ(ad::source_command_template("codex", "homebrew_cask", "upgrade"), std::nullopt);
  EXPECT_EQ(ad::source_command_template("kiro", "native", "upgrade"), "kiro-cli");
  // A known source without a command for the action gives no value, just like an unknown action,
  // kind or agent. Action names are case-sensitive, so "Install" is unknown.
  EXPECT_EQ(ad::source_command_template("codex", "bun_global", "install"), std::nullopt);
  EXPECT_EQ(ad::source_command_template("codex", "bun_global", "upgrade"), "bun add -g @openai/codex@latest");
  EXPECT_EQ(ad::source_command_template("codex", "npm_global", "Install"), std::nullopt);
  EXPECT_EQ(ad::source_command_template("codex", "snap", "install"), std::nullopt);
  EXPECT_EQ(ad::source_command_template("nobody", "npm_global", "install"), std::nullopt);

  // A package recorded for the source is returned as it is, even for a kind that has nothing to do
  // with Homebrew.
  EXPECT_EQ(ad::homebrew_package_name("claude", "npm_global"), "@anthropic-ai/claude-code");
  EXPECT_EQ(ad::homebrew_package_name("gemini", "homebrew_formula"), std::nullopt);  // macOS command only
  EXPECT_EQ(ad::homebrew_package_name("kiro", "native"), "kiro-cli");
  EXPECT_EQ(ad::homebrew_package_name("nobody", "homebrew_cask"), std::nullopt);
}

// Unlike source_package above, this lookup does not borrow a package for every kind: the same
// codex cask that gave "@openai/codex" there gives nothing here.
TEST(AgentSourceCatalog, PackageForSourceFallsBackOnlyForNpmKinds) {
  const ad::AgentCommandSpec codex = ad::agent_command_spec(ad::source_catalog(), "codex");
  EXPECT_EQ(ad::package_for_source(codex, "homebrew_cask"), std::nullopt);
  // npm_managed is not among codex's sources in the catalog, so the package has to come from the
  // agent's other sources.
  EXPECT_EQ(ad::package_for_source(codex, "npm_managed"), "@openai/codex");
  EXPECT_EQ(ad::package_for_source(codex, "bun_global"), "@openai/codex");
  EXPECT_EQ(ad::package_for_source(codex, "path"), std::nullopt);
  const ad::AgentCommandSpec cursor = ad::agent_command_spec(ad::source_catalog(), "cursor");
  // The fallback applies to this kind, but cursor has no package anywhere to fall back on.
  EXPECT_EQ(ad::package_for_source(cursor, "npm_managed"), std::nullopt);
}

TEST(AgentSourceCatalog, CommandSpecFromEitherCatalog) {
  const ad::AgentSourceCatalog catalog = ad::source_catalog();
  const ad::AgentCommandSpec cursor = ad::agent_command_spec(catalog, "cursor");
  EXPECT_EQ(cursor.program, "cursor-agent");
  EXPECT_EQ(cursor.version_arg, "--version");
  // The kinds are collected in key order, which here happens to match the order in the text.
  Strings kinds;
  for (const auto& [kind, source] : cursor.sources) kinds.push_back(kind);
  EXPECT_EQ(kinds, (Strings{"homebrew_cask", "native"}));

  // Known only to the agents catalog: the first word of its terminal command ("hm tui").
  const ad::AgentCommandSpec hm = ad::agent_command_spec(catalog, "hm-agent");
  EXPECT_EQ(hm.program, "hm");
  EXPECT_EQ(hm.version_arg, "--version");
  EXPECT_TRUE(hm.sources.empty());

  // Lookups are exact: an alias or another case is not an id.
  for (const char* id : {"nobody", "Codex", "claude-code"}) {
    try {
      ad::agent_command_spec(catalog, id);
      // Reached only when the lookup did not throw. The failure is recorded and the loop goes on
      // to the next id.
      ADD_FAILURE() << id;
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("agent '") + id + "' not found");
    }
  }
}

TEST(AgentSourceCatalogReader, TablesInlineTablesAndArraysWithDefaults) {
  // The same data can be written as tables, inline tables or arrays. In an array, position stands
  // for the field: program, version argument, sources for an agent; label, package, install,
  // upgrade for a source; macOS, Linux, Windows for a command. Members left off the end take their
  // defaults. TOML lets [agents] follow [agents.a] because the parent table had not been defined
  // explicitly before.
  const ad::AgentSourceCatalog catalog = ad::parse_source_catalog(R"(
[agents.a]
program = "a-cli"
future_key = 1

[agents.a.sources.npm_global]
label = "npm"
package = "@x/a"
install = { linux = "npm i -g @x/a", haiku = "?" }
upgrade = ["m", "l", "w"]

[agents]
b = ["b-cli"]
c = ["c-cli", "-V", { native = ["Native", "pkg", ["mi"], { linux = "up" }], brew = [] }]
d = { program = "d-cli", sources = { s = {} } }
)");
  ASSERT_EQ(catalog.agents.size(), 4u);
  const ad::AgentCommandSpec& a = catalog.agents.at("a");
  EXPECT_EQ(a.program, "a-cli");
  EXPECT_EQ(a.version_arg, "--version");
  const ad::AgentSourceSpec& npm = a.sources.at("npm_global");
  EXPECT_EQ(npm.label, "npm");
  EXPECT_EQ(npm.package, "@x/a");
  // The unknown key haiku is skipped without an error, and so is future_key above. Just the Linux
  // member is set.
  EXPECT_EQ(npm.install, (ad::PlatformCommand{{}, "npm i -g @x/a", {}}));
  EXPECT_EQ(npm.upgrade, (ad::PlatformCommand{"m", "l", "w"}));

  // An array with the program alone is enough; the version argument defaults to "--version" and
  // the sources to none.
  EXPECT_EQ(catalog.agents.at("b"), (ad::AgentCommandSpec{"b-cli", "--version", {}}));
  const ad::AgentCommandSpec& c = catalog.agents.at("c");
  EXPECT_EQ(c.version_arg, "-V");
  // Array and table forms can be mixed within one source: ["mi"] sets the first member, macOS, of
  // install, and { linux = "up" } sets the second member of upgrade.
  EXPECT_EQ(c.sources.at("native"), (ad::AgentSourceSpec{"Native", "pkg", {"mi", {}, {}}, {{}, "up", {}}}));
  // A source may be empty in either form, [] here and {} below, and then has all its fields
  // absent. An agent may not, since its program is required.
  EXPECT_EQ(c.sources.at("brew"), ad::AgentSourceSpec{});
  EXPECT_EQ(catalog.agents.at("d").sources.at("s"), ad::AgentSourceSpec{});

  // Text without an agents table is a valid, empty catalog and not an error.
  EXPECT_TRUE(ad::parse_source_catalog("").agents.empty());
  EXPECT_TRUE(ad::parse_source_catalog("other = 1").agents.empty());
}

TEST(AgentSourceCatalogReader, RejectsWhatTheRulesDoNotAllow) {
  struct Case {
    const char* text;
    const char* cause;
  };
  // Each cause is the part of the message that must appear. An agent array may have one to three
  // elements, so lengths 0 and 4 are both refused. The last two cases break TOML's own rules, a
  // repeated key and an unclosed header, and show that syntax errors get the same prefix as errors
  // in the data.
  const Case cases[] = {
      {"[agents.a]\nversion_arg = \"-v\"", "missing field `program`"},
      {"[agents]\na = []", "invalid length 0, expected struct AgentCommandSpec with 3 elements"},
      {"[agents]\na = [\"a\", \"-v\", {}, 4]", "invalid length 4, expected struct AgentCommandSpec"},
      {"[agents]\na = \"a-cli\"", "invalid type: string \"a-cli\", expected struct AgentCommandSpec"},
      {"[agents]\na = 5", "invalid type: integer `5`, expected struct AgentCommandSpec"},
      {"agents = [[\"a\"]]", "invalid type: sequence, expected a map"},
      {"[agents.a]\nprogram = \"a\"\nsources = [[\"npm\"]]", "invalid type: sequence, expected a map"},
      {"[agents.a]\nprogram = 1", "invalid type: integer `1`, expected a string"},
      {"[agents.a]\nprogram = \"a\"\n[agents.a.sources.s]\ninstall = \"npm i\"",
       "invalid type: string \"npm i\", expected struct PlatformCommand"},
      {"[agents.a]\nprogram = \"a\"\n[agents.a.sources.s]\nlabel = true", "invalid type: boolean `true`"},
      {"[agents.a]\nprogram = \"a\"\nprogram = \"b\"", "cannot redefine existing string 'program'"},
      {"[agents.a\nprogram = \"a\"", "line 1"},
  };
  for (const Case& c : cases) {
    std::string error = parse_error(c.text);
    EXPECT_TRUE(error.starts_with("parse agent-sources.toml: ")) << error;
    // The cause is searched for rather than compared whole, because the message may carry further
    // details around it.
    EXPECT_NE(error.find(c.cause), std::string::npos) << c.text << "\n -> " << error;
  }
}

// Text that is empty or all white space has no first word, so the result is absent rather than an
// empty string.
TEST(AgentSourceCatalogWords, FirstWordOfACommand) {
  EXPECT_EQ(ad::program_from_command(""), std::nullopt);
  EXPECT_EQ(ad::program_from_command(" \t\n"), std::nullopt);
  EXPECT_EQ(ad::program_from_command("\tclaude --permission-mode acceptEdits"), "claude");
  // White space outside ASCII separates words too. The literal is split in two because the "c" of
  // "chat" is a hex digit and would otherwise be read as part of the escape before it.
  EXPECT_EQ(ad::program_from_command("\xE3\x80\x80kiro-cli\xC2\xA0"
                                     "chat"),
            "kiro-cli");
  EXPECT_EQ(ad::program_from_command("codex"), "codex");
}

TEST(AgentSourceCatalogWords, ShellQuoting) {
  // Words made of plain characters stay as they are, and others are put in single quotes. An empty
  // word becomes '' so that it still counts as an argument. A quote or exclamation mark cannot
  // stay inside: the quotes are closed, the character is escaped with a backslash and the quotes
  // are opened again, so it's becomes 'it', \' and 's' joined together. A leading tilde is quoted,
  // which keeps the shell from expanding it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"/usr/local/bin/codex", "/usr/local/bin/codex"},
      {"a+b,c-d.e/f=g_h", "a+b,c-d.e/f=g_h"},
      {"/opt/my tools/claude", "'/opt/my tools/claude'"},
      {"it's", "'it'\\''s'"},
      {"wow!", "'wow'\\!''"},
      {"$HOME;rm", "'$HOME;rm'"},
      {"~/bin/codex", "'~/bin/codex'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(ad::shell_command_word(word), quoted) << word;
  EXPECT_EQ(ad::default_version_arg(), "--version");
}

}  // namespace
