#pragma once

// What the chat state's two uninterpreted payloads offer: the session's
// permission modes (a "session_mode" payload) and a pending permission
// request's answers. Pure readers that never fail: bad input gives nothing
// or the default text.

#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm_tui::chat {

struct SessionModeOption {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> group;
};

struct SessionModeState {
  std::string current_value;
  std::vector<SessionModeOption> options;
  std::optional<std::string> config_id;
  std::optional<std::string> name;
  bool uses_set_mode = false;
};

struct PermissionOption {
  std::string option_id;
  std::optional<std::string> name;
  std::optional<std::string> kind;
};

// The trimmed text of `key` when it is a string that is not blank.
std::optional<std::string> trimmed_text(const common::Json& object, std::string_view key);

// An optional "+", then decimal digits, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

std::optional<std::string> canonical_chat_mode(std::string_view text);
std::optional<SessionModeState> parse_session_mode_state(const std::optional<common::Json>& payload);
std::vector<SessionModeOption> collect_session_mode_options(const common::Json& array,
                                                            const std::optional<std::string>& group);
std::optional<std::string> session_mode_options_text(const std::optional<common::Json>& payload);
std::optional<std::string> resolve_session_mode_value(const std::optional<common::Json>& payload,
                                                      std::string_view argument);
std::optional<std::string> session_mode_display_label(const std::optional<common::Json>& payload);

std::vector<PermissionOption> permission_options(const common::Json& payload);
std::string permission_prompt_text(std::string_view request_id, const common::Json& payload);
std::optional<std::string> resolve_permission_option(const common::Json& payload,
                                                     const std::optional<std::string>& argument);

}  // namespace hm_tui::chat
