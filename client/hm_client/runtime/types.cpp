#include "hm_client/runtime/types.hpp"

#include <array>

namespace hm_client::runtime::types {

using common::record::Fields;
using common::record::Value;

namespace {

constexpr std::array<std::string_view, 4> kTunnelStates = {"running", "awaiting_approval", "stopped", "failed"};

constexpr std::array<std::pair<ChannelStatus, std::string_view>, 5> kChannelStatuses = {{
    {ChannelStatus::NotStarted, "not_started"},
    {ChannelStatus::Spawning, "spawning"},
    {ChannelStatus::Running, "running"},
    {ChannelStatus::Crashed, "crashed"},
    {ChannelStatus::Stopped, "stopped"},
}};

void ignore(const Value&) {}

// The one text field of a tunnel state beside its tag.
std::string tunnel_text(const Value& v, std::string_view key) {
  std::string text;
  if (v.is_array()) {
    if (v.size() != 2)
      v.fail(fmt::format("invalid length {}, expected tuple variant TunnelStatus with 1 element", v.size() - 1));
    common::record::read(v.item(1), text);
    return text;
  }
  Fields("TunnelStatus").req_with("state", ignore).req(key, text).read(v);
  return text;
}

}  // namespace

std::span<const std::pair<ChannelStatus, std::string_view>> record_enum_names(ChannelStatus) {
  return kChannelStatuses;
}

void read_record(const Value& v, TunnelStatus& out) {
  switch (hm_records::lenient::read_tagged(v, "state", kTunnelStates, "TunnelStatus")) {
    case 0:
      if (v.is_array() && v.size() != 1) v.fail(fmt::format("invalid length {}, expected unit variant", v.size()));
      out.value = TunnelStatus::Running{};
      return;
    case 1:
      out.value = TunnelStatus::AwaitingApproval{tunnel_text(v, "url")};
      return;
    case 2:
      out.value = TunnelStatus::Stopped{tunnel_text(v, "reason")};
      return;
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

void read_record(const Value& v, ChannelRuntimeWire& out) {
  Fields("ChannelRuntimeWire")
      .opt_by_name("instance_id", out.instance_id)
      .req("kind", out.kind)
      .opt_by_name("version", out.version)
      .opt_by_name("plugin_dir", out.plugin_dir)
      .req("status", out.status)
      .opt_by_name("reason", out.reason)
      .read(v);
}

ChannelRuntime ChannelRuntime::from_wire(ChannelRuntimeWire wire) {
  ChannelRuntime out;
  out.instance_id = wire.instance_id ? std::move(*wire.instance_id) : wire.kind;
  out.kind = std::move(wire.kind);
  out.version = std::move(wire.version);
  out.plugin_dir = std::move(wire.plugin_dir);
  out.status = wire.status;
  out.reason = std::move(wire.reason);
  return out;
}

void read_record(const Value& v, ChannelRuntime& out) {
  ChannelRuntimeWire wire;
  read_record(v, wire);
  out = ChannelRuntime::from_wire(std::move(wire));
}

}  // namespace hm_client::runtime::types
