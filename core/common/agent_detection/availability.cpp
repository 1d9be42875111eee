/*
 * Decides which installed candidate of an agent to use, from the configured choice, the cached
 * detection results and, where the policy asks for it, a fresh scan. Both resolving functions fill
 * an AgentAvailability and leave the choice to select_agent_candidate, so they rank candidates
 * alike. A scan is persisted by the function that runs it, and cached_detection reads the stored
 * results back.
 */
#include "common/agent_detection/availability.hpp"

#include "common/agent_detection/resolve.hpp"
#include "common/agent_detection/scan.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/resources/agents.hpp"

namespace common::agent_availability {

namespace asio = boost::asio;

// Empty both when there is no stored file and when the file has no entry for this agent; the entry
// is returned as a copy.
std::optional<AgentDetection> cached_detection(std::string_view agent_id) {
  auto file = agent_detection::read_detected_agents();
  if (!file) return std::nullopt;
  auto it = file->agents.find(std::string(agent_id));
  if (it == file->agents.end()) return std::nullopt;
  return it->second;
}

std::optional<AgentCandidate> select_agent_candidate(std::string_view agent_id,
                                                     const std::optional<AgentCandidate>& configured,
                                                     const AgentDetection& detection, std::string_view toolchain_mode,
                                                     bool prefer_system) {
  // A configured candidate wins outright, whatever was detected. The toolchain mode matters only
  // when nothing is configured and the system's own install is not preferred.
  if (configured) return configured;
  if (prefer_system) return agent_detection::usable_system_selection(detection);
  return agent_detection::preferred_managed_candidate(agent_id, detection, toolchain_mode);
}

// The strings are taken by value because the coroutine can suspend during a scan and still needs
// them afterwards.
asio::awaitable<AgentAvailability> resolve_agent_availability(std::string agent_id, std::string toolchain_mode,
                                                              AgentScanPolicy policy, bool prefer_system,
                                                              bool probe_configured_version) {
  AgentAvailability availability;
  if (policy == AgentScanPolicy::Rescan) {
    availability.scanned = true;
    availability.detection = co_await agent_detection::scan_agent_and_persist(agent_id);
  } else {
    // With nothing cached, selection works on an empty detection, so the checks below can still
    // run.
    availability.detection = cached_detection(agent_id).value_or(AgentDetection{});
  }
  if (probe_configured_version) {
    availability.configured = co_await agent_detection::configured_candidate_with_version(agent_id);
  } else {
    availability.configured = agent_detection::configured_candidate(agent_id);
  }
  availability.selected =
      select_agent_candidate(agent_id, availability.configured, availability.detection, toolchain_mode, prefer_system);

  bool rescan = false;
  switch (policy) {
    case AgentScanPolicy::CacheOnly:
    // Rescan has already scanned above, so a second scan would only repeat it.
    case AgentScanPolicy::Rescan:
      break;
    case AgentScanPolicy::RescanIfUnconfigured:
      // Asks for a scan even when the cache already offered a selection, unlike the next case.
      rescan = !availability.configured;
      break;
    case AgentScanPolicy::RescanIfUnselected:
    default:
      rescan = !availability.selected;
      break;
  }
  if (rescan) {
    availability.scanned = true;
    availability.detection = co_await agent_detection::scan_agent_and_persist(agent_id);
    // The configured candidate is kept from before the scan; just the detection and the choice are
    // renewed. Under RescanIfUnselected, for example, an empty cache with nothing selected leads
    // here, and the new results get a second try.
    availability.selected = select_agent_candidate(agent_id, availability.configured, availability.detection,
                                                   toolchain_mode, prefer_system);
  }
  co_return availability;
}

asio::awaitable<void> scan_if_uncached(std::string agent_id) {
  const resources::AgentDef* def = resources::agent_by_id(agent_id);
  if (!def || def->direct_only || def->built_in) co_return;
  // True means no scan is needed: either the mode is not a managed one, or an entry is cached. The
  // mode is tested first, so the cache is not read in other modes.
  auto read = [agent_id] {
    return !agent_detection::is_managed_mode(agent_detection::settings_toolchain_mode()) ||
           cached_detection(agent_id).has_value();
  };
  auto reading = blocking::run(read);
  if (co_await std::move(reading)) co_return;
  try {
    auto scanning = agent_detection::scan_agent_and_persist(agent_id);
    co_await std::move(scanning);
  } catch (const Error& e) {
    // The lookup that follows says what is missing in its own words.
    logging::get("common::agent_detection")->warn("[agent-detection] scan of {} failed: {}", agent_id, e.what());
  }
}

// Gives a plain function the same steps as CacheOnly without the version probe: no scan runs, and
// `selected` stays empty when neither configuration nor cache offers a candidate.
AgentAvailability resolve_cached_agent_availability(std::string_view agent_id, std::string_view toolchain_mode,
                                                    bool prefer_system) {
  AgentAvailability availability;
  availability.detection = cached_detection(agent_id).value_or(AgentDetection{});
  availability.configured = agent_detection::configured_candidate(agent_id);
  availability.selected =
      select_agent_candidate(agent_id, availability.configured, availability.detection, toolchain_mode, prefer_system);
  return availability;
}

}  // namespace common::agent_availability
