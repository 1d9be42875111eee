#pragma once

// An agent as the service lists it: in its agents route and in the chat
// socket's "config" event.

#include "common/json.hpp"
#include "common/record.hpp"

#include <string>

namespace hm_records::agents {

struct AgentInfo {
  std::string id;
  std::string name;
  std::string description;
  bool requires_profile = false;

  bool operator==(const AgentInfo&) const = default;
};

// Every member, always.
common::Json write_record(const AgentInfo& in);
// "requires_profile" may be absent (false).
void read_record(const common::record::Value& v, AgentInfo& out);

}  // namespace hm_records::agents
