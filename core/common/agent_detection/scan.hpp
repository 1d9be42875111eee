#pragma once

// Scanning agents: the candidate paths of each agent become detection
// records with their versions, sources, ranks and labels; the agent's default
// is chosen; the detection file is rewritten or updated for one agent.

#include "common/agent_detection/discovery.hpp"
#include "common/agent_detection/records.hpp"
#include "common/agent_detection/sources.hpp"
#include "common/process/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace common::agent_detection {

inline constexpr std::chrono::milliseconds kVersionProbeLimit{30000};

// `program` (a name or a path) with the single argument `version_arg`, in the
// child environment. Not started.
process::spawn::Command command_for_version_check(const std::string& program, const std::string& version_arg);

// The most of a version line that is kept (and stored in the detection file).
inline constexpr std::size_t kVersionTextLimit = 256;

// The first non-blank line of standard output, else of standard error,
// whatever the exit status, cut to kVersionTextLimit bytes; nothing when the
// program cannot start, prints nothing or runs past `limit` (it is then
// killed with its process group). A program that prints more than the
// capture limit is ended there.
boost::asio::awaitable<std::optional<std::string>> command_version(
    std::string program, std::string version_arg, std::chrono::milliseconds limit = kVersionProbeLimit);

// Every candidate of one agent, probed one after another, in rank order; the
// default and system choice is the first that is neither managed nor app-bundled.
// A probe past `version_limit` leaves its candidate without a version.
boost::asio::awaitable<AgentDetection> scan_agent(std::string agent_id, AgentCommandSpec spec,
                                                  PackageManagerCandidateDirs package_manager_dirs,
                                                  std::chrono::milliseconds version_limit = kVersionProbeLimit);

// How an agent's command spec is found: agent_command_spec, or a test's own
// that fails for one agent.
using CommandSpecLookup = std::function<AgentCommandSpec(const AgentSourceCatalog&, std::string_view)>;

// Every agent of the agents catalog that is not direct-only and runs on this
// platform, scanned concurrently. Throws the command-spec lookup's error before
// anything starts.
boost::asio::awaitable<std::map<std::string, AgentDetection>> scan_agents(
    AgentSourceCatalog catalog, CommandSpecLookup lookup = agent_command_spec);

// scan_agents, written as a fresh detection file (agents no longer scanned are
// dropped). Returns what was written; writes nothing when the scan fails.
boost::asio::awaitable<AgentDetectionFile> scan_and_persist(CommandSpecLookup lookup = agent_command_spec);

// Scans one agent (any id that has a spec) and replaces its entry in the
// detection file, keeping the other agents' entries.
boost::asio::awaitable<AgentDetection> scan_agent_and_persist(std::string agent_id);

// A path the user picked: source "manual_path", rank 0, the user's default.
AgentCandidate manual_candidate_from_path(const std::filesystem::path& path, std::string label);

// The manual candidate "Manual path" with its probed version. Throws
// common::Error "executable path is not a file: <path>", or the command-spec lookup's error.
boost::asio::awaitable<AgentCandidate> manual_candidate_with_version(std::string agent_id, std::filesystem::path path);

// Milliseconds since the Unix epoch; 0 before it.
UnixMillis now_unix_ms();

}  // namespace common::agent_detection
