/*
 * Checks the agent catalog reader and its lookups: what the built-in records hold, how ids,
 * aliases and raw names resolve, which agents may run over the agent protocol, and what the
 * current platform selects. Built-in data is reached through kAgents and the lookup functions,
 * while parse_agents is fed small catalogs, many of them built by entry and one_agent, for cases
 * the built-in text does not have. Lookups hand back pointers into one shared list, so some tests
 * compare addresses as well as values. The platform expectations hold on a Linux host.
 */
#include "common/resources/agents.hpp"

#include "catalog_text.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::resources::AgentDef;
using common::resources::kAgents;
using common::resources::parse_agents;
using Strings = std::vector<std::string>;

// Catalog order, compared element by element in the first test. The protocol and thread tests
// reuse the list, so a new agent has to be added here at its place in the catalog.
const Strings kIds = {"hm-agent", "claude",   "claude-desktop", "codex", "codex-desktop", "pi",
                      "gemini",   "opencode", "cursor",         "kiro",  "qwen-code"};

// Runs the parse only for its failure: the parsed list is dropped and the error's text is what
// ReadingRules compares.
std::string parse_error(std::string_view text) {
  return hm_test::catalog::error_text([&] { parse_agents(text); });
}

// One catalog entry with the given members after its identity, and a catalog of just that entry.
std::string entry(const std::string& id, const std::string& members) {
  // For the one-letter id "a" the text before members is 49 characters long, and one_agent puts a
  // bracket in front, so members start at column 51. The error columns in ReadingRules depend on
  // this; a changed key or space here shifts them.
  return R"({"id":")" + id + R"(","display_name":"D )" + id + R"(","description":"x",)" + members + "}";
}
std::string one_agent(const std::string& id, const std::string& members) { return "[" + entry(id, members) + "]"; }

TEST(Agents, ListsTheAgentsInCatalogOrder) {
  Strings ids;
  for (const AgentDef& agent : kAgents) ids.push_back(agent.id);
  EXPECT_EQ(ids, kIds);
  // Compares addresses, not contents: both ways of reaching the list must give the same object,
  // not equal copies.
  EXPECT_EQ(&*kAgents, &kAgents.get());
}

TEST(Agents, RecordsCarryTheirTypedFields) {
  const AgentDef& hm = *common::resources::agent_by_id("hm-agent");
  EXPECT_TRUE(hm.built_in);
  EXPECT_TRUE(hm.requires_profile);
  EXPECT_FALSE(hm.direct_only);
  EXPECT_TRUE(hm.aliases.empty());
  ASSERT_TRUE(hm.install);
  EXPECT_EQ(hm.install->type, "npm");
  EXPECT_EQ(hm.acp.npm_package, "@hollowmere/agent@0.1.2");
  EXPECT_EQ(hm.acp.bin_name, "hm-agent");
  ASSERT_TRUE(hm.global_config);
  // The global_config of hm-agent names only a project skill folder, so these members show what
  // absent keys read as: empty text, and null for mcp_entry.
  EXPECT_EQ(hm.global_config->settings_path, "");
  EXPECT_EQ(hm.global_config->mcp_key, "");
  EXPECT_TRUE(hm.global_config->mcp_entry.is_null());
  EXPECT_EQ(hm.global_config->project_skill_dir, ".agents/skills/hollowmere");

  const AgentDef& desktop = *common::resources::agent_by_id("claude-desktop");
  EXPECT_TRUE(desktop.direct_only);
  EXPECT_EQ(desktop.platforms, (Strings{"macos", "windows"}));
  EXPECT_FALSE(desktop.install);
  EXPECT_EQ(desktop.acp.program, "");
  EXPECT_EQ(desktop.pty.platform_commands.at("windows"), "Start-Process Claude");
  EXPECT_FALSE(desktop.global_config);

  const AgentDef& codex = *common::resources::agent_by_id("codex");
  ASSERT_TRUE(codex.global_config);
  EXPECT_EQ(codex.global_config->settings_format, "toml");
  EXPECT_EQ(codex.global_config->mcp_entry, common::Json::parse(R"({"url":"{mcp_url}"})"));
  EXPECT_EQ(codex.resume_template, "cd {cwd} && codex resume {session_id}");

  const AgentDef& gemini = *common::resources::agent_by_id("gemini");
  EXPECT_EQ(gemini.acp.program, "gemini");
  EXPECT_EQ(gemini.acp.args, (Strings{"--experimental-acp"}));
  EXPECT_EQ(gemini.install->type, "path");

  const AgentDef& cursor = *common::resources::agent_by_id("cursor");
  ASSERT_TRUE(cursor.acp.install_cmd);
  // With position 0, rfind can match only at the start, so this is a prefix test.
  EXPECT_EQ(cursor.acp.install_cmd->rfind("curl -fsSL https://", 0), 0u);
  EXPECT_EQ(cursor.global_config->skill_filename, "hollowmere.mdc");
  EXPECT_FALSE(common::resources::agent_by_id("kiro")->resume_template);
}

