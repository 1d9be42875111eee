#pragma once

// The agent source catalog: for each coding agent it lists, the program name
// to look for, the argument that makes it print its version, and the sources
// it can be installed or upgraded from, with their command texts. The catalog
// is the TOML text "agent-sources.toml" compiled into the program.

#include "common/resources/catalog.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace common::agent_detection {

// One command text per operating system (catalog keys "macos", "linux" and
// "windows"; GNU dialects predefine `linux` as a macro, so no member is named so).
struct PlatformCommand {
  std::optional<std::string> on_macos;
  std::optional<std::string> on_linux;
  std::optional<std::string> on_windows;
  bool operator==(const PlatformCommand&) const = default;
};

// One install source of an agent.
struct AgentSourceSpec {
  std::optional<std::string> label;
  std::optional<std::string> package;  // the agent's npm package
  PlatformCommand install;
  PlatformCommand upgrade;
  bool operator==(const AgentSourceSpec&) const = default;
};

struct AgentCommandSpec {
  std::string program;  // the executable name searched for
  std::string version_arg = "--version";
  resources::KeyedBy<AgentSourceSpec> sources;  // by source kind
  bool operator==(const AgentCommandSpec&) const = default;
};

struct AgentSourceCatalog {
  resources::KeyedBy<AgentCommandSpec> agents;  // by agent id
  bool operator==(const AgentSourceCatalog&) const = default;
};

// Reads a catalog text. A record is a table, an inline table or an array of
// its field values in declared order (missing trailing values take their
// defaults; `program` is required); the two maps are tables only. Unknown keys
// are ignored. Throws common::Error "parse agent-sources.toml" over the
// reader's error.
AgentSourceCatalog parse_source_catalog(std::string_view text);

// The built-in catalog, parsed anew at each call.
AgentSourceCatalog source_catalog();

// The catalog's entry for the id; else, for an agent of the agents catalog, a
// spec whose program is the first word of its terminal command (the id itself
// when that is blank), with "--version" and no sources. Throws common::Error
// "agent '<id>' not found".
AgentCommandSpec agent_command_spec(const AgentSourceCatalog& catalog, std::string_view agent_id);

// The package of that source; for "npm_global", "bun_global" and
// "npm_managed", else the first package of any source in key order.
std::optional<std::string> package_for_source(const AgentCommandSpec& spec, std::string_view source_kind);

// From the built-in catalog: the package of that source, else the first
// package of any source in key order, whatever the kind. Absent when the
// catalog cannot be read or lacks the agent.
std::optional<std::string> source_package(std::string_view agent_id, std::string_view source_kind);

// The Linux command text of the source's "install" or "upgrade" (exact, lower
// case) command; no fallback to another source, platform or action.
std::optional<std::string> source_command_template(std::string_view agent_id, std::string_view source_kind,
                                                   std::string_view action);

// The source's package, else the last word of its upgrade command that is no
// option and none of "brew", "upgrade" and "install", without surrounding quotes.
std::optional<std::string> homebrew_package_name(std::string_view agent_id, std::string_view source_kind);

// Whether the agent has an npm package in the built-in catalog.
bool agent_uses_npm_install(std::string_view agent_id);

// The first word of a command text (words are separated by Unicode white space).
std::optional<std::string> program_from_command(std::string_view command);

// The word quoted for a POSIX shell: unchanged when it is made only of ASCII
// letters, digits and "+,-./=_", "''" when empty, else in single quotes with
// "'" written "'\''" and "!" written "'\!'".
std::string shell_command_word(std::string_view word);

inline constexpr std::string_view kDefaultVersionArg = "--version";
inline std::string default_version_arg() { return std::string(kDefaultVersionArg); }

}  // namespace common::agent_detection
