#pragma once

// Terminal sessions as the sessions route and stream list them and the
// create route answers one, and an agent's resumable session as the
// launch-sessions route lists it.

#include "common/json.hpp"
#include "common/record.hpp"
#include "hm_records/lenient.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace hm_records::sessions {

// The program a terminal session runs: "generic", "claude", "codex", "pi",
// "gemini", "opencode", "cursor", "kiro", "qwen-code"; also read as an object
// of the one name with a null value.
enum class PtyTool : std::uint8_t { Generic, Claude, Codex, Pi, Gemini, Opencode, Cursor, Kiro, QwenCode };
std::span<const std::pair<PtyTool, std::string_view>> record_enum_names(PtyTool);
// "Generic", "Claude", ..., "QwenCode": what a dashboard shows.
std::string_view display_name(PtyTool tool);

struct PtyRunning {
  PtyTool tool = PtyTool::Generic;
  friend bool operator==(const PtyRunning&, const PtyRunning&) = default;
};
struct PtyExited {
  PtyTool tool = PtyTool::Generic;
  std::uint32_t exit_code = 0;
  friend bool operator==(const PtyExited&, const PtyExited&) = default;
};

// {"type":"running","tool":…} or {"type":"exited","tool":…,"exit_code":…};
// also read as an array of the tag and the variant's fields in order.
struct PtyRunState {
  using Running = PtyRunning;
  using Exited = PtyExited;
  std::variant<Running, Exited> value;
  friend bool operator==(const PtyRunState&, const PtyRunState&) = default;
};

// Every optional member written as null when absent.
struct SessionListItem {
  std::string session_id;
  PtyTool tool = PtyTool::Generic;
  PtyRunState status;
  std::uint64_t created_at = 0;
  std::optional<std::string> project_path;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_label;
  std::optional<std::string> launch_target;
  std::optional<std::string> tmux_session;
  bool operator==(const SessionListItem&) const = default;
};

// Every optional member written as null when absent.
struct CreateSessionResponse {
  std::string session_id;
  PtyTool tool = PtyTool::Generic;
  std::uint64_t created_at = 0;
  std::optional<std::string> project_path;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_label;
  std::optional<std::string> launch_target;
  bool operator==(const CreateSessionResponse&) const = default;
};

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

common::Json write_record(const PtyRunState& in);
common::Json write_record(const SessionListItem& in);
common::Json write_record(const CreateSessionResponse& in);
common::Json write_record(const LaunchSessionInfo& in);
// Every optional member may be absent.
void read_record(const common::record::Value& v, LaunchSessionInfo& out);
void read_record(const common::record::Value& v, PtyRunState& out);
void read_record(const common::record::Value& v, SessionListItem& out);
void read_record(const common::record::Value& v, CreateSessionResponse& out);

}  // namespace hm_records::sessions

HM_RECORDS_UNIT_ENUM(hm_records::sessions::PtyTool);
