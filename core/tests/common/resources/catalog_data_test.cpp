// Checks the six built-in catalog texts against their intended content: ids and
// order, every entry's values, and that no key is misspelt (the readers skip
// unknown keys, so a typo would silently read as the default).
#include "catalog_text.hpp"
#include "common/resources/agent_launch_json.hpp"
#include "common/resources/agents_json.hpp"
#include "common/resources/mcp_tools_json.hpp"
#include "common/resources/plugins_json.hpp"
#include "common/resources/pty_env_json.hpp"
#include "common/resources/tunnels_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using common::Json;
using hm_test::catalog::expect_declared_keys;
using hm_test::catalog::keys_of;
using hm_test::catalog::parse_strict;
using Strings = std::vector<std::string>;

// Converts a JSON array of texts to a plain list for comparison, so the order of aliases,
// arguments and install steps counts.
Strings strings_of(const Json& array) { return array.get<Strings>(); }

// Turns a missing key into the marker "<absent>", so one string comparison covers both presence
// and value. An empty text stays distinct: the program of claude-desktop is "", its npm_package is
// "<absent>".
std::string text_or(const Json& object, const char* key, const char* absent = "<absent>") {
  return object.contains(key) ? object.at(key).get<std::string>() : absent;
}

// The keys an agent entry may have, not those it must have: hm-agent has no platforms and
// claude-desktop has no install, and both are accepted. A new member in the catalog text has to be
// added here as well.
const Strings kAgentKeys = {"id",          "display_name",    "description",      "aliases", "platforms",
                            "direct_only", "built_in",        "requires_profile", "install", "acp",
                            "pty",         "resume_template", "global_config"};

// Puts the ids and aliases of all agents into one set, since a lookup by alias also accepts ids
// and a name shared by two entries would be ambiguous. insert().second is false for a name already
// taken, which fails the test and prints that name.
TEST(AgentsCatalog, ListsElevenAgentsInCatalogOrderWithUniqueNames) {
  const Json agents = parse_strict(common::resources::agents_json());
  Strings ids;
  std::set<std::string> names;
  for (const auto& agent : agents) {
    ids.push_back(agent.at("id"));
    EXPECT_TRUE(names.insert(agent.at("id")).second) << agent.at("id");
    // An entry may repeat its own id among its aliases; no other entry may use it.
    for (const auto& alias : agent.value("aliases", Json::array()))
      if (alias != agent.at("id")) {
        // For claude, the alias "claude" is passed over as its own id and "claude-code" goes into
        // the set. A further alias written twice in one entry fails here too.
        EXPECT_TRUE(names.insert(alias).second) << alias;
      }
  }
  // The order is part of the contract: the tables of the next two tests pair the n-th entry with
  // the n-th row.
  EXPECT_EQ(ids, (Strings{"hm-agent", "claude", "claude-desktop", "codex", "codex-desktop", "pi", "gemini", "opencode",
                          "cursor", "kiro", "qwen-code"}));
  // Every alias and id is stored lower-case, as the lookup folds only its input.
  for (const auto& name : names)
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << name;
}

