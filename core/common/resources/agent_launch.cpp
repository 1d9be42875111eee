/*
 * Reads the agent launch catalog and works out the program, arguments, environment and resume
 * command for an agent on the current platform and an optional terminal. AgentDef's methods look
 * up their entry by id and delegate to AgentLaunchConfig, which combines up to four layers:
 * general, platform, terminal, and platform with terminal. A command comes from the most specific
 * layer that has one, launch arguments accumulate across layers, and environment variables are
 * overlaid by name.
 */
#include "common/resources/agent_launch.hpp"

#include "common/resources/agent_launch_json.hpp"
#include "common/unicode.hpp"

namespace common::resources {

using record::Fields;

namespace {

// The command and argument keys, which both records have.
template <class Record>
Fields& command_and_args(Fields& fields, Record& out) {
  // The registration order is also the order of the array form, so inserting a key in the middle
  // shifts the positions after it. Fields keeps references into `out`, which must stay alive until
  // read is called.
  return fields.opt("command", out.command)
      .opt("platform_commands", out.platform_commands)
      .opt("terminal_commands", out.terminal_commands)
      .opt("platform_terminal_commands", out.platform_terminal_commands)
      .opt("args", out.args)
      .opt("platform_args", out.platform_args)
      .opt("terminal_args", out.terminal_args)
      .opt("platform_terminal_args", out.platform_terminal_args);
}

}  // namespace

void read_record(const record::Value& v, AgentLaunchResumeConfig& out) {
  Fields fields("AgentLaunchResumeConfig");
  command_and_args(fields, out).read(v);
}

void read_record(const record::Value& v, AgentLaunchConfig& out) {
  Fields fields("AgentLaunchConfig");
  command_and_args(fields, out)
      .opt("env", out.env)
      .opt("platform_env", out.platform_env)
      .opt("terminal_env", out.terminal_env)
      .opt("platform_terminal_env", out.platform_terminal_env)
      .opt("resume", out.resume)
      .read(v);
}

AgentLaunches parse_agent_launches(std::string_view text) {
  return detail::parse_catalog<AgentLaunches>(text, "agent-launch.json");
}

const AgentLaunches& detail::agent_launches_catalog() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. Callers share the one catalog by reference.
  static const Built<AgentLaunches> built([] { return parse_agent_launches(agent_launch_json()); });
  return built.get();
}

