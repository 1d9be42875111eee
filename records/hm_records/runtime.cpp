#include "hm_records/runtime.hpp"

namespace hm_records::runtime {

using common::Json;
using common::record::Fields;
using common::record::Value;
using common::record::write;

Json write_record(const AgentsConfig& in) {
  Json out = Json::object();
  out["agents"] = write(in.agents);
  out["default_agent"] = in.default_agent;
  return out;
}

Json write_record(const AgentAttachedRoute& in) {
  Json out = Json::object();
  out["channel_kind"] = in.channel_kind;
  out["chat_id"] = in.chat_id;
  return out;
}

Json write_record(const AgentRuntime& in) {
  Json out = Json::object();
  out["thread_id"] = in.thread_id;
  out["channel_kind"] = in.channel_kind;
  out["chat_id"] = in.chat_id;
  out["attached_routes"] = write(in.attached_routes);
  out["cli_kind"] = write(in.cli_kind);
  out["profile"] = write(in.profile);
  out["profile_label"] = write(in.profile_label);
  out["session_id"] = write(in.session_id);
  out["workspace"] = write(in.workspace);
  out["busy"] = in.busy;
  out["failed"] = write(in.failed);
  out["started_at"] = in.started_at;
  out["agent_name"] = write(in.agent_name);
  out["agent_title"] = write(in.agent_title);
  out["agent_version"] = write(in.agent_version);
  out["multi_agent_turns"] = write(in.multi_agent_turns);
  out["subagents"] = write(in.subagents);
  return out;
}

void read_record(const Value& v, AgentsConfig& out) {
  Fields("AgentsConfig").req("agents", out.agents).req("default_agent", out.default_agent).read(v);
}

void read_record(const Value& v, AgentAttachedRoute& out) {
  Fields("AgentAttachedRoute").req("channel_kind", out.channel_kind).req("chat_id", out.chat_id).read(v);
}

void read_record(const Value& v, AgentRuntime& out) {
  Fields("AgentRuntime")
      .req("thread_id", out.thread_id)
      .req("channel_kind", out.channel_kind)
      .req("chat_id", out.chat_id)
      .opt_by_name("attached_routes", out.attached_routes)
      .opt_by_name("cli_kind", out.cli_kind)
      .opt_by_name("profile", out.profile)
      .opt_by_name("profile_label", out.profile_label)
      .opt_by_name("session_id", out.session_id)
      .opt_by_name("workspace", out.workspace)
      .req("busy", out.busy)
      .opt_by_name("failed", out.failed)
      .req("started_at", out.started_at)
      .opt_by_name("agent_name", out.agent_name)
      .opt_by_name("agent_title", out.agent_title)
      .opt_by_name("agent_version", out.agent_version)
      .req("multi_agent_turns", out.multi_agent_turns)
      .req("subagents", out.subagents)
      .read(v);
}

}  // namespace hm_records::runtime
