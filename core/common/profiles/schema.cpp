#include "common/profiles/schema.hpp"

#include <fmt/format.h>

namespace common::profiles::schema {

using record::Fields;
using record::ObjectWriter;

std::string_view auth_mode_name(AuthMode mode) {
  for (const auto& [value, name] : kAuthModeNames)
    if (value == mode) return name;
  return {};
}

void read_record(const record::Value& v, ProfileModelConfig& out) {
  Fields("ProfileModelConfig")
      .req("id", out.id)
      .opt("label", out.label)
      .opt("enabled", out.enabled)
      .opt("context_window", out.context_window)
      .opt("capabilities", out.capabilities)
      .opt("custom", out.custom)
      .read(v);
}

Json write_record(const ProfileModelConfig& in) {
  return ObjectWriter()
      .put("id", in.id)
      .sparse("label", in.label)
      .put_if(!in.enabled, "enabled", false)
      .sparse("context_window", in.context_window)
      .sparse("capabilities", in.capabilities)
      .put_if(in.custom, "custom", true)
      .done();
}

void read_record(const record::Value& v, ProfileHeaderConfig& out) {
  Fields("ProfileHeaderConfig")
      .req("name", out.name)
      .req("value", out.value)
      .opt("enabled", out.enabled)
      .opt("locked", out.locked)
      .read(v);
}

Json write_record(const ProfileHeaderConfig& in) {
  return ObjectWriter()
      .put("name", in.name)
      .put("value", in.value)
      .put_if(!in.enabled, "enabled", false)
      .put_if(in.locked, "locked", true)
      .done();
}

void read_record(const record::Value& v, ProfileApiConfig& out) {
  Fields("ProfileApiConfig")
      .opt("enabled", out.enabled)
      .opt("endpoint_id", out.endpoint_id)
      .opt("base_url", out.base_url)
      .opt("append_v1_path", out.append_v1_path)
      .opt("model", out.model)
      .opt("reasoning_effort", out.reasoning_effort)
      .opt("capabilities", out.capabilities)
      .opt("headers", out.headers)
      .opt("models", out.models)
      .read(v);
}

Json write_record(const ProfileApiConfig& in) {
  return ObjectWriter()
      .put_if(in.enabled, "enabled", true)
      .sparse("endpoint_id", in.endpoint_id)
      .sparse("base_url", in.base_url)
      .sparse("append_v1_path", in.append_v1_path)
      .sparse("model", in.model)
      .sparse("reasoning_effort", in.reasoning_effort)
      .sparse("capabilities", in.capabilities)
      .sparse("headers", in.headers)
      .sparse("models", in.models)
      .done();
}

void read_record(const record::Value& v, DeepSeekProviderSettings& out) {
  Fields("DeepSeekProviderSettings")
      .opt("thinking", out.thinking)
      .opt("replay_reasoning_content", out.replay_reasoning_content)
      .read(v);
}

Json write_record(const DeepSeekProviderSettings& in) {
  return ObjectWriter()
      .put_if(in.thinking, "thinking", true)
      .put_if(in.replay_reasoning_content, "replay_reasoning_content", true)
      .done();
}

void read_record(const record::Value& v, ProviderSettings& out) {
  Fields("ProviderSettings").opt("deepseek", out.deepseek).read(v);
}

Json write_record(const ProviderSettings& in) {
  return ObjectWriter().put_if(in.deepseek.any(), "deepseek", in.deepseek).done();
}

void read_record(const record::Value& v, ProfileDef& out) {
  Fields("ProfileDef")
      .req("id", out.id)
      .req("label", out.label)
      .req("provider", out.provider)
      .req("auth_mode", out.auth_mode)
      .opt("credentials", out.credentials)
      .opt("api_configs", out.api_configs)
      .opt("use_settings_proxy", out.use_settings_proxy)
      .opt("provider_settings", out.provider_settings)
      .opt("connections", out.connections)
      .read(v);
}

Json write_record(const ProfileDef& in) {
  return ObjectWriter()
      .put("id", in.id)
      .put("label", in.label)
      .put("provider", in.provider)
      .put("auth_mode", in.auth_mode)
      .put("credentials", in.credentials)
      .sparse("api_configs", in.api_configs)
      .put_if(in.use_settings_proxy, "use_settings_proxy", true)
      .put_if(in.provider_settings.any(), "provider_settings", in.provider_settings)
      .sparse("connections", in.connections)
      .done();
}

Json write_masked(const ProfileDef& profile) {
  Json out = write_record(profile);
  for (auto& [name, value] : out["credentials"].items())
    if (!value.get_ref<const std::string&>().empty()) value = kCredentialMask;
  return out;
}

namespace {

bool has_control_character(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::optional<std::string> control_character_fault(const ProfileDef& profile) {
  for (const auto& [kind, config] : profile.api_configs) {
    const std::pair<std::string_view, const std::optional<std::string>*> members[] = {
        {"base_url", &config.base_url},
        {"model", &config.model},
        {"reasoning_effort", &config.reasoning_effort},
    };
    for (const auto& [name, value] : members)
      if (*value && has_control_character(**value))
        return fmt::format("api_configs.{}.{} must not contain control characters", kind, name);
    for (size_t i = 0; i < config.models.size(); ++i)
      if (has_control_character(config.models[i].id))
        return fmt::format("api_configs.{}.models[{}].id must not contain control characters", kind, i);
  }
  return std::nullopt;
}

}  // namespace common::profiles::schema

namespace common::record {

using profiles::schema::AuthMode;
using profiles::schema::kAuthModeNames;

namespace {

void read_variant_name(const Value& v, const std::string& name, json_text::Pos pos, AuthMode& out) {
  for (const auto& [value, text] : kAuthModeNames) {
    if (text == name) {
      out = value;
      return;
    }
  }
  std::vector<std::string_view> all;
  for (const auto& entry : kAuthModeNames) all.push_back(entry.second);
  v.fail_at("unknown variant `" + name + "`, " + one_of(all, "there are no variants"), pos);
}

}  // namespace

void Codec<AuthMode>::read(const Value& v, AuthMode& out) {
  const Node& n = v.node();
  bool from_text = v.source() != Source::Value;
  if (v.is_string()) return read_variant_name(v, n.string, n.end, out);
  if (!v.is_object()) {
    if (from_text) v.fail_at("expected value", n.start);
    v.fail_type("string or map");
  }
  if (n.members.empty()) {
    if (from_text) v.fail_at("expected value", n.end);
    v.fail_value("map with a single key");
  }
  if (!from_text && n.members.size() > 1) v.fail_value("map with a single key");
  // Text is read in order: the name, its value, then the closing brace.
  read_variant_name(v, n.members[0].key, n.members[0].key_end, out);
  Value unit = v.member(0);
  if (!unit.is_null()) unit.fail_type("unit");
  if (n.members.size() > 1) v.fail_at("expected value", n.members[0].value.end);
}

}  // namespace common::record
