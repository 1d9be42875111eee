#pragma once

// Tool calls of the agent's session updates described for people: a work
// entry for the transcript ("Ran" with the command, "Explored" with what was
// read or searched, ...) and a one-line activity text for the working line.
// Pure readers of whatever shape an agent sends; nothing here fails.

#include "common/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm_tui::chat {

enum class ToolActivityKind { Execute = 0, Search = 1, Edit = 2, List = 3, Read = 4, Other = 5 };
enum class ToolActivityStatus { InProgress = 0, Completed = 1, Failed = 2 };

// The text on one line: white space runs become one space, and past 120
// characters it is cut with "…".
std::string one_line(std::string_view text);
void collect_content_text(const common::Json& value, std::string& out);
std::optional<std::string> content_text(const common::Json* value);
std::optional<std::string> short_output_text(const common::Json& value);
std::optional<std::string> detail_value_text(const common::Json& value);
std::optional<std::string> tool_activity_field(const common::Json& update, const std::vector<std::string_view>& keys);
std::optional<std::string> tool_activity_input_text(const common::Json& update);
std::optional<std::string> command_detail_field_any(const common::Json& object);
std::optional<std::string> location_from_value(const common::Json& value);
std::string work_action(std::string_view verb, const std::optional<std::string>& detail);

std::optional<std::string> tool_activity_label(const common::Json& update);
ToolActivityStatus tool_activity_status(const common::Json& update);
ToolActivityKind tool_activity_kind(const common::Json& update, std::string_view label);
std::optional<std::string> tool_activity_detail(const common::Json& update, ToolActivityKind kind);

// (work id, entry text); none for a tool without a name.
std::optional<std::pair<std::optional<std::string>, std::string>> tool_work_message(const common::Json& update);
std::string tool_activity_text(const common::Json& update);

}  // namespace hm_tui::chat