TEST(Agents, ByIdIsExact) {
  ASSERT_NE(common::resources::agent_by_id("claude"), nullptr);
  EXPECT_EQ(common::resources::agent_by_id("claude")->display_name, "Claude Code");
  for (const char* miss : {"Claude", " claude", "claude-code", ""})
    EXPECT_EQ(common::resources::agent_by_id(miss), nullptr) << miss;
}

TEST(Agents, ByAliasTrimsAndLowerCases) {
  struct Case {
    const char* name;
    const char* id;  // nullptr: nothing found
  };
  // Trimming and case folding apply to the name given and reach beyond ASCII. "  CLAUDE-CODE \t"
  // becomes "claude-code", an alias of claude, while "claude code" keeps its inner space and
  // matches nothing.
  const Case cases[] = {
      {"  CLAUDE-CODE \t", "claude"},
      {"Claude", "claude"},
      {"QWEN", "qwen-code"},
      {"hm-agent", "hm-agent"},  // found through its id; its alias list is empty
      {"open-code", "opencode"},
      {"chatgpt-app", "codex-desktop"},
      {"\u3000Gemini-CLI\u00a0", "gemini"},  // ideographic space and no-break space are white space
      {"\u212aIRO", "kiro"},                 // KELVIN SIGN lower-cases to "k"
      {"\u0130", nullptr},                   // lower-cases to "i" and a combining dot, matching nothing
      {"", nullptr},
      {"   ", nullptr},
      {"claude code", nullptr},
      {"nobody", nullptr},
  };
  for (const auto& c : cases) {
    const AgentDef* agent = common::resources::agent_by_alias(c.name);
    if (c.id == nullptr) {
      EXPECT_EQ(agent, nullptr) << c.name;
    } else {
      // Stops the test before the next line would read through a null pointer.
      ASSERT_NE(agent, nullptr) << c.name;
      EXPECT_EQ(agent->id, c.id) << c.name;
      EXPECT_EQ(agent, common::resources::agent_by_id(c.id)) << "a reference into the catalog";
    }
  }
}

TEST(Agents, ResolveAgentIdGivesTheCanonicalIdOrTheTrimmedNameInItsError) {
  struct Case {
    const char* name;
    bool found;
    const char* text;  // the id, or the error
  };
  const Case cases[] = {
      {"chatgpt-app", true, "codex-desktop"},
      {" Pi-Coding-Agent ", true, "pi"},
      {"  Mystery Agent \n", false, "Unknown agent 'Mystery Agent'"},
      {"", false, "Unknown agent ''"},
      {"\t", false, "Unknown agent ''"},
  };
  for (const auto& c : cases) {
    auto result = common::resources::resolve_agent_id(c.name);
    ASSERT_EQ(result.has_value(), c.found) << c.name;
    // The assertion above has made found agree with the result, so the branch taken reads the
    // member that is present: the id for "chatgpt-app", the error for "\t", whose name is trimmed
    // to nothing.
    EXPECT_EQ(c.found ? *result : result.error(), c.text) << c.name;
  }
}

