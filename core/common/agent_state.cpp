#include "common/agent_state.hpp"

namespace common::agent_state {

using record::Fields;
using record::ObjectWriter;

void read_record(const record::Value& v, AgentExecutablePreference& out) {
  Fields("AgentExecutablePreference")
      .req("path", out.path)
      .opt("realpath", out.realpath)
      .opt("version", out.version)
      .opt("source", out.source)
      .opt("source_label", out.source_label)
      .opt("rank", out.rank)
      .opt("package", out.package)
      .read(v);
}

Json write_record(const AgentExecutablePreference& in) {
  return ObjectWriter()
      .put("path", in.path)
      .sparse("realpath", in.realpath)
      .sparse("version", in.version)
      .put("source", in.source)
      .put("source_label", in.source_label)
      .put("rank", in.rank)
      .sparse("package", in.package)
      .done();
}

void read_record(const record::Value& v, AgentLaunchArgs& out) {
  Fields("AgentLaunchArgs").opt("terminal", out.terminal).opt("acp", out.acp).read(v);
}

Json write_record(const AgentLaunchArgs& in) {
  return ObjectWriter().sparse("terminal", in.terminal).sparse("acp", in.acp).done();
}

void read_record(const record::Value& v, AgentLaunchPreference& out) {
  Fields("AgentLaunchPreference")
      .opt("profile_id", out.profile_id)
      .opt("workspace", out.workspace)
      .opt("executable", out.executable)
      .opt("launch_args", out.launch_args)
      .read(v);
}

Json write_record(const AgentLaunchPreference& in) {
  return ObjectWriter()
      .sparse("profile_id", in.profile_id)
      .sparse("workspace", in.workspace)
      .sparse("executable", in.executable)
      .sparse("launch_args", in.launch_args)
      .done();
}

void read_record(const record::Value& v, AgentsPrefsFile& out) {
  Fields("AgentsPrefsFile")
      .opt("selected_agent", out.selected_agent)
      .opt("default_agent", out.default_agent)
      .opt("default_profile_id", out.default_profile_id)
      .opt("agents", out.agents)
      .read(v);
}

Json write_record(const AgentsPrefsFile& in) {
  return ObjectWriter()
      .sparse("selected_agent", in.selected_agent)
      .sparse("default_agent", in.default_agent)
      .sparse("default_profile_id", in.default_profile_id)
      .sparse("agents", in.agents)
      .done();
}

void read_record(const record::Value& v, ProfileBridgeModelPreference& out) {
  Fields("ProfileBridgeModelPreference")
      .opt("upstreamModel", out.upstream_model)
      .opt("fakeModelId", out.fake_model_id)
      .opt("capabilities", out.capabilities)
      .read(v);
}

Json write_record(const ProfileBridgeModelPreference& in) {
  return ObjectWriter()
      .sparse("upstreamModel", in.upstream_model)
      .sparse("fakeModelId", in.fake_model_id)
      .put_if(!in.capabilities.empty(), "capabilities", in.capabilities)
      .done();
}

void read_record(const record::Value& v, ProfileBridgePreference& out) {
  Fields("ProfileBridgePreference")
      .opt("enabled", out.enabled)
      .opt("targetApiType", out.target_api_type)
      .opt("models", out.models)
      .opt("headers", out.headers)
      .read(v);
}

Json write_record(const ProfileBridgePreference& in) {
  return ObjectWriter()
      .put("enabled", in.enabled)
      .sparse("targetApiType", in.target_api_type)
      .sparse("models", in.models)
      .sparse("headers", in.headers)
      .done();
}

void read_record(const record::Value& v, ProfileConnectionPreference& out) {
  Fields("ProfileConnectionPreference")
      .opt("selectedApiType", out.selected_api_type)
      .opt("bridge", out.bridge)
      .read(v);
}

Json write_record(const ProfileConnectionPreference& in) {
  return ObjectWriter().sparse("selectedApiType", in.selected_api_type).sparse("bridge", in.bridge).done();
}

}  // namespace common::agent_state
