#include "hm_records/sessions.hpp"

namespace hm_records::sessions {

using common::Json;

Json write_record(const LaunchSessionInfo& in) {
  Json out = Json::object();
  const auto put_present = [&out](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  out["agent_id"] = in.agent_id;
  out["host_agent_id"] = common::record::write(in.host_agent_id);
  put_present("host_profile_id", in.host_profile_id);
  put_present("host_profile_label", in.host_profile_label);
  put_present("host_provider", in.host_provider);
  put_present("host_provider_label", in.host_provider_label);
  out["session_id"] = in.session_id;
  out["title"] = in.title;
  out["workspace"] = in.workspace;
  out["updated_at"] = in.updated_at;
  out["short_id"] = in.short_id;
  out["archived"] = in.archived;
  out["active"] = in.active;
  put_present("thread_id", in.thread_id);
  return out;
}

void read_record(const common::record::Value& v, LaunchSessionInfo& out) {
  common::record::Fields("LaunchSessionInfo")
      .req("agent_id", out.agent_id)
      .opt_by_name("host_agent_id", out.host_agent_id)
      .opt_by_name("host_profile_id", out.host_profile_id)
      .opt_by_name("host_profile_label", out.host_profile_label)
      .opt_by_name("host_provider", out.host_provider)
      .opt_by_name("host_provider_label", out.host_provider_label)
      .req("session_id", out.session_id)
      .req("title", out.title)
      .req("workspace", out.workspace)
      .req("updated_at", out.updated_at)
      .req("short_id", out.short_id)
      .req("archived", out.archived)
      .req("active", out.active)
      .opt_by_name("thread_id", out.thread_id)
      .read(v);
}

}  // namespace hm_records::sessions
