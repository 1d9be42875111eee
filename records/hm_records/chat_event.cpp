/*
 * Turns chat events into tagged JSON objects and back. On the way out, write_record visits the
 * variant with Writer, whose overloads start from tagged() and add their members in wire order,
 * and chat_frame prints the result as text. On the way in, read_chat_event resolves the tag to an
 * index in kKinds, and read_event picks the struct to fill by that index. The table and the switch
 * are therefore tied by position, while Writer spells its kinds on its own, so a new or renamed
 * kind has to be changed in step in all these places.
 */
#include "hm_records/chat_event.hpp"

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/record.hpp"

#include <array>
#include <string_view>

namespace hm_records::chat_event {

namespace {

using common::record::Fields;
using common::record::Value;

// The position of a name is what the reader works with: "turn_status" stands at index 10 and is
// read by case 10 of read_event. Inserting a name in the middle shifts each later case, and the
// compiler does not notice, since both sides are plain numbers.
constexpr std::array<std::string_view, 18> kKinds = {"config",
                                                     "agent_ready",
                                                     "session_ready",
                                                     "session_info",
                                                     "session_mode",
                                                     "command_menu",
                                                     "permission_request",
                                                     "multi_agent_turn",
                                                     "subagent_status",
                                                     "subagent_acp_notification",
                                                     "turn_status",
                                                     "replay_start",
                                                     "replay_done",
                                                     "preview_refresh",
                                                     "system_text",
                                                     "acp_notification",
                                                     "agent_install",
                                                     "error"};

// Sets the kind before anything else, so that members added by the caller come after it.
Json tagged(const char* kind) {
  Json out = Json::object();
  out["kind"] = kind;
  return out;
}

// One overload for each alternative of ChatEvent. std::visit needs all of them, so an alternative
// added to the variant without an overload here does not compile.
struct Writer {
  Json operator()(const Config& e) const {
    Json out = tagged("config");
    out["channel_id"] = e.channel_id;
    // Starting from an explicit array makes an empty agent list come out as [], where a default
    // Json would be null.
    Json agents = Json::array();
    // The local named agents does not hide the namespace in this call: a name before :: is looked
    // up among namespaces and types only.
    for (const auto& agent : e.agents) agents.push_back(agents::write_record(agent));
    out["agents"] = std::move(agents);
    out["default_agent"] = e.default_agent;
    return out;
  }
  Json operator()(const AgentReady& e) const {
    Json out = tagged("agent_ready");
    out["agent"] = e.agent;
    out["version"] = e.version;
    return out;
  }
  Json operator()(const SessionReady& e) const {
    Json out = tagged("session_ready");
    out["session_id"] = e.session_id;
    return out;
  }
  Json operator()(const SessionInfo& e) const {
    Json out = tagged("session_info");
    // Already JSON, so it goes out as held, with no check of its shape here. The same goes for the
    // other Json members in the overloads below.
    out["info"] = e.info;
    return out;
  }
  Json operator()(const SessionMode& e) const {
    Json out = tagged("session_mode");
    out["session_mode"] = e.session_mode;
    return out;
  }
  Json operator()(const CommandMenu& e) const {
    Json out = tagged("command_menu");
    out["system_commands"] = e.system_commands;
    out["agent_commands"] = e.agent_commands;
    return out;
  }
  Json operator()(const PermissionRequest& e) const {
    Json out = tagged("permission_request");
    out["request_id"] = e.request_id;
    out["request"] = e.request;
    return out;
  }
  Json operator()(const MultiAgentTurn& e) const {
    Json out = tagged("multi_agent_turn");
    out["turn"] = e.turn;
    // As in Config, no agents gives [] and not null. The elements are ready JSON, so they are
    // appended as they are.
    Json agents = Json::array();
    for (const auto& agent : e.agents) agents.push_back(agent);
    out["agents"] = std::move(agents);
    return out;
  }
  Json operator()(const SubagentStatus& e) const {
    Json out = tagged("subagent_status");
    out["agent"] = e.agent;
    return out;
  }
  Json operator()(const SubagentAcpNotification& e) const {
    Json out = tagged("subagent_acp_notification");
    out["agent"] = e.agent;
    out["payload"] = e.payload;
    return out;
  }
  Json operator()(const TurnStatus& e) const {
    Json out = tagged("turn_status");
    out["active"] = e.active;
    return out;
  }
  Json operator()(const ReplayStart& e) const {
    Json out = tagged("replay_start");
    out["session_id"] = e.session_id;
    return out;
  }
  Json operator()(const ReplayDone& e) const {
    Json out = tagged("replay_done");
    out["session_id"] = e.session_id;
    return out;
  }
  // There are no members to add, so the whole frame is {"kind":"preview_refresh"}.
  Json operator()(const PreviewRefresh&) const { return tagged("preview_refresh"); }
  Json operator()(const SystemText& e) const {
    Json out = tagged("system_text");
    out["text"] = e.text;
    return out;
  }
  Json operator()(const AcpNotification& e) const {
    Json out = tagged("acp_notification");
    out["payload"] = e.payload;
    return out;
  }
  Json operator()(const AgentInstall& e) const {
    Json out = tagged("agent_install");
    out["agent"] = e.agent;
    out["package"] = e.package;
    out["state"] = e.state;
    // Stays a number on the wire, unlike the text members around it.
    out["elapsed_seconds"] = e.elapsed_seconds;
    out["text"] = e.text;
    return out;
  }
  Json operator()(const Error& e) const {
    Json out = tagged("error");
    out["error"] = e.error;
    return out;
  }
};

// The kind's own members; "kind" is listed so that the reader does not see
// it twice (its value is already checked).
ChatEvent read_event(const Value& v, std::size_t kind) {
  // Common start for the readers below. Each case chains its members onto the result, which binds
  // them to the fields of a local event, and nothing is filled until the closing read(v); that
  // call has to come last, before the event is returned as the matching alternative.
  auto fields = [](std::string_view name) {
    Fields f(name);
    f.no_array_form();
    f.opt_with("kind", [](const Value&) {});
    return f;
  };
  // The case numbers are indices into kKinds, for example 0 for "config" and 16 for
  // "agent_install".
  switch (kind) {
    case 0: {
      Config e;
      fields("Config")
          .req("channel_id", e.channel_id)
          .req("agents", e.agents)
          .req("default_agent", e.default_agent)
          .read(v);
      return e;
    }
    case 1: {
      AgentReady e;
      fields("AgentReady").req("agent", e.agent).req("version", e.version).read(v);
      return e;
    }
    case 2: {
      SessionReady e;
      fields("SessionReady").req("session_id", e.session_id).read(v);
      return e;
    }
    case 3: {
      SessionInfo e;
      fields("SessionInfo").req("info", e.info).read(v);
      return e;
    }
    case 4: {
      SessionMode e;
      fields("SessionMode").req("session_mode", e.session_mode).read(v);
      return e;
    }
    case 5: {
      CommandMenu e;
      fields("CommandMenu").req("system_commands", e.system_commands).req("agent_commands", e.agent_commands).read(v);
      return e;
    }
    case 6: {
      PermissionRequest e;
      fields("PermissionRequest").req("request_id", e.request_id).req("request", e.request).read(v);
      return e;
    }
    case 7: {
      MultiAgentTurn e;
      // Both members are taken over as JSON; only the outer list is split into elements.
      fields("MultiAgentTurn").req("turn", e.turn).req("agents", e.agents).read(v);
      return e;
    }
    case 8: {
      SubagentStatus e;
      fields("SubagentStatus").req("agent", e.agent).read(v);
      return e;
    }
    case 9: {
      SubagentAcpNotification e;
      fields("SubagentAcpNotification").req("agent", e.agent).req("payload", e.payload).read(v);
      return e;
    }
    case 10: {
      TurnStatus e;
      fields("TurnStatus").req("active", e.active).read(v);
      return e;
    }
    case 11: {
      ReplayStart e;
      fields("ReplayStart").req("session_id", e.session_id).read(v);
      return e;
    }
    case 12: {
      ReplayDone e;
      fields("ReplayDone").req("session_id", e.session_id).read(v);
      return e;
    }
    // The tag is all this event carries, so there is nothing left to fill.
    case 13:
      return PreviewRefresh{};
    case 14: {
      SystemText e;
      fields("SystemText").req("text", e.text).read(v);
      return e;
    }
    case 15: {
      AcpNotification e;
      fields("AcpNotification").req("payload", e.payload).read(v);
      return e;
    }
    case 16: {
      AgentInstall e;
      fields("AgentInstall")
          .req("agent", e.agent)
          .req("package", e.package)
          .req("state", e.state)
          .req("elapsed_seconds", e.elapsed_seconds)
          .req("text", e.text)
          .read(v);
      return e;
    }
    // Index 17, "error", is the one entry of kKinds without a case of its own. A name appended to
    // the table without a new case would also land here and be read as an Error.
    default: {
      Error e;
      fields("Error").req("error", e.error).read(v);
      return e;
    }
  }
}

}  // namespace

// The visitor holds no state, so a temporary one is enough for each call.
Json write_record(const ChatEvent& event) { return std::visit(Writer{}, event); }

common::Result<std::string> chat_frame(const ChatEvent& event) {
  try {
    // The arguments ask for compact output (-1) and for non-ASCII characters to be kept as they
    // are (false). The strict handler makes dump throw on text that is not valid UTF-8, where the
    // other handlers would replace or drop the bytes and send altered text.
    return write_record(event).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    // Callers get a failed Result with the exception's message instead of a throw. The qualified
    // name is needed because plain Error is the event struct in this namespace.
    return common::failure(common::Error(e.what()));
  }
}

ChatEvent read_chat_event(const Json& value) {
  // Kept in a local for the whole function, since v is built on it and is read twice: once for the
  // tag, then for the members of that kind. Unlike chat_frame, nothing is caught here, so a
  // reader's error reaches the caller.
  const auto node = common::json_text::from_json(value);
  const Value v(node, common::record::Source::Value);
  const std::size_t kind = common::record::read_tag(v, "kind", kKinds, "ChatEvent");
  return read_event(v, kind);
}

}  // namespace hm_records::chat_event
