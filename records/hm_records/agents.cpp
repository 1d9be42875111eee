#include "hm_records/agents.hpp"

namespace hm_records::agents {

common::Json write_record(const AgentInfo& in) {
  common::Json out = common::Json::object();
  out["id"] = in.id;
  out["name"] = in.name;
  out["description"] = in.description;
  out["requires_profile"] = in.requires_profile;
  return out;
}

void read_record(const common::record::Value& v, AgentInfo& out) {
  common::record::Fields("AgentInfo")
      .req("id", out.id)
      .req("name", out.name)
      .req("description", out.description)
      .opt("requires_profile", out.requires_profile)
      .read(v);
}

}  // namespace hm_records::agents
