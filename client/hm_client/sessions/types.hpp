#pragma once

// Terminal sessions (GET /hm/api/sessions and the sessions stream) and
// agents' resumable sessions (POST /hm/api/launch-sessions).

#include "common/record.hpp"
#include "hm_records/lenient.hpp"
#include "hm_records/sessions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hm_client::sessions::types {

enum class PtyTool { Generic, Claude, Codex, Pi, Gemini, Opencode, Cursor, Kiro, QwenCode };
std::span<const std::pair<PtyTool, std::string_view>> record_enum_names(PtyTool);
// "Generic", "Claude", ..., "QwenCode": what the dashboard shows.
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

struct PtyRunState {
  using Running = PtyRunning;
  using Exited = PtyExited;
  std::variant<Running, Exited> value;
  friend bool operator==(const PtyRunState&, const PtyRunState&) = default;
};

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
};

using hm_records::sessions::LaunchSessionInfo;

void read_record(const common::record::Value& v, PtyRunState& out);
void read_record(const common::record::Value& v, SessionListItem& out);

}  // namespace hm_client::sessions::types

HM_RECORDS_UNIT_ENUM(hm_client::sessions::types::PtyTool);
