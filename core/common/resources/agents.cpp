#include "common/resources/agents.hpp"

#include "common/resources/agents_json.hpp"
#include "common/unicode.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace common::resources {

using record::Fields;

void read_record(const record::Value& v, AgentInstallInfo& out) {
  Fields("AgentInstallInfo").req("type", out.type).read(v);
}

void read_record(const record::Value& v, AgentAcpConfig& out) {
  Fields("AgentAcpConfig")
      .req("program", out.program)
      .opt("args", out.args)
      .opt("npm_package", out.npm_package)
      .opt("bin_name", out.bin_name)
      .opt("install_cmd", out.install_cmd)
      .read(v);
}

void read_record(const record::Value& v, AgentPtyConfig& out) {
  Fields("AgentPtyConfig").req("command", out.command).opt("platform_commands", out.platform_commands).read(v);
}

void read_record(const record::Value& v, AgentGlobalConfig& out) {
  Fields("AgentGlobalConfig")
      .opt("settings_path", out.settings_path)
      .opt("settings_path_legacy", out.settings_path_legacy)
      .opt("settings_format", out.settings_format)
      .opt("mcp_key", out.mcp_key)
      .opt("mcp_entry", out.mcp_entry)
      .opt("skill_dir", out.skill_dir)
      .opt("project_skill_dir", out.project_skill_dir)
      .opt("skill_filename", out.skill_filename)
      .read(v);
}

void read_record(const record::Value& v, AgentDef& out) {
  Fields("AgentDef")
      .req("id", out.id)
      .req("display_name", out.display_name)
      .req("description", out.description)
      .opt("aliases", out.aliases)
      .opt("platforms", out.platforms)
      .opt("direct_only", out.direct_only)
      .opt("built_in", out.built_in)
      .opt("requires_profile", out.requires_profile)
      .opt("install", out.install)
      .req("acp", out.acp)
      .req("pty", out.pty)
      .opt("resume_template", out.resume_template)
      .opt("global_config", out.global_config)
      .read(v);
}

std::vector<AgentDef> parse_agents(std::string_view text) {
  return detail::parse_catalog<std::vector<AgentDef>>(text, "agents.json");
}

const std::vector<AgentDef>& detail::agents_catalog() {
  static const Built<std::vector<AgentDef>> built([] { return parse_agents(agents_json()); });
  return built.get();
}

bool AgentDef::supports_current_platform() const {
  return platforms.empty() || std::find(platforms.begin(), platforms.end(), kCurrentPlatform) != platforms.end();
}

std::string_view AgentDef::pty_command_for_current_platform() const {
  auto it = pty.platform_commands.find(kCurrentPlatform);
  return it != pty.platform_commands.end() ? std::string_view(it->second) : std::string_view(pty.command);
}

const AgentDef* agent_by_id(std::span<const AgentDef> agents, std::string_view id) {
  for (const auto& agent : agents)
    if (agent.id == id) return &agent;
  return nullptr;
}

const AgentDef* agent_by_id(std::string_view id) { return agent_by_id(kAgents.get(), id); }

const AgentDef* agent_by_alias(std::span<const AgentDef> agents, std::string_view name) {
  const std::string key = unicode::to_lower(unicode::trim(name));
  if (key.empty()) return nullptr;
  for (const auto& agent : agents) {
    if (agent.id == key) return &agent;
    if (std::find(agent.aliases.begin(), agent.aliases.end(), key) != agent.aliases.end()) return &agent;
  }
  return nullptr;
}

const AgentDef* agent_by_alias(std::string_view name) { return agent_by_alias(kAgents.get(), name); }

namespace {
std::string unknown_agent(std::string_view name) { return fmt::format("Unknown agent '{}'", unicode::trim(name)); }
}  // namespace

Result<std::string> resolve_agent_id(std::span<const AgentDef> agents, std::string_view name) {
  if (const AgentDef* agent = agent_by_alias(agents, unicode::trim(name))) return Result<std::string>::ok(agent->id);
  return Result<std::string>::fail(unknown_agent(name));
}

Result<std::string> resolve_agent_id(std::string_view name) { return resolve_agent_id(kAgents.get(), name); }

Result<const AgentDef*> validate_acp_runtime_agent(std::span<const AgentDef> agents, std::string_view id) {
  using R = Result<const AgentDef*>;
  const AgentDef* agent = agent_by_id(agents, id);
  if (agent == nullptr) return R::fail(unknown_agent(id));
  if (!agent->direct_only && !unicode::trim(agent->acp.program).empty()) return R::ok(agent);
  return R::fail(fmt::format(
      "{} can only be opened directly from the local desktop app. It cannot run as an IM/channel agent because it "
      "does not expose an ACP runtime. Please choose an ACP-compatible agent such as Codex CLI.",
      agent->display_name));
}

Result<const AgentDef*> validate_acp_runtime_agent(std::string_view id) {
  return validate_acp_runtime_agent(kAgents.get(), id);
}

std::string_view chatgpt_desktop_windows_start_app_query() {
  return "$app = Get-StartApps | Where-Object { $_.AppID -like 'OpenAI.Codex_2p2nqsd0c76g0!*' } | Select-Object "
         "-First 1; if (-not $app) { $app = Get-StartApps -Name 'Codex' | Select-Object -First 1 }; if ($app) { "
         "$app.AppID }";
}

}  // namespace common::resources