// Walks catalog and table in step and compares identity, platforms, flags and install type.
// Optional members are first brought to a fixed form, such as joined text or a default, so that a
// row can also state that a key must be missing.
TEST(AgentsCatalog, EntriesHoldTheirIdentityAndFlags) {
  struct Row {
    const char* id;
    const char* display_name;
    const char* description;
    Strings aliases;
    const char* platforms;  // joined with ",", or "<absent>"
    bool direct_only, built_in, requires_profile;
    // The type inside the install object, or "<absent>" when the entry has no install, as for both
    // desktop apps.
    const char* install;
  };
  // Rows are found by index, so a new agent needs its row at the same place as in the catalog.
  // Aliases are compared in order, including an entry's own id where the catalog repeats it.
  const Row rows[] = {
      {"hm-agent", "Hollowmere Agent", "Built-in Hollowmere coding agent", {}, "<absent>", false, true, true, "npm"},
      {"claude",
       "Claude Code",
       "Anthropic Claude Code",
       {"claude", "claude-code"},
       "<absent>",
       false,
       false,
       false,
       "npm"},
      {"claude-desktop",
       "Claude Desktop",
       "Anthropic Claude desktop app",
       {"claude-desktop", "claude-app"},
       "macos,windows",
       true,
       false,
       false,
       "<absent>"},
      {"codex", "Codex CLI", "OpenAI Codex CLI", {"codex", "openai-codex"}, "<absent>", false, false, false, "npm"},
      {"codex-desktop",
       "ChatGPT Desktop (Codex)",
       "OpenAI ChatGPT desktop app in Codex mode",
       {"codex-desktop", "codex-app", "chatgpt-desktop", "chatgpt-app"},
       "macos,windows",
       true,
       false,
       false,
       "<absent>"},
      {"pi", "Pi", "Pi Coding Agent", {"pi", "pi-agent", "pi-coding-agent"}, "<absent>", false, false, false, "npm"},
      {"gemini", "Gemini CLI", "Google Gemini CLI", {"gemini", "gemini-cli"}, "<absent>", false, false, false, "path"},
      {"opencode", "Opencode", "OpenCode AI Agent", {"opencode", "open-code"}, "<absent>", false, false, false, "path"},
      {"cursor", "Cursor CLI", "Cursor AI IDE", {"cursor"}, "<absent>", false, false, false, "path"},
      {"kiro", "Kiro CLI", "Amazon Kiro AI IDE", {"kiro", "kiro-cli"}, "<absent>", false, false, false, "path"},
      {"qwen-code", "Qwen Code", "Alibaba Qwen Code", {"qwen-code", "qwen"}, "<absent>", false, false, false, "path"},
  };
  const Json agents = parse_strict(common::resources::agents_json());
  // Has to stop the test on a mismatch: the loop indexes rows by catalog position and would read
  // past the table if the catalog were longer.
  ASSERT_EQ(agents.size(), std::size(rows));
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const Json& a = agents[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.id);
    // The value checks below cannot replace this one: a misspelt flag that should be false would
    // read as false and look correct.
    expect_declared_keys(a, kAgentKeys, r.id);
    EXPECT_EQ(a.at("id"), r.id);
    EXPECT_EQ(a.at("display_name"), r.display_name);
    EXPECT_EQ(a.at("description"), r.description);
    EXPECT_EQ(strings_of(a.at("aliases")), r.aliases);
    std::string platforms = "<absent>";
    if (a.contains("platforms")) {
      // Drops the marker before joining, so an empty list would give "" and not "<absent>". The
      // comma is added only once there is text: first "macos", then "macos,windows".
      platforms.clear();
      for (const auto& p : a.at("platforms")) platforms += (platforms.empty() ? "" : ",") + p.get<std::string>();
    }
    EXPECT_EQ(platforms, r.platforms);
    // Absent flags read as false; the text writes only the true ones.
    for (const char* flag : {"direct_only", "built_in", "requires_profile"})
      if (a.contains(flag)) {
        // Rejects a flag written out as false, which the reads with a default below could not tell
        // from a missing one.
        EXPECT_EQ(a.at(flag), true) << flag;
      }
    EXPECT_EQ(a.value("direct_only", false), r.direct_only);
    EXPECT_EQ(a.value("built_in", false), r.built_in);
    EXPECT_EQ(a.value("requires_profile", false), r.requires_profile);
    // Looks inside install only when it is there, as at() throws on a missing key.
    EXPECT_EQ(a.contains("install") ? text_or(a.at("install"), "type") : "<absent>", r.install);
    if (a.contains("install")) expect_declared_keys(a.at("install"), {"type"}, r.id);
  }
}