namespace {

using Terminal = std::optional<std::string_view>;

// The pointer refers into the map and is null when the key is absent; the helpers below pass that
// null on to mean "no such layer".
template <class Map>
const typename Map::mapped_type* find(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The value under the current platform and then the terminal, when both are there.
template <class T>
const T* find_platform_terminal(const KeyedBy<KeyedBy<T>>& map, Terminal terminal) {
  // Without a terminal this layer is never consulted, even if the platform has entries.
  if (!terminal) return nullptr;
  const auto* by_terminal = find(map, kCurrentPlatform);
  return by_terminal ? find(*by_terminal, *terminal) : nullptr;
}

template <class T>
const T* find_terminal(const KeyedBy<T>& map, Terminal terminal) {
  return terminal ? find(map, *terminal) : nullptr;
}

void append(std::vector<std::string>& out, const std::vector<std::string>* more) {
  if (more) out.insert(out.end(), more->begin(), more->end());
}

void overlay(StringMap& env, const StringMap* layer) {
  if (!layer) return;
  // Layers applied later replace earlier values of the same name, so callers must go from general
  // to specific.
  for (const auto& [name, value] : *layer) env.insert_or_assign(name, value);
}

// The first program text found in the given places of a record with command keys.
template <class Record>
const std::string* select_command(const Record& r, Terminal terminal) {
  // The most specific place wins: platform with terminal, then terminal alone, then platform
  // alone, then the plain command. A terminal's command therefore beats the platform's.
  if (const auto* text = find_platform_terminal(r.platform_terminal_commands, terminal)) return text;
  if (const auto* text = find_terminal(r.terminal_commands, terminal)) return text;
  if (const auto* text = find(r.platform_commands, kCurrentPlatform)) return text;
  if (r.command) return &*r.command;
  return nullptr;
}

}  // namespace

std::optional<std::string_view> AgentLaunchConfig::command_for_terminal(Terminal terminal) const {
  // The returned view refers to text held by this config and is valid only as long as that text
  // is.
  if (const std::string* text = select_command(*this, terminal)) return *text;
  return std::nullopt;
}

std::vector<std::string> AgentLaunchConfig::args_for_terminal(Terminal terminal) const {
  // Each layer adds to the ones before it and replaces none. With "a" in args, "b" for the
  // platform, "c" for the terminal and "d" for both, the result is a, b, c, d.
  std::vector<std::string> out = args;
  append(out, find(platform_args, kCurrentPlatform));
  append(out, find_terminal(terminal_args, terminal));
  append(out, find_platform_terminal(platform_terminal_args, terminal));
  return out;
}

EnvPairs AgentLaunchConfig::env_for_terminal(Terminal terminal) const {
  StringMap merged = env;
  overlay(merged, find(platform_env, kCurrentPlatform));
  overlay(merged, find_terminal(terminal_env, terminal));
  overlay(merged, find_platform_terminal(platform_terminal_env, terminal));
  return EnvPairs(merged.begin(), merged.end());
}

std::optional<ResumeCommand> AgentLaunchConfig::resume_for_terminal(std::string_view session_id, Terminal terminal,
                                                                    std::string_view agent_command) const {
  if (!resume) return std::nullopt;
  ResumeCommand out;
  // The program falls back in steps: the resume record's own command, then the launch command for
  // the same terminal, then the agent_command passed in.
  if (const std::string* text = select_command(*resume, terminal)) out.program = *text;
  else out.program = command_for_terminal(terminal).value_or(agent_command);

  // Unlike the launch arguments, the platform's list stands instead of `args`.
  const auto* platform_list = find(resume->platform_args, kCurrentPlatform);
  // With args [x], a platform list [y] and a terminal list [z], the templates are y, z. A platform
  // list that is present but empty still displaces `args`.
  std::vector<std::string> templates = platform_list ? *platform_list : resume->args;
  append(templates, find_terminal(resume->terminal_args, terminal));
  append(templates, find_platform_terminal(resume->platform_terminal_args, terminal));
  out.args.reserve(templates.size());
  // Substitution happens within each finished argument, so a session id containing blanks does not
  // split into several arguments.
  for (const auto& arg : templates) out.args.push_back(render_launch_template_arg(arg, session_id));
  return out;
}

const AgentLaunchConfig* agent_launch_by_id(std::string_view id) {
  const std::string_view trimmed = unicode::trim(id);
  auto canonical = resolve_agent_id(trimmed);
  // An id that does not resolve is still looked up in lower case, so a catalog entry can be found
  // without a canonical id. The result is null if there is none.
  const std::string key = canonical ? *canonical : unicode::to_lower(trimmed);
  return find(kAgentLaunches.get(), key);
}

std::string render_launch_template_arg(std::string_view arg, std::string_view session_id) {
  constexpr std::string_view kPlaceholder = "{session_id}";
  std::string out;
  size_t from = 0;
  // Replaces each occurrence from left to right: "--resume={session_id}" with "s1" gives
  // "--resume=s1". The search goes on in the template after the placeholder, so inserted text is
  // never scanned again, even if it contains the placeholder itself.
  for (size_t at = arg.find(kPlaceholder); at != std::string_view::npos; at = arg.find(kPlaceholder, from)) {
    out.append(arg.substr(from, at - from)).append(session_id);
    from = at + kPlaceholder.size();
  }
  out.append(arg.substr(from));
  return out;
}

// ---- AgentDef's terminal launches ----

std::string_view AgentDef::launch_command_for_terminal(Terminal terminal) const {
  // Both a missing entry and an entry without a suitable command fall through to the pty command.
  if (const AgentLaunchConfig* entry = agent_launch_by_id(id))
    if (auto command = entry->command_for_terminal(terminal)) return *command;
  return pty_command_for_current_platform();
}

std::string_view AgentDef::launch_command_for_current_platform() const {
  // No terminal means that only the platform and plain commands are considered.
  return launch_command_for_terminal(std::nullopt);
}

std::vector<std::string> AgentDef::launch_args_for_terminal(Terminal terminal) const {
  const AgentLaunchConfig* entry = agent_launch_by_id(id);
  return entry ? entry->args_for_terminal(terminal) : std::vector<std::string>{};
}

EnvPairs AgentDef::launch_env_for_terminal(Terminal terminal) const {
  const AgentLaunchConfig* entry = agent_launch_by_id(id);
  return entry ? entry->env_for_terminal(terminal) : EnvPairs{};
}

std::optional<ResumeCommand> AgentDef::launch_resume_for_terminal(std::string_view session_id,
                                                                  Terminal terminal) const {
  const AgentLaunchConfig* entry = agent_launch_by_id(id);
  if (!entry) return std::nullopt;
  // The pty command is the last resort for the program, used when neither the resume record nor
  // the launch entry names one.
  return entry->resume_for_terminal(session_id, terminal, pty_command_for_current_platform());
}

std::optional<ResumeCommand> AgentDef::launch_resume_for_current_platform(std::string_view session_id) const {
  return launch_resume_for_terminal(session_id, std::nullopt);
}

}  // namespace common::resources
