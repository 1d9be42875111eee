#include "hm_records/sessions.hpp"

#include <fmt/format.h>

#include <array>

namespace hm_records::sessions {

using common::Json;
using common::record::Fields;
using common::record::Value;
using common::record::write;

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

Json write_record(const PtyRunState& in) {
  common::record::ObjectWriter out;
  if (const auto* running = std::get_if<PtyRunning>(&in.value)) {
    out.put("type", std::string(kRunStates[0]));
    out.put("tool", running->tool);
  } else {
    const auto& exited = std::get<PtyExited>(in.value);
    out.put("type", std::string(kRunStates[1]));
    out.put("tool", exited.tool);
    out.put("exit_code", exited.exit_code);
  }
  return out.done();
}

Json write_record(const SessionListItem& in) {
  Json out = Json::object();
  out["session_id"] = in.session_id;
  out["tool"] = write(in.tool);
  out["status"] = write_record(in.status);
  out["created_at"] = in.created_at;
  out["project_path"] = write(in.project_path);
  out["profile_id"] = write(in.profile_id);
  out["profile_label"] = write(in.profile_label);
  out["launch_target"] = write(in.launch_target);
  out["tmux_session"] = write(in.tmux_session);
  return out;
}

Json write_record(const CreateSessionResponse& in) {
  Json out = Json::object();
  out["session_id"] = in.session_id;
  out["tool"] = write(in.tool);
  out["created_at"] = in.created_at;
  out["project_path"] = write(in.project_path);
  out["profile_id"] = write(in.profile_id);
  out["profile_label"] = write(in.profile_label);
  out["launch_target"] = write(in.launch_target);
  return out;
}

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

void read_record(const Value& v, PtyRunState& out) {
  const size_t tag = lenient::read_tagged(v, "type", kRunStates, "PtyRunState");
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

void read_record(const Value& v, CreateSessionResponse& out) {
  Fields("CreateSessionResponse")
      .req("session_id", out.session_id)
      .req("tool", out.tool)
      .req("created_at", out.created_at)
      .opt_by_name("project_path", out.project_path)
      .opt_by_name("profile_id", out.profile_id)
      .opt_by_name("profile_label", out.profile_label)
      .opt_by_name("launch_target", out.launch_target)
      .read(v);
}

}  // namespace hm_records::sessions