// Compares how each agent is started over ACP, opened in a terminal and resumed. Entries whose
// program is "node" carry an npm package with a fixed version and a bin_name. The others run a
// command of their own, except the two desktop apps, whose program is empty.
TEST(AgentsCatalog, EntriesHoldTheirAgentProtocolTerminalAndResumeCommands) {
  struct Row {
    const char* id;
    const char* program;
    Strings args;
    const char* npm_package;
    const char* bin_name;
    const char* install_cmd_host;  // the vendor script's address inside "curl -fsSL <address> | bash"
    const char* pty;
    // Compared as a whole map, so a missing, extra or changed platform fails. Empty stands for an
    // entry without the key.
    std::map<std::string, std::string> platform_commands;
    const char* resume;
  };
  // {cwd} and {session_id} stay literal in the catalog, so the resume texts are compared
  // unexpanded. The desktop apps repeat their macOS command as the general one, which is what a
  // platform without its own command falls back to.
  const Row rows[] = {
      {"hm-agent", "node", {}, "@hollowmere/agent@0.1.2", "hm-agent", nullptr, "hm tui", {}, "<absent>"},
      {"claude",
       "node",
       {},
       "@agentclientprotocol/claude-agent-acp@0.66.0",
       "claude-agent-acp",
       nullptr,
       "claude --permission-mode acceptEdits",
       {},
       "cd {cwd} && claude --resume {session_id}"},
      {"claude-desktop",
       "",
       {},
       "<absent>",
       "<absent>",
       nullptr,
       "open -a Claude",
       {{"macos", "open -a Claude"}, {"windows", "Start-Process Claude"}},
       "<absent>"},
      {"codex",
       "node",
       {},
       "@agentclientprotocol/codex-acp@1.1.14",
       "codex-acp",
       nullptr,
       "codex",
       {},
       "cd {cwd} && codex resume {session_id}"},
      {"codex-desktop",
       "",
       {},
       "<absent>",
       "<absent>",
       nullptr,
       "open -b com.openai.codex",
       {{"macos", "open -b com.openai.codex"}, {"windows", "Start-Process Codex"}},
       "<absent>"},
      {"pi", "node", {}, "pi-acp@0.0.34", "pi-acp", nullptr, "pi", {}, "cd {cwd} && pi --session {session_id}"},
      {"gemini",
       "gemini",
       {"--experimental-acp"},
       "<absent>",
       "<absent>",
       nullptr,
       "gemini",
       {},
       "cd {cwd} && gemini --resume {session_id}"},
      {"opencode",
       "opencode",
       {"acp"},
       "<absent>",
       "<absent>",
       nullptr,
       "opencode",
       {},
       "cd {cwd} && opencode --session {session_id}"},
      {"cursor",
       "cursor-agent",
       {"acp"},
       "<absent>",
       "<absent>",
       "https://cursor.com/install",
       "cursor-agent",
       {},
       "cd {cwd} && cursor-agent --resume {session_id}"},
      {"kiro", "kiro-cli", {"acp"}, "<absent>", "<absent>", "https://cli.kiro.dev/install", "kiro-cli", {}, "<absent>"},
      {"qwen-code",
       "qwen",
       {"--acp"},
       "<absent>",
       "<absent>",
       nullptr,
       "qwen",
       {},
       "cd {cwd} && qwen --resume {session_id}"},
  };
  const Json agents = parse_strict(common::resources::agents_json());
  ASSERT_EQ(agents.size(), std::size(rows));
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const Json& acp = agents[i].at("acp");
    const Json& pty = agents[i].at("pty");
    const Row& r = rows[i];
    SCOPED_TRACE(r.id);
    // The key check covers one level only, as kAgentKeys does not list "program", so the nested
    // acp and pty objects each need a call of their own.
    expect_declared_keys(acp, {"program", "args", "npm_package", "bin_name", "install_cmd"}, r.id);
    expect_declared_keys(pty, {"command", "platform_commands"}, r.id);
    EXPECT_EQ(acp.at("program"), r.program);
    // An entry may leave out args, which reads the same as an empty list.
    EXPECT_EQ(strings_of(acp.value("args", Json::array())), r.args);
    EXPECT_EQ(text_or(acp, "npm_package"), r.npm_package);
    EXPECT_EQ(text_or(acp, "bin_name"), r.bin_name);
    // Rebuilds the whole command around the address, so a change to the curl flags or to the pipe
    // fails as well. Only cursor and kiro have one; for the other agents the key must be missing.
    if (r.install_cmd_host) {
      EXPECT_EQ(text_or(acp, "install_cmd"), std::string("curl -fsSL ") + r.install_cmd_host + " | bash");
    } else {
      EXPECT_FALSE(acp.contains("install_cmd"));
    }
    EXPECT_EQ(pty.at("command"), r.pty);
    // decltype gives the member's declared type, without the const that r adds, so the JSON object
    // converts to a plain map. The comparison then ignores the order of the keys.
    EXPECT_EQ(pty.value("platform_commands", Json::object()).get<decltype(r.platform_commands)>(), r.platform_commands);
    EXPECT_EQ(text_or(agents[i], "resume_template"), r.resume);
  }
}

