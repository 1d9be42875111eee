#include "hm_records/channels.hpp"

#include <array>

namespace hm_records::channels {

using common::record::Fields;
using common::record::Value;

namespace {

constexpr std::array<std::pair<ChannelSessionStart, std::string_view>, 2> kStarts = {{
    {ChannelSessionStart::New, "new"},
    {ChannelSessionStart::Resumed, "resumed"},
}};

constexpr std::string_view kPayloadKind = "acp_session_notification";

// A JSON string literal, escaped as the JSON writer escapes it.
void put_string(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += Json(value).dump();
}

}  // namespace

std::span<const std::pair<ChannelSessionStart, std::string_view>> record_enum_names(ChannelSessionStart) {
  return kStarts;
}

std::string_view start_name(ChannelSessionStart start) { return common::record::enum_name(start); }

Json write_record(const ThreadReplyAgent& in) {
  Json out = Json::object();
  out["id"] = in.id;
  if (in.profile) out["profile"] = *in.profile;
  out["sessionId"] = in.session_id;
  return out;
}

Json write_record(const ThreadReplyPayload& in) {
  Json out = Json::object();
  out["kind"] = kPayloadKind;
  out["notification"] = in.notification;
  return out;
}

Json write_record(const ThreadReply& in) {
  Json out = Json::object();
  out["workspaceId"] = in.workspace_id;
  out["threadId"] = in.thread_id;
  out["agent"] = write_record(in.agent);
  out["payload"] = write_record(in.payload);
  return out;
}

Json write_record(const ChannelSessionAgent& in) {
  Json out = Json::object();
  out["id"] = in.id;
  out["name"] = in.name;
  if (!in.version.empty()) out["version"] = in.version;
  if (in.profile_id) out["profileId"] = *in.profile_id;
  return out;
}

Json write_record(const ChannelSessionInfo& in) {
  Json out = Json::object();
  out["workspaceId"] = in.workspace_id;
  out["workspacePath"] = in.workspace_path;
  out["threadId"] = in.thread_id;
  out["agent"] = write_record(in.agent);
  out["sessionId"] = in.session_id;
  out["start"] = start_name(in.start);
  if (in.updated_at) out["updatedAt"] = *in.updated_at;
  return out;
}

std::string write_text(const ChannelSessionInfo& in) {
  std::string out = "{";
  put_string(out, "workspaceId", in.workspace_id, true);
  put_string(out, "workspacePath", in.workspace_path);
  put_string(out, "threadId", in.thread_id);
  out += ",\"agent\":{";
  put_string(out, "id", in.agent.id, true);
  put_string(out, "name", in.agent.name);
  if (!in.agent.version.empty()) put_string(out, "version", in.agent.version);
  if (in.agent.profile_id) put_string(out, "profileId", *in.agent.profile_id);
  out += '}';
  put_string(out, "sessionId", in.session_id);
  put_string(out, "start", start_name(in.start));
  if (in.updated_at) {
    out += ",\"updatedAt\":";
    out += std::to_string(*in.updated_at);
  }
  out += '}';
  return out;
}

void read_record(const Value& v, ThreadReplyAgent& out) {
  Fields("ThreadReplyAgent")
      .req("id", out.id)
      .opt("profile", out.profile)
      .req("sessionId", out.session_id)
      .no_array_form()
      .read(v);
}

void read_record(const Value& v, ThreadReplyPayload& out) {
  const std::array<std::string_view, 1> kinds = {kPayloadKind};
  common::record::read_tag(v, "kind", kinds, "ThreadReplyPayload");
  Fields("ThreadReplyPayload")
      .req_with("kind", [](const Value&) {})
      .req("notification", out.notification)
      .no_array_form()
      .read(v);
}

void read_record(const Value& v, ThreadReply& out) {
  Fields("ThreadReply")
      .req("workspaceId", out.workspace_id)
      .req("threadId", out.thread_id)
      .req("agent", out.agent)
      .req("payload", out.payload)
      .no_array_form()
      .read(v);
}

void read_record(const Value& v, ChannelSessionAgent& out) {
  Fields("ChannelSessionAgent")
      .req("id", out.id)
      .req("name", out.name)
      .opt("version", out.version)
      .opt("profileId", out.profile_id)
      .no_array_form()
      .read(v);
}

void read_record(const Value& v, ChannelSessionInfo& out) {
  Fields("ChannelSessionInfo")
      .req("workspaceId", out.workspace_id)
      .req("workspacePath", out.workspace_path)
      .req("threadId", out.thread_id)
      .req("agent", out.agent)
      .req("sessionId", out.session_id)
      .req("start", out.start)
      .opt("updatedAt", out.updated_at)
      .no_array_form()
      .read(v);
}

}  // namespace hm_records::channels
