/*
 * Reads loosely shaped JSON about session modes and permission requests and turns it into option
 * lists, display text and the value a user's answer stands for. String fields go through
 * trimmed_text, so a missing, non-string or blank one counts as absent. The functions that print a
 * numbered list and those that resolve an answer each parse the payload anew, so a printed number
 * points to the right option only while the payload is unchanged.
 */
#include "hm_tui/chat_modes.hpp"

#include "common/unicode.hpp"

#include "hm_tui/text.hpp"

#include <limits>

namespace hm_tui::chat {

using common::Json;

namespace {

// Only A to Z are folded; other bytes, those of UTF-8 letters included, must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> trimmed_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const std::string_view trimmed = common::unicode::trim(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value cannot wrap: after 1844674407370955161 a last digit 5 is
    // still taken, giving the 64-bit maximum, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> canonical_chat_mode(std::string_view text) {
  std::string normal;
  for (char c : common::unicode::trim(text)) {
    // Dropping '-' and '_' and folding case turns both "Accept-Edits" and "accept_edits" into
    // "acceptedits"; an inner space stays, so "accept edits" matches nothing.
    if (c == '-' || c == '_') continue;
    normal += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (normal == "default") return "default";
  if (normal == "plan") return "plan";
  if (normal == "accept" || normal == "acceptedits") return "acceptEdits";
  if (normal == "bypass" || normal == "bypasspermissions") return "bypassPermissions";
  if (normal == "dontask") return "dontAsk";
  return std::nullopt;
}

std::vector<SessionModeOption> collect_session_mode_options(const Json& array,
                                                            const std::optional<std::string>& group) {
  std::vector<SessionModeOption> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (element.is_object() && element.contains("options") && element["options"].is_array()) {
      auto name = trimmed_text(element, "name");
      // A group is flattened in place, which keeps the payload's order for the numbering. Its name
      // passes down to its options, an unnamed group passes on the outer name, and an option's own
      // group field overrides both.
      auto nested = collect_session_mode_options(element["options"], name ? name : group);
      for (auto& option : nested) out.push_back(std::move(option));
      continue;
    }
    auto value = trimmed_text(element, "value");
    auto name = trimmed_text(element, "name");
    // An option lacking either a value or a name is left out and takes no number.
    if (!value || !name) continue;
    auto own_group = trimmed_text(element, "group");
    out.push_back(
        {std::move(*value), std::move(*name), trimmed_text(element, "description"), own_group ? own_group : group});
  }
  return out;
}

std::optional<SessionModeState> parse_session_mode_state(const std::optional<Json>& payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  SessionModeState state;
  const auto source = trimmed_text(*payload, "source");
  // A missing source compares unequal to both strings, so it is refused along with unknown ones.
  if (source == "session_mode") state.uses_set_mode = true;
  else if (source != "config_option") return std::nullopt;
  std::optional<std::string> current;
  // The first key with non-blank text wins. The value is not checked against the options, so it
  // may match none of them.
  for (const char* key : {"currentValue", "currentModeId", "modeId", "mode_id"}) {
    current = trimmed_text(*payload, key);
    if (current) break;
  }
  if (!current) return std::nullopt;
  state.current_value = std::move(*current);
  const auto options = payload->find("options");
  if (options == payload->end() || !options->is_array()) return std::nullopt;
  state.options = collect_session_mode_options(*options, std::nullopt);
  if (state.options.empty()) return std::nullopt;
  state.config_id = trimmed_text(*payload, "configId");
  state.name = trimmed_text(*payload, "name");
  return state;
}

std::optional<std::string> session_mode_options_text(const std::optional<Json>& payload) {
  auto state = parse_session_mode_state(payload);
  if (!state) return std::nullopt;
  std::string text = state->name.value_or("Session mode");
  for (std::size_t i = 0; i < state->options.size(); ++i) {
    const auto& option = state->options[i];
    // Numbers start at 1 and count the flattened options, as resolve_session_mode_value does. Two
    // options print as "1 Default (default) *" and "2 Plan (plan)", the star marking the current
    // value.
    text += "\n" + std::to_string(i + 1) + " " + option.name + " (" + option.value + ")";
    if (option.value == state->current_value) text += " *";
  }
  text += "\nUse /mode <number|value>.";
  return text;
}

std::optional<std::string> resolve_session_mode_value(const std::optional<Json>& payload, std::string_view argument) {
  auto state = parse_session_mode_state(payload);
  const std::string_view wanted = common::unicode::trim(argument);
  if (!state || wanted.empty()) return std::nullopt;
  // A position is tried first: with three options, "2" gives the second and "7" gives nothing,
  // even if some option has the value "7". "0" and numbers beyond 64 bits are compared as text
  // instead.
  if (auto number = parse_unsigned(wanted); number && *number != 0) {
    if (*number > state->options.size()) return std::nullopt;
    return state->options[*number - 1].value;
  }
  for (const auto& option : state->options)
    if (option.value == wanted || ascii_equal_ignoring_case(option.name, wanted)) return option.value;
  return std::nullopt;
}

std::optional<std::string> session_mode_display_label(const std::optional<Json>& payload) {
  auto state = parse_session_mode_state(payload);
  if (!state) return std::nullopt;
  for (const auto& option : state->options)
    if (option.value == state->current_value) return option.name;
  // A current value that no option carries is shown as it stands.
  return state->current_value;
}

std::vector<PermissionOption> permission_options(const Json& payload) {
  std::vector<PermissionOption> out;
  if (!payload.is_object() || !payload.contains("options") || !payload["options"].is_array()) return out;
  for (const auto& element : payload["options"]) {
    auto id = trimmed_text(element, "optionId");
    // The second spelling is read only when the first is absent or blank; an element with neither
    // is skipped and takes no number.
    if (!id) id = trimmed_text(element, "option_id");
    if (!id) continue;
    out.push_back({std::move(*id), trimmed_text(element, "name"), trimmed_text(element, "kind")});
  }
  return out;
}

std::string permission_prompt_text(std::string_view request_id, const Json& payload) {
  std::optional<std::string> title;
  if (payload.is_object() && payload.contains("toolCall") && payload["toolCall"].is_object()) {
    const auto& call = payload["toolCall"];
    for (const char* key : {"title", "kind", "name"}) {
      title = trimmed_text(call, key);
      if (title) break;
    }
  }
  if (!title) title = trimmed_text(payload, "title");
  std::string text =
      "Permission required: " + title.value_or("Permission requested") + " [" + std::string(request_id) + "]\n";
  const auto options = permission_options(payload);
  if (options.empty()) text += "no selectable options";
  for (std::size_t i = 0; i < options.size(); ++i) {
    const auto& option = options[i];
    if (i > 0) text += "\n";
    text += std::to_string(i + 1) + " ";
    // A name equal to the id would only repeat it, so the id then stands alone, as it does without
    // a name.
    if (!option.name || *option.name == option.option_id) text += option.option_id;
    else text += *option.name + " (" + option.option_id + ")";
  }
  text += "\nUse /allow [number|option-id] or /deny.";
  return text;
}

std::optional<std::string> resolve_permission_option(const Json& payload, const std::optional<std::string>& argument) {
  const auto options = permission_options(payload);
  if (options.empty()) return std::nullopt;
  const std::string_view wanted = argument ? common::unicode::trim(*argument) : std::string_view();
  if (!wanted.empty()) {
    // Ids are tried before positions, the reverse of resolve_session_mode_value: with the ids "2"
    // and "1" in that order, the answer "2" picks the first option. An answer that matches neither
    // gives nothing rather than a default.
    for (const auto& option : options)
      if (option.option_id == wanted) return option.option_id;
    auto number = parse_unsigned(wanted);
    if (number && *number >= 1 && *number <= options.size()) return options[*number - 1].option_id;
    return std::nullopt;
  }
  // Without an answer, the first option not marked as a rejection is taken: the kinds
  // "reject_once" and "allow_once" give the second, and a missing kind is accepted. If each kind
  // begins with "reject", the first option is returned.
  for (const auto& option : options)
    if (!option.kind || !option.kind->starts_with("reject")) return option.option_id;
  return options.front().option_id;
}

}  // namespace hm_tui::chat