// Goes by id and not by position, because only seven of the eleven agents have a global_config.
// Text members are compared together as one map; mcp_entry is an object and is compared apart, as
// JSON text.
TEST(AgentsCatalog, GlobalConfigsNameTheAgentsOwnFiles) {
  struct Row {
    const char* id;
    std::map<std::string, std::string> texts;  // every text member present
    const char* mcp_entry;                     // compact JSON, or nullptr when absent
  };
  // The member that holds the address differs: gemini and qwen-code use "httpUrl", the others with
  // an mcp_entry use "url", and claude adds a "type". {mcp_url} is a placeholder and stays
  // literal.
  const Row rows[] = {
      {"hm-agent", {{"project_skill_dir", ".agents/skills/hollowmere"}}, nullptr},
      {"claude",
       {{"settings_path", ".claude.json"},
        {"settings_path_legacy", ".claude/settings.json"},
        {"mcp_key", "mcpServers"},
        {"skill_dir", ".claude/skills/hollowmere"}},
       R"({"type":"http","url":"{mcp_url}"})"},
      {"codex",
       {{"settings_path", ".codex/config.toml"},
        {"settings_format", "toml"},
        {"mcp_key", "mcp_servers"},
        {"skill_dir", ".codex/skills/hollowmere"},
        {"project_skill_dir", ".agents/skills/hollowmere"}},
       R"({"url":"{mcp_url}"})"},
      {"gemini",
       {{"settings_path", ".gemini/settings.json"},
        {"mcp_key", "mcpServers"},
        {"skill_dir", ".gemini/skills/hollowmere"}},
       R"({"httpUrl":"{mcp_url}"})"},
      {"cursor",
       {{"settings_path", ".cursor/mcp.json"},
        {"mcp_key", "mcpServers"},
        {"skill_dir", ".cursor/rules"},
        {"skill_filename", "hollowmere.mdc"}},
       R"({"url":"{mcp_url}"})"},
      {"kiro",
       {{"settings_path", ".kiro/settings/mcp.json"},
        {"mcp_key", "mcpServers"},
        {"skill_dir", ".kiro/steering"},
        {"skill_filename", "hollowmere.md"}},
       R"({"url":"{mcp_url}"})"},
      {"qwen-code",
       {{"settings_path", ".qwen/settings.json"}, {"mcp_key", "mcpServers"}, {"skill_dir", ".qwen/skills/hollowmere"}},
       R"({"httpUrl":"{mcp_url}"})"},
  };
  // Lists mcp_entry too, because the key check runs before that member is removed from the copy.
  const Strings declared = {"settings_path", "settings_path_legacy", "settings_format", "mcp_key", "mcp_entry",
                            "skill_dir",     "project_skill_dir",    "skill_filename"};
  std::map<std::string, const Row*> by_id;
  // The map keeps pointers into rows, which lives until the end of the test, so no row is copied.
  for (const auto& r : rows) by_id[r.id] = &r;
  for (const auto& agent : parse_strict(common::resources::agents_json())) {
    const std::string id = agent.at("id");
    SCOPED_TRACE(id);
    auto row = by_id.find(id);
    // Fails in both directions: for an agent with a config but no row, and for one with a row but
    // no config. Past this line the two agree, so the continue below skips only agents that have
    // neither.
    ASSERT_EQ(agent.contains("global_config"), row != by_id.end());
    if (row == by_id.end()) continue;
    // A copy and not a reference, because mcp_entry is erased from it further down and the loop's
    // entry is const.
    Json config = agent.at("global_config");
    expect_declared_keys(config, declared, id);
    if (row->second->mcp_entry) {
      // dump() writes compact text in the stored key order, so for claude "type" has to come
      // before "url".
      EXPECT_EQ(config.at("mcp_entry").dump(), row->second->mcp_entry);
    } else {
      EXPECT_FALSE(config.contains("mcp_entry"));
    }
    // The object has to go before the conversion below, which accepts text values only; another
    // member that is not text would make it throw. For hm-agent there is nothing to erase and the
    // call changes nothing.
    config.erase("mcp_entry");
    EXPECT_EQ(config.get<decltype(Row::texts)>(), row->second->texts);
  }
}