TEST(Agents, AgentProtocolCheckRefusesDirectOnlyAndUnknownAgents) {
  const std::string tail =
      " can only be opened directly from the local desktop app. It cannot run as an IM/channel agent because it does "
      "not expose an ACP runtime. Please choose an ACP-compatible agent such as Codex CLI.";
  struct Case {
    const char* id;
    std::string error;
  };
  // There are two kinds of refusal. A known agent without ACP is named by its display name; an id
  // that is not found is quoted after trimming. The lookup is exact, so "Codex" is unknown
  // although codex exists.
  const Case refused[] = {
      {"codex-desktop", "ChatGPT Desktop (Codex)" + tail},
      {"claude-desktop", "Claude Desktop" + tail},
      {"claude-code", "Unknown agent 'claude-code'"},  // aliases are not accepted here
      {"Codex", "Unknown agent 'Codex'"},
      {"  nope ", "Unknown agent 'nope'"},
  };
  for (const auto& c : refused) {
    auto result = common::resources::validate_acp_runtime_agent(c.id);
    ASSERT_FALSE(result) << c.id;
    EXPECT_EQ(result.error(), c.error);
  }
  for (const std::string& id : kIds) {
    if (id == "claude-desktop" || id == "codex-desktop") continue;
    auto result = common::resources::validate_acp_runtime_agent(id);
    // The message is evaluated only when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(result) << id << ": " << result.error();
    EXPECT_EQ(*result, common::resources::agent_by_id(id));
  }
}

TEST(Agents, AgentProtocolCheckTreatsABlankProgramAsNone) {
  // Each refused entry breaks one condition only: blank is not direct_only but its program is all
  // white space, and desk has a program but is direct_only. The entry real meets both conditions
  // and passes.
  const auto list = parse_agents("[" + entry("blank", R"("acp":{"program":" \t "},"pty":{"command":"b"})") + "," +
                                 entry("desk", R"("direct_only":true,"acp":{"program":"desk"},"pty":{"command":"d"})") +
                                 "," + entry("real", R"("acp":{"program":"real"},"pty":{"command":"r"})") + "]");

  auto blank = common::resources::validate_acp_runtime_agent(list, "blank");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().rfind("D blank can only be opened directly", 0), 0u) << blank.error();
  auto desk = common::resources::validate_acp_runtime_agent(list, "desk");
  ASSERT_FALSE(desk);
  EXPECT_EQ(desk.error().rfind("D desk can only be opened directly", 0), 0u) << desk.error();
  EXPECT_TRUE(common::resources::validate_acp_runtime_agent(list, "real"));
}

TEST(Agents, PlatformSelection) {
  for (const AgentDef& agent : kAgents) {
    bool desktop = agent.id == "claude-desktop" || agent.id == "codex-desktop";
    // The two desktop entries list macos and windows, which leaves them unsupported on Linux; an
    // entry without platforms counts as supported.
    EXPECT_EQ(agent.supports_current_platform(), !desktop) << agent.id;
  }
  // A command is returned even for an unsupported platform. The entry has none for linux, so the
  // general pty.command is used, which has the same text as the macOS one.
  EXPECT_EQ(common::resources::agent_by_id("claude-desktop")->pty_command_for_current_platform(), "open -a Claude");
  EXPECT_EQ(common::resources::agent_by_id("codex-desktop")->pty_command_for_current_platform(),
            "open -b com.openai.codex");
  EXPECT_EQ(common::resources::agent_by_id("hm-agent")->pty_command_for_current_platform(), "hm tui");

  struct Case {
    const char* members;
    bool supported;
    const char* command;
  };
  // Support and command are decided separately. Platform names match by exact case, so "Linux"
  // does not cover this host, yet the "linux" command "l" is still picked. A platform command wins
  // even when empty: {"linux":""} gives "" and not the general "c".
  const Case cases[] = {
      {R"("platforms":[],"pty":{"command":"c"})", true, "c"},
      {R"("platforms":["linux"],"pty":{"command":"c","platform_commands":{"macos":"m"}})", true, "c"},
      {R"("platforms":["Linux"],"pty":{"command":"c","platform_commands":{"linux":"l"}})", false, "l"},
      {R"("platforms":["windows"],"pty":{"command":"c","platform_commands":{"linux":""}})", false, ""},
  };
  for (const auto& c : cases) {
    // Copies the record out with auto, because the parsed list is a temporary that ends with this
    // statement.
    auto agent = parse_agents(one_agent("a", std::string(R"("acp":{"program":"a"},)") + c.members))[0];
    EXPECT_EQ(agent.supports_current_platform(), c.supported) << c.members;
    EXPECT_EQ(agent.pty_command_for_current_platform(), c.command) << c.members;
  }
}

