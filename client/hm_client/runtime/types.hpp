#pragma once

// The client's records of the service's runtime lists: tunnels, channel
// plug-ins, enabled agents and running agent hosts (the last two the
// service's own records). Read only, from the answers of the runtime routes
// and the frames of the state sockets.

#include "common/json.hpp"
#include "common/record.hpp"
#include "hm_records/lenient.hpp"
#include "hm_records/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace hm_client::runtime::types {

struct TunnelStatus {
  struct Running {
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct AwaitingApproval {
    std::string url;
    friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
  };
  struct Stopped {
    std::string reason;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Running, AwaitingApproval, Stopped, Failed> value;
  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

struct TunnelRuntime {
  std::string provider;
  std::optional<std::string> url;
  TunnelStatus status;
  std::uint64_t uptime_secs = 0;
};

enum class ChannelStatus { NotStarted, Spawning, Running, Crashed, Stopped };
std::span<const std::pair<ChannelStatus, std::string_view>> record_enum_names(ChannelStatus);

// A channel row as the service writes it; its instance id may be missing.
struct ChannelRuntimeWire {
  std::optional<std::string> instance_id;
  std::string kind;
  std::optional<std::string> version;
  std::optional<std::string> plugin_dir;
  ChannelStatus status = ChannelStatus::NotStarted;
  std::optional<std::string> reason;
};

// A channel row as the library hands it out: the instance id is the kind
// when the service gave none.
struct ChannelRuntime {
  std::string instance_id;
  std::string kind;
  std::optional<std::string> version;
  std::optional<std::string> plugin_dir;
  ChannelStatus status = ChannelStatus::NotStarted;
  std::optional<std::string> reason;

  static ChannelRuntime from_wire(ChannelRuntimeWire wire);
};

using hm_records::runtime::AgentAttachedRoute;
using hm_records::runtime::AgentInfo;
using hm_records::runtime::AgentRuntime;
using hm_records::runtime::AgentsConfig;

void read_record(const common::record::Value& v, TunnelStatus& out);
void read_record(const common::record::Value& v, TunnelRuntime& out);
void read_record(const common::record::Value& v, ChannelRuntimeWire& out);
void read_record(const common::record::Value& v, ChannelRuntime& out);

}  // namespace hm_client::runtime::types

HM_RECORDS_UNIT_ENUM(hm_client::runtime::types::ChannelStatus);
