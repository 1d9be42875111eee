/*
 * Converts the state of tunnels, channels and agents between structs and JSON with snake_case
 * keys. Plain records name their keys once in a writer and once in a Fields reader, and the two
 * lists have to match. A tunnel's status is a variant: its tag is resolved first, then the
 * alternative's single text is read, from an object or from an array. Writers keep the keys of
 * optional members, while readers let those keys be missing.
 */
#include "hm_records/runtime.hpp"

#include <fmt/format.h>

#include <array>

namespace hm_records::runtime {

using common::Json;
using common::record::Fields;
using common::record::Value;
using common::record::write;

namespace {

// Indexed by the variant's index when writing and matched by the case numbers when reading, so the
// order here has to follow the alternatives of TunnelStatus::value.
constexpr std::array<std::string_view, 4> kTunnelStates = {"running", "awaiting_approval", "stopped", "failed"};

constexpr std::array<std::pair<ChannelStatus, std::string_view>, 5> kChannelStatuses = {{
    {ChannelStatus::NotStarted, "not_started"},
    {ChannelStatus::Spawning, "spawning"},
    {ChannelStatus::Running, "running"},
    {ChannelStatus::Crashed, "crashed"},
    {ChannelStatus::Stopped, "stopped"},
}};

// Lets a reader list the tag as a known member without reading it a second time.
void ignore_member(const Value&) {}

// The one text field of a tunnel state beside its tag.
std::string tunnel_text(const Value& v, std::string_view key) {
  std::string text;
  if (v.is_array()) {
    // The array form is the tag and then the text, such as ["stopped","quit"]. The message counts
    // only what follows the tag, so ["stopped"] reports length 0. The subtraction cannot wrap,
    // because read_tagged has already refused an empty array.
    if (v.size() != 2)
      v.fail(fmt::format("invalid length {}, expected tuple variant TunnelStatus with 1 element", v.size() - 1));
    common::record::read(v.item(1), text);
    return text;
  }
  Fields("TunnelStatus").req_with("state", ignore_member).req(key, text).read(v);
  return text;
}

}  // namespace

// The argument only selects the overload by its type. The span points at a table with static
// storage, so it stays valid after the call.
std::span<const std::pair<ChannelStatus, std::string_view>> record_enum_names(ChannelStatus) {
  return kChannelStatuses;
}

Json write_record(const TunnelStatus& in) {
  Json out = Json::object();
  // At most one of the tests below matches, since the variant holds one alternative. A stopped
  // tunnel gives {"state":"stopped","reason":"quit"}, a running one just its state.
  out["state"] = std::string(kTunnelStates[in.value.index()]);
  if (const auto* s = std::get_if<TunnelStatus::AwaitingApproval>(&in.value)) out["url"] = s->url;
  if (const auto* s = std::get_if<TunnelStatus::Stopped>(&in.value)) out["reason"] = s->reason;
  if (const auto* s = std::get_if<TunnelStatus::Failed>(&in.value)) out["error"] = s->error;
  return out;
}

Json write_record(const TunnelRuntime& in) {
  Json out = Json::object();
  out["provider"] = in.provider;
  out["url"] = write(in.url);
  out["status"] = write_record(in.status);
  out["uptime_secs"] = in.uptime_secs;
  return out;
}

Json write_record(const ChannelRuntime& in) {
  Json out = Json::object();
  out["instance_id"] = in.instance_id;
  out["kind"] = in.kind;
  out["version"] = write(in.version);
  out["plugin_dir"] = write(in.plugin_dir);
  out["status"] = write(in.status);
  out["reason"] = write(in.reason);
  return out;
}

void read_record(const Value& v, TunnelStatus& out) {
  switch (lenient::read_tagged(v, "state", kTunnelStates, "TunnelStatus")) {
    case 0:
      // Running has no text, so its array form is ["running"] alone. The object form is not looked
      // at beyond its tag.
      if (v.is_array() && v.size() != 1) v.fail(fmt::format("invalid length {}, expected unit variant", v.size()));
      out.value = TunnelStatus::Running{};
      return;
    case 1:
      out.value = TunnelStatus::AwaitingApproval{tunnel_text(v, "url")};
      return;
    case 2:
      out.value = TunnelStatus::Stopped{tunnel_text(v, "reason")};
      return;
    // Index 3, "failed", the last entry of kTunnelStates.
    default:
      out.value = TunnelStatus::Failed{tunnel_text(v, "error")};
      return;
  }
}

void read_record(const Value& v, TunnelRuntime& out) {
  Fields("TunnelRuntime")
      .req("provider", out.provider)
      .opt_by_name("url", out.url)
      .req("status", out.status)
      .req("uptime_secs", out.uptime_secs)
      .read(v);
}

void read_record(const Value& v, ChannelRuntime& out) {
  // Read into an optional first, because the plain string in out could not tell a missing id from
  // an empty one.
  std::optional<std::string> instance_id;
  Fields("ChannelRuntimeWire")
      .opt_by_name("instance_id", instance_id)
      .req("kind", out.kind)
      .opt_by_name("version", out.version)
      .opt_by_name("plugin_dir", out.plugin_dir)
      .req("status", out.status)
      .opt_by_name("reason", out.reason)
      .read(v);
  // A channel without an id takes its kind as the id: kind "chat" alone gives instance_id "chat",
  // while an id given as "" stays empty. This has to follow the read, which is what fills
  // out.kind.
  out.instance_id = instance_id ? std::move(*instance_id) : out.kind;
}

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

// Each key is written whatever its value, so a client sees the same set of members for an idle
// agent as for a busy one.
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

// The optional keys here include attached_routes, but multi_agent_turns and subagents are required
// even when there is nothing in them.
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