// Compares the launch catalog, an object keyed by agent id, with a table in the same order. Its
// texts are separate from those of the agent catalog, so a command that stands in both, such as
// "cursor-agent", is held by two tables in this file.
TEST(AgentLaunchCatalog, HoldsTheTerminalCommandsOfTenAgents) {
  struct Row {
    const char* id;
    const char* command;
    Strings args;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> platform_commands;
    // nullptr means that the entry must have no resume object, as for the desktop apps and kiro;
    // resume_args is then not read.
    const char* resume_command;
    Strings resume_args;
  };
  // Shared by gemini and qwen-code, whose entries set the same two variables. The values are
  // texts, so the catalog must quote "1" and "false" too.
  const std::map<std::string, std::string> no_update = {{"NO_UPDATE_NOTIFIER", "1"},
                                                        {"NPM_CONFIG_UPDATE_NOTIFIER", "false"}};
  // The resume command stands by itself and is not built from command and args: claude repeats its
  // permission mode in resume_args because its resume command is the bare "claude". {session_id}
  // is an argument of its own, not part of a longer text.
  const Row rows[] = {
      {"claude",
       "claude --permission-mode acceptEdits",
       {},
       {{"DISABLE_AUTOUPDATER", "1"}, {"DISABLE_UPDATES", "1"}},
       {},
       "claude",
       {"--resume", "{session_id}", "--permission-mode", "acceptEdits"}},
      {"claude-desktop",
       "open -a Claude",
       {},
       {},
       {{"macos", "open -a Claude"}, {"windows", "Start-Process Claude"}},
       nullptr,
       {}},
      {"codex", "codex", {"-c", "check_for_update_on_startup=false"}, {}, {}, "codex", {"resume", "{session_id}"}},
      {"codex-desktop",
       "open -b com.openai.codex",
       {},
       {},
       {{"macos", "open -b com.openai.codex"}, {"windows", "Start-Process Codex"}},
       nullptr,
       {}},
      {"pi", "pi", {}, {}, {}, "pi", {"--session", "{session_id}"}},
      {"gemini", "gemini", {}, no_update, {}, "gemini", {"--resume", "{session_id}"}},
      {"opencode", "opencode", {}, {}, {}, "opencode", {"--session", "{session_id}"}},
      {"cursor", "cursor-agent", {}, {}, {}, "cursor-agent", {"--resume", "{session_id}"}},
      {"kiro", "kiro-cli", {}, {}, {}, nullptr, {}},
      {"qwen-code", "qwen", {}, no_update, {}, "qwen", {"--resume", "{session_id}"}},
  };
  const Json launches = parse_strict(common::resources::agent_launch_json());
  ASSERT_EQ(launches.size(), std::size(rows));
  std::size_t i = 0;
  // Pairing by position relies on items() following the order of the text: pi comes before gemini,
  // so sorted keys would not line up with the rows.
  for (const auto& [id, entry] : launches.items()) {
    // The counter moves on at the top of the loop, so the continue further down cannot leave it
    // behind. The size check above keeps it inside the table.
    const Row& r = rows[i++];
    SCOPED_TRACE(id);
    EXPECT_EQ(id, r.id);
    // The only keys the built-in text uses; the others stay empty.
    expect_declared_keys(entry, {"command", "platform_commands", "args", "env", "resume"}, id);
    EXPECT_EQ(entry.at("command"), r.command);
    EXPECT_EQ(strings_of(entry.value("args", Json::array())), r.args);
    EXPECT_EQ(entry.value("env", Json::object()).get<decltype(r.env)>(), r.env);
    EXPECT_EQ(entry.value("platform_commands", Json::object()).get<decltype(r.platform_commands)>(),
              r.platform_commands);
    // Stops the test when presence differs, because the lines after it read the resume object with
    // at().
    ASSERT_EQ(entry.contains("resume"), r.resume_command != nullptr);
    if (!r.resume_command) continue;
    expect_declared_keys(entry.at("resume"), {"command", "args"}, id);
    EXPECT_EQ(entry.at("resume").at("command"), r.resume_command);
    EXPECT_EQ(strings_of(entry.at("resume").at("args")), r.resume_args);
  }
  // The built-in agent opens with its terminal command from the agent catalog.
  EXPECT_FALSE(launches.contains("hm-agent"));
}

