/*
 * Reads the text of an envelope into a checked assignment, and keeps one message filter together
 * with the session it last heard from. Parsing tests JSON, object, protocol name, kind and target
 * in that order and stops at the first failure, so an error names a single problem. The filter is
 * fed chunk by chunk and then finished; copies of its owner share one state, so a finish through
 * one copy sees what another was fed.
 */
#include "common/channels/bridge_handler/host_assignment.hpp"

#include "common/json_text.hpp"
#include "common/unicode.hpp"

namespace common::channels::bridge_handler {

namespace {

struct FieldMissing {
  std::string message;
};

// The member's string value, or the error naming it.
std::variant<std::string, FieldMissing> string_field(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) {
    return FieldMissing{"hm-agent-protocol payload missing string field `" + std::string(name) + "`"};
  }
  return found->get<std::string>();
}

}  // namespace

HostAssignment::Parsed HostAssignment::parse(std::string_view text) {
  Json payload;
  try {
    payload = json_text::parse_json(text);
  } catch (const std::exception& e) {
    return Invalid{std::string("invalid hm-agent-protocol JSON: ") + e.what()};
  }
  if (!payload.is_object()) return Invalid{"hm-agent-protocol payload must be a JSON object"};

  auto protocol = string_field(payload, "protocol");
  if (auto* missing = std::get_if<FieldMissing>(&protocol)) return Invalid{std::move(missing->message)};
  if (const auto& value = std::get<std::string>(protocol); value != agent_protocol::kProtocolName) {
    return Invalid{"protocol field expected `hm-agent-protocol`, got `" + value + "`"};
  }
  auto kind = string_field(payload, "kind");
  if (auto* missing = std::get_if<FieldMissing>(&kind)) return Invalid{std::move(missing->message)};
  // Leaves before the target is looked at: an object of another kind without `to_agent_id` is
  // OtherKind, not Invalid.
  if (std::get<std::string>(kind) != "assignment") return OtherKind{};

  auto to_agent_id = string_field(payload, "to_agent_id");
  if (auto* missing = std::get_if<FieldMissing>(&to_agent_id)) return Invalid{std::move(missing->message)};
  std::string target = std::move(std::get<std::string>(to_agent_id));
  // Trims for the test only: " a " passes and keeps its blanks, "  " is refused.
  if (unicode::trim(target).empty()) return Invalid{"assignment field `to_agent_id` must not be empty"};

  std::string task;
  // A task of the wrong type is no error: with "task": 5 this stays empty, while the payload still
  // carries the 5.
  if (auto found = payload.find("task"); found != payload.end() && found->is_string()) task = found->get<std::string>();
  return HostAssignment{std::move(target), std::move(task), std::move(payload)};
}

HostProtocolOwner::HostProtocolOwner() : state_(std::make_shared<State>()) {}

std::string HostProtocolOwner::feed(std::string_view session_id, std::string_view chunk) const {
  std::lock_guard lock(state_->mutex);
  // A stream names the same session in every chunk: it is kept once.
  if (state_->session_id != session_id) state_->session_id = std::string(session_id);
  return state_->filter.feed_text(chunk);
}

std::pair<std::optional<std::string>, agent_protocol::AgentProtocolFinish> HostProtocolOwner::finish() const {
  std::lock_guard lock(state_->mutex);
  // The id is copied, not moved out, so the next message's finish still has it; before the first
  // feed it is empty.
  return {state_->session_id, state_->filter.finish()};
}

}  // namespace common::channels::bridge_handler
