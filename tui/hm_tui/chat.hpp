#pragma once

// The chat's transcript entries and the input box's pure parts: its
// normalising, wrapping, height and cursor place, and the slash-command
// completion list.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm_tui::chat {

enum class ChatMessageKind { Notice, User, AgentText, Work };

struct ChatMessage {
  std::string text;
  std::optional<std::string> work_id;
  ChatMessageKind kind = ChatMessageKind::Notice;
  // The service's own text between the agent's: the agent's next chunk starts a message of its own.
  bool from_service = false;
};

struct SlashCommand {
  std::string_view name;
  std::string_view description;
};
const std::vector<SlashCommand>& slash_commands();

// The rows whose name begins with the text, while the text is "/" and a
// command word without white space; none when nothing matches.
std::optional<std::vector<SlashCommand>> slash_command_matches(std::string_view input);

// "\r\n" and then "\r" become "\n"; nothing else changes.
std::string normalize_input_text(std::string_view text);

// The byte index of character `column` of the line [start, end), or end.
std::size_t byte_index_for_char_column(std::string_view text, std::size_t start, std::size_t end, std::size_t column);

struct InputLineSegment {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const InputLineSegment&) const = default;
};

// Widths here are the input area's width W0; the largest value wraps nothing.
inline constexpr std::size_t kNoWrap = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kInputVisibleLines = 4;

struct VisibleSegments {
  std::vector<InputLineSegment> segments;
  std::size_t first_visible = 0;
  std::size_t cursor_segment = 0;
};
VisibleSegments input_visible_segments(std::string_view text, std::size_t cursor, std::size_t width,
                                       std::size_t max_lines);

struct CursorOffset {
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  bool operator==(const CursorOffset&) const = default;
};
CursorOffset input_cursor_offset(std::string_view text, std::size_t cursor, std::size_t width, std::size_t max_lines);

std::uint16_t input_box_height(std::string_view text, std::size_t width, std::size_t max_lines);

}  // namespace hm_tui::chat
