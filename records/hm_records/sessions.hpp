#pragma once

// An agent's resumable session as the launch-sessions route lists it.

#include "common/json.hpp"
#include "common/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace hm_records::sessions {

struct LaunchSessionInfo {
  std::string agent_id;
  std::optional<std::string> host_agent_id;    // the service always names one; null when absent
  std::optional<std::string> host_profile_id;  // these four left out when absent
  std::optional<std::string> host_profile_label;
  std::optional<std::string> host_provider;
  std::optional<std::string> host_provider_label;
  std::string session_id;
  std::string title;
  std::string workspace;
  std::uint64_t updated_at = 0;
  std::string short_id;
  bool archived = false;
  bool active = false;
  std::optional<std::string> thread_id;  // left out when absent
  bool operator==(const LaunchSessionInfo&) const = default;
};

common::Json write_record(const LaunchSessionInfo& in);
// Every optional member may be absent.
void read_record(const common::record::Value& v, LaunchSessionInfo& out);

}  // namespace hm_records::sessions
