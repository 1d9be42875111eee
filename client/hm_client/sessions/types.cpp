#include "hm_client/sessions/types.hpp"

#include <array>

namespace hm_client::sessions::types {

using common::record::Fields;
using common::record::Value;

namespace {

constexpr std::array<std::pair<PtyTool, std::string_view>, 9> kTools = {{
    {PtyTool::Generic, "generic"},
    {PtyTool::Claude, "claude"},
    {PtyTool::Codex, "codex"},
    {PtyTool::Pi, "pi"},
    {PtyTool::Gemini, "gemini"},
    {PtyTool::Opencode, "opencode"},
    {PtyTool::Cursor, "cursor"},
    {PtyTool::Kiro, "kiro"},
    {PtyTool::QwenCode, "qwen-code"},
}};
constexpr std::array<std::string_view, 9> kDisplayNames = {"Generic",  "Claude", "Codex", "Pi",      "Gemini",
                                                           "OpenCode", "Cursor", "Kiro",  "QwenCode"};
constexpr std::array<std::string_view, 2> kRunStates = {"running", "exited"};

void ignore(const Value&) {}

}  // namespace

std::span<const std::pair<PtyTool, std::string_view>> record_enum_names(PtyTool) { return kTools; }

std::string_view display_name(PtyTool tool) { return kDisplayNames[static_cast<size_t>(tool)]; }

void read_record(const Value& v, PtyRunState& out) {
  const size_t tag = hm_records::lenient::read_tagged(v, "type", kRunStates, "PtyRunState");
  if (v.is_array()) {
    // ["exited", "codex", 0]: the tag, then the variant's fields in order.
    const size_t fields = tag == 0 ? 1 : 2;
    if (v.size() != fields + 1)
      v.fail(fmt::format("invalid length {}, expected struct variant with {} elements", v.size() - 1, fields));
    PtyTool tool{};
    common::record::read(v.item(1), tool);
    if (tag == 0) {
      out.value = PtyRunState::Running{tool};
    } else {
      std::uint32_t code = 0;
      common::record::read(v.item(2), code);
      out.value = PtyRunState::Exited{tool, code};
    }
    return;
  }
  if (tag == 0) {
    PtyRunState::Running running;
    Fields("PtyRunState::Running").req_with("type", ignore).req("tool", running.tool).read(v);
    out.value = running;
  } else {
    PtyRunState::Exited exited;
    Fields("PtyRunState::Exited")
        .req_with("type", ignore)
        .req("tool", exited.tool)
        .req("exit_code", exited.exit_code)
        .read(v);
    out.value = exited;
  }
}

void read_record(const Value& v, SessionListItem& out) {
  Fields("SessionListItem")
      .req("session_id", out.session_id)
      .req("tool", out.tool)
      .req("status", out.status)
      .req("created_at", out.created_at)
      .opt_by_name("project_path", out.project_path)
      .opt_by_name("profile_id", out.profile_id)
      .opt_by_name("profile_label", out.profile_label)
      .opt_by_name("launch_target", out.launch_target)
      .opt_by_name("tmux_session", out.tmux_session)
      .read(v);
}

}  // namespace hm_client::sessions::types