// A plugin is either shipped with the program or fetched from GitHub, and the loop applies the key
// list and install steps of the form it finds. The table does not record the form, so moving a
// plugin from one to the other needs no change here as long as the entry is complete.
TEST(PluginsCatalog, ListsNineChannelsAndTheSearchTool) {
  struct Row {
    const char* id;
    const char* kind;
    // Names the repository or the shipped folder of a channel. The search tool has none, and its
    // id is used instead.
    const char* slug;
    const char* name;
    const char* description;
  };
  const Row rows[] = {
      {"telegram", "channel", "hm-plugin-channel-telegram", "Telegram",
       "Use a BotFather token to chat with Hollowmere in Telegram."},
      {"feishu", "channel", "hm-plugin-channel-feishu", "Feishu (Lark)",
       "Provide app credentials for your Feishu bot integration."},
      {"discord", "channel", "hm-plugin-channel-discord", "Discord",
       "Use a Discord bot token to chat via @mention or DM."},
      {"slack", "channel", "hm-plugin-channel-slack", "Slack", "Use a Slack bot with Socket Mode to chat via DM."},
      {"weixin-openclaw-bridge", "channel", "hm-plugin-channel-weixin-openclaw-bridge", "WeChat",
       "Connect via QR code authorization through OpenClaw bridge."},
      {"whatsapp", "channel", "hm-plugin-channel-whatsapp", "WhatsApp",
       "Connect WhatsApp with a phone-number pairing code."},
      {"dingtalk", "channel", "hm-plugin-channel-dingtalk", "DingTalk",
       "Connect DingTalk via Stream API (no public IP required)."},
      {"wecom", "channel", "hm-plugin-channel-wecom", "WeCom",
       "Connect WeCom (企业微信) AI Bot via WebSocket persistent connection."},
      {"qqbot", "channel", "hm-plugin-channel-qqbot", "QQ Bot",
       "Connect QQ Guild Bot via WebSocket gateway (no public IP required)."},
      {"hm-search-tool", "search", "<absent>", "Hollowmere Search Tool",
       "Host-side web search runtime for Exa, Tavily, Grok, and Brave."},
  };
  const Json plugins = parse_strict(common::resources::plugins_json());
  ASSERT_EQ(plugins.size(), std::size(rows));
  // The installer needs a GitHub repository named after the slug (or id) and a full commit id.
  const std::regex revision("[0-9a-f]{40}");
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const Json& p = plugins[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(p.at("id"), r.id);
    EXPECT_EQ(p.at("kind"), r.kind);
    EXPECT_EQ(text_or(p, "slug"), r.slug);
    EXPECT_EQ(p.at("name"), r.name);
    EXPECT_EQ(p.at("description"), r.description);
    if (p.contains("shipped")) {
      // Shipped with the program: its sources in the resource folder, copied and built there.
      expect_declared_keys(p, {"id", "kind", "slug", "name", "description", "shipped", "install_steps"}, r.id);
      // kind is a const char*, so one side is made a std::string; == on two char pointers would
      // compare addresses.
      if (r.kind == std::string("search")) {
        // A single script of its own: nothing to fetch or build.
        EXPECT_EQ(p.at("shipped"), "tools/hm-search-tool");
        EXPECT_EQ(strings_of(p.at("install_steps")), (Strings{"copy_shipped"}));
        // Leaves before the channel checks below, which build the folder name from a slug that
        // this entry does not have.
        continue;
      }
      // For the slug hm-plugin-channel-slack this is "plugins/hm-plugin-channel-slack". The steps
      // that follow are compared in order, as npm needs the copied sources in place before it can
      // install and build.
      EXPECT_EQ(p.at("shipped"), std::string("plugins/") + r.slug);
      EXPECT_EQ(strings_of(p.at("install_steps")), (Strings{"copy_shipped", "npm_install", "npm_build"}));
      continue;
    }
    // This list has github and revision where the shipped one has shipped, so an entry that mixes
    // the two forms fails in either branch.
    expect_declared_keys(p, {"id", "kind", "slug", "name", "description", "github", "revision", "install_steps"}, r.id);
    // Asks the catalog entry and not the row whether there is a slug, since r.slug would hold the
    // "<absent>" marker.
    const std::string repository = p.contains("slug") ? r.slug : r.id;
    // regex_match has to cover the whole text, so a trailing slash or ".git" fails. The name
    // enters the pattern as it is, which works because the ids and slugs here hold only letters
    // and hyphens.
    EXPECT_TRUE(std::regex_match(p.at("github").get<std::string>(),
                                 std::regex("https://github\\.com/[A-Za-z0-9-]+/" + repository)))
        << p.at("github");
    // Again a whole match: a branch name, a shortened hash or upper-case digits fail, which ties
    // the fetched sources to one commit.
    EXPECT_TRUE(std::regex_match(p.at("revision").get<std::string>(), revision));
    EXPECT_EQ(strings_of(p.at("install_steps")), (Strings{"git_clone", "npm_install", "npm_build"}));
  }
}

