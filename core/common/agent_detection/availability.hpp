#pragma once

// Deciding, before an agent starts, which executable runs it: the cached
// detection, the configured executable and, when the policy asks, a fresh scan.

#include "common/agent_detection/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::agent_availability {

using agent_detection::AgentCandidate;
using agent_detection::AgentDetection;

// When a resolution scans. Values above 3 behave as RescanIfUnselected.
enum class AgentScanPolicy : std::uint8_t {
  CacheOnly = 0,             // never
  Rescan = 1,                // always, first
  RescanIfUnselected = 2,    // when the first selection finds nothing
  RescanIfUnconfigured = 3,  // when no executable is configured
};

struct AgentAvailability {
  AgentDetection detection;  // the fresh scan's, else the cached one, else empty
  std::optional<AgentCandidate> configured;
  std::optional<AgentCandidate> selected;
  bool scanned = false;
  bool operator==(const AgentAvailability&) const = default;
};

// The agent's entry of the detection file, by exact id.
std::optional<AgentDetection> cached_detection(std::string_view agent_id);

// The configured candidate; else, with `prefer_system`, the system choice
// unless managed or app-bundled; else the toolchain mode's preferred candidate.
std::optional<AgentCandidate> select_agent_candidate(std::string_view agent_id,
                                                     const std::optional<AgentCandidate>& configured,
                                                     const AgentDetection& detection, std::string_view toolchain_mode,
                                                     bool prefer_system);

// Throws the scan's error when a scan fails.
boost::asio::awaitable<AgentAvailability> resolve_agent_availability(std::string agent_id, std::string toolchain_mode,
                                                                     AgentScanPolicy policy, bool prefer_system,
                                                                     bool probe_configured_version);

// In the managed toolchain mode of the settings, where a lookup that only
// reads the cache and finds nothing refuses the launch, and where the
// detection file holds no entry for a catalog agent that a scan can find (not
// direct-only, not built in): a scan of that agent, persisted, so that a home
// where nothing was scanned yet finds what is installed. An entry, even one
// that found nothing, is kept as it is; in the system mode the launch finds
// the agent on PATH and nothing is scanned. A scan that fails is logged and
// leaves the cache as it was.
boost::asio::awaitable<void> scan_if_uncached(std::string agent_id);

// From the cache and the configured executable only: no scan, no process.
AgentAvailability resolve_cached_agent_availability(std::string_view agent_id, std::string_view toolchain_mode,
                                                    bool prefer_system);

}  // namespace common::agent_availability