TEST(Agents, ReadingRules) {
  const std::string base = R"("acp":{"program":"p"},"pty":{"command":"c"})";
  // Accepted: unknown keys are skipped; optional sub-records and texts take null as absent.
  auto extra = parse_agents(one_agent("a", base + R"(,"colour":{"any":[1,2]},"install":null,"resume_template":null)"));
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_FALSE(extra[0].install);
  EXPECT_FALSE(extra[0].resume_template);
  auto config = parse_agents(one_agent("a", base + R"(,"global_config":{"mcp_entry":null,"skill_dir":null})"));
  ASSERT_TRUE(config[0].global_config);
  EXPECT_TRUE(config[0].global_config->mcp_entry.is_null());
  EXPECT_TRUE(parse_agents("[]").empty());
  EXPECT_TRUE(parse_agents(" [ ]\r\n\t").empty());
  // The positional form of a record.
  auto positional = parse_agents(R"([["p","P","d",["q"],[],false,true,false,null,["node"],["pi"]]])");
  // Values fill the members in a fixed order: id, display_name, description, aliases, platforms,
  // the three flags, install, acp, pty. The members after pty may be left out. Only the middle
  // flag is true, so a shift by one place would show in built_in.
  ASSERT_EQ(positional.size(), 1u);
  EXPECT_EQ(positional[0].aliases, Strings{"q"});
  EXPECT_TRUE(positional[0].built_in);
  EXPECT_EQ(positional[0].pty.command, "pi");

  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 at the opening bracket. With base, the members end at column 93, a comma
  // follows, and the repeated "id" key fills 95 to 98, hence 98. A missing field is reported at
  // the closing brace of its own record: 72 for the entry, 67 for acp.
  const Case cases[] = {
      {one_agent("a", R"("pty":{"command":"c"})"), "missing field `acp` at line 1 column 72"},
      {one_agent("a", R"("acp":{"program":"p"})"), "missing field `pty` at line 1 column 72"},
      {one_agent("a", base + R"(,"id":"b")"), "duplicate field `id` at line 1 column 98"},
      {one_agent("a", base + R"(,"aliases":null)"), "invalid type: null, expected a sequence at line 1 column 108"},
      {one_agent("a", base + R"(,"direct_only":null)"), "invalid type: null, expected a boolean at line 1 column 112"},
      {one_agent("a", R"("acp":{"args":[]},"pty":{"command":"c"})"), "missing field `program` at line 1 column 67"},
      {"[" + entry("a", base) + ",5]", "invalid type: integer `5`, expected struct AgentDef at line 1 column 96"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[] []", "trailing characters at line 1 column 4"},
  };
  // Each message starts with the same file prefix, so the table holds only what follows it.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), "Failed to parse agents.json: " + c.error) << c.text;
}

TEST(Agents, FirstUseFromManyThreadsBuildsOneList) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Sized up front so that each thread writes its own slot without a lock; the joins below order
  // those writes before the reads.
  std::vector<const std::vector<AgentDef>*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Holds the threads until all eight have arrived, so that the calls to get() overlap as
      // closely as possible. A latch count above the number of threads would block them for good.
      start.arrive_and_wait();
      seen[i] = &kAgents.get();
    });
  for (auto& t : threads) t.join();
  for (const auto* list : seen) {
    EXPECT_EQ(list, seen[0]);
    EXPECT_EQ(list->size(), kIds.size());
  }
}

}  // namespace