TEST(TunnelsCatalog, ListsFiveProvidersWithLocaltunnelPinned) {
  const Json expected = Json::parse(R"json([
    {"id": "none", "display_name": "None (local only)"},
    {"id": "localtunnel", "display_name": "Local Tunnel", "program": "npx", "args": ["localtunnel@2.0.2", "--port"],
     "dependency_id": "tunnel-localtunnel", "spawn_error_hint": "Run Hollowmere setup, or install Node/npx on PATH"},
    {"id": "cloudflare", "display_name": "Cloudflare Tunnel", "program": "cloudflared", "args": ["tunnel", "run"],
     "dependency_id": "tunnel-cloudflare", "spawn_error_hint": "Run Hollowmere setup, or install cloudflared on PATH",
     "platform_overrides": {"windows": {"spawn_error_hint": "Run Hollowmere setup, or install cloudflared on PATH"}}},
    {"id": "ngrok", "display_name": "Ngrok"},
    {"id": "tailscale", "display_name": "Tailscale Funnel", "program": "tailscale", "args": ["funnel", "--yes"],
     "spawn_error_hint": "Install Tailscale, sign in, and make sure the tailscale CLI is on PATH"}
  ])json");
  const Json tunnels = parse_strict(common::resources::tunnels_json());
  // Compares the whole value at once: an added, missing or changed member at any depth fails, and
  // so does a different order of providers.
  EXPECT_EQ(tunnels, expected);
  // A mistyped key that was copied into both texts would pass the comparison above; the list of
  // declared keys still finds it.
  for (const auto& t : tunnels)
    expect_declared_keys(
        t, {"id", "display_name", "program", "args", "dependency_id", "spawn_error_hint", "platform_overrides"},
        t.at("id"));
}

// Works from the outside in: the keys of each tool, then those of its schema, then those of its
// properties. keys_of is compared with exact, ordered lists, so a missing or moved key fails as
// well as an extra one. The nested parts of the subagent tool do not fit the common pattern and
// are checked after the loop.
TEST(McpToolsCatalog, ListsSevenToolsWithTheirSchemas) {
  struct Row {
    const char* name;
    Strings properties;    // in schema order
    // Apart from mode and agents, a property not listed here must be a "string"; only timeout_ms
    // and port are numbers.
    Strings numbers;       // properties of type "number"
    const char* required;  // compact JSON, or nullptr for no "required" key
  };
  const Row rows[] = {
      {"hm_mcp_get_session_id",
       {"session_id", "agent_kind", "agent_type", "launch_id", "profile_id", "cwd", "channel_kind", "chat_id"},
       {},
       nullptr},
      {"hm_mcp_send_file", {"thread_id", "file"}, {}, R"(["thread_id","file"])"},
      {"hm_mcp_prepare_handover", {"session_id", "cwd", "agent_kind", "profile_id"}, {}, R"(["cwd","agent_kind"])"},
      {"hm_mcp_register_workspace", {"cwd", "name"}, {}, R"(["cwd"])"},
      {"hm_mcp_initialize_subagents",
       {"thread_id", "cwd", "mode", "agents", "branch_prefix"},
       {},
       R"(["thread_id","cwd","mode","agents"])"},
      {"hm_mcp_wait_for_subagents", {"thread_id", "turn_id", "timeout_ms"}, {"timeout_ms"}, R"(["thread_id"])"},
      {"hm_mcp_preview",
       {"port", "file", "cwd", "thread_id", "session_id", "agent_kind", "title"},
       {"port"},
       R"(["cwd"])"},
  };
  const Json tools = parse_strict(common::resources::mcp_tools_json());
  ASSERT_EQ(tools.size(), std::size(rows));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Json& tool = tools[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(keys_of(tool), (Strings{"name", "description", "inputSchema"}));
    EXPECT_EQ(tool.at("name"), r.name);
    EXPECT_FALSE(tool.at("description").get<std::string>().empty());
    const Json& schema = tool.at("inputSchema");
    // When no property is required, the key itself has to be missing; an empty "required" list
    // would fail.
    EXPECT_EQ(keys_of(schema),
              (r.required ? Strings{"type", "properties", "required"} : Strings{"type", "properties"}));
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(keys_of(schema.at("properties")), r.properties);
    if (r.required) {
      // Compared as text, so the order of the names counts too.
      EXPECT_EQ(schema.at("required").dump(), r.required);
    }
    for (const auto& [property, value] : schema.at("properties").items()) {
      // Only hm_mcp_initialize_subagents has these two. mode carries an enum and agents is an
      // array, so the check for exactly a type and a description would fail on them.
      if (property == "mode" || property == "agents") continue;  // checked below
      const bool number = std::find(r.numbers.begin(), r.numbers.end(), property) != r.numbers.end();
      EXPECT_EQ(keys_of(value), (Strings{"type", "description"})) << property;
      EXPECT_EQ(value.at("type"), number ? "number" : "string") << property;
    }
  }

  // Index 4 is hm_mcp_initialize_subagents, the fifth row, so inserting a tool before it means
  // changing this number. The size check above guarantees that the element exists.
  const Json& subagents = tools[4].at("inputSchema").at("properties");
  // The compact text fixes the order of the keys and of the enum values along with the wording.
  EXPECT_EQ(subagents.at("mode").dump(),
            R"({"type":"string","enum":["parallel","collaboration","brainstorming"],)"
            R"("description":"Multi-agent coordination mode. Only parallel is supported initially."})");
  const Json& agents = subagents.at("agents");
  EXPECT_EQ(keys_of(agents), (Strings{"type", "minItems", "maxItems", "items"}));
  EXPECT_EQ(agents.at("type"), "array");
  // Together with maxItems below, the schema allows one to eight subagents in a call.
  EXPECT_EQ(agents.at("minItems"), 1);
  EXPECT_EQ(agents.at("maxItems"), 8);
  const Json& items = agents.at("items");
  EXPECT_EQ(keys_of(items), (Strings{"type", "properties", "required"}));
  EXPECT_EQ(items.at("type"), "object");
  EXPECT_EQ(keys_of(items.at("properties")), (Strings{"name", "agent_kind", "profile_id", "task"}));
  for (const auto& [property, value] : items.at("properties").items()) {
    EXPECT_EQ(keys_of(value), (Strings{"type", "description"})) << property;
    EXPECT_EQ(value.at("type"), "string") << property;
  }
  // profile_id and task are declared above but not listed here, so a subagent may leave them out.
  EXPECT_EQ(items.at("required").dump(), R"(["name","agent_kind"])");
  EXPECT_EQ(items.at("properties").at("agent_kind").at("description"), "Subagent CLI kind, e.g. claude or codex.");
}

TEST(McpToolsCatalog, ToolDescriptionsAreTheFullTexts) {
  // First and last words of each description: enough to catch a cut or swapped text.
  const std::pair<const char*, const char*> ends[] = {
      {"Resolve and record", "update the launch record."},
      {"Send a file from", "inside that thread's workspace."},
      {"Prepare a session handover.", "resume the session there."},
      {"Register a project workspace", "not already registered."},
      {"Initialize a Hollowmere multi-agent turn.", "The first supported mode is parallel."},
      {"Wait for a Hollowmere multi-agent turn", "before producing their final answer."},
      {"Preview exactly one source:", "standalone Preview conversation."},
  };
  const Json tools = parse_strict(common::resources::mcp_tools_json());
  ASSERT_EQ(tools.size(), std::size(ends));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // Copies the text out of the JSON value, as starts_with and ends_with are members of
    // std::string.
    const std::string d = tools[i].at("description");
    EXPECT_TRUE(d.starts_with(ends[i].first)) << d;
    EXPECT_TRUE(d.ends_with(ends[i].second)) << d;
  }
}

TEST(PtyEnvCatalog, SetsThreeVariablesAndTwoThemes) {
  // The whole object is compared, so a further variable or theme has to be added here as well.
  // COLORFGBG gives the foreground before the background, which is why "0;15" for light and "15;0"
  // for dark mirror each other. The fg and bg colours are written without a leading "#".
  const Json expected = Json::parse(R"({
    "env": {"TERM": "xterm-256color", "COLORTERM": "truecolor", "CLICOLOR": "1"},
    "themes": {"light": {"fg": "1e293b", "bg": "ffffff", "COLORFGBG": "0;15"},
               "dark": {"fg": "c8c8d8", "bg": "0d0d0d", "COLORFGBG": "15;0"}}
  })");
  EXPECT_EQ(parse_strict(common::resources::pty_env_json()), expected);
}

}  // namespace
