/*
 * Turns the input text, a byte cursor and a width into rows, a cursor cell and a box height, and
 * matches slash commands. input_visible_segments does the wrapping; input_cursor_offset and
 * input_box_height each call it afresh, so their results fit the drawn rows only when text, width
 * and max_lines are the same. Offsets are bytes of the caller's text, in which only '\n' ends a
 * line.
 */
#include "hm_tui/chat.hpp"

#include "hm_tui/text.hpp"

#include <algorithm>

namespace hm_tui::chat {

const std::vector<SlashCommand>& slash_commands() {
  static const std::vector<SlashCommand> table = {
      {"/new", "start the next message in a new session"},
      {"/resume", "resume a session by id"},
      {"/status", "runtime status"},
      {"/settings", "agent context settings"},
      {"/agent", "choose agent"},
      {"/profile", "choose profile"},
      {"/workspaces", "choose workspace"},
      {"/sessions", "choose or resume session"},
      {"/mode", "list or set the permission mode"},
      {"/clear", "clear the conversation"},
      {"/log", "every status line in full"},
      {"/cancel", "interrupt the current turn"},
      {"/help", "list all commands"},
  };
  return table;
}

// The whole input is compared as a prefix, case included: "/s" gives /status, /settings and
// /sessions in table order, while "/new " gives nothing because of its space.
std::optional<std::vector<SlashCommand>> slash_command_matches(std::string_view input) {
  if (input.empty() || input[0] != '/') return std::nullopt;
  for (std::size_t i = 0; i < input.size();) {
    const auto d = text::decode(input, i);
    if (text::is_white_space(d.ch)) return std::nullopt;
    i += d.length;
  }
  std::vector<SlashCommand> out;
  for (const auto& command : slash_commands())
    if (command.name.substr(0, input.size()) == input) out.push_back(command);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string normalize_input_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::size_t byte_index_for_char_column(std::string_view text, std::size_t start, std::size_t end, std::size_t column) {
  end = std::min(end, text.size());
  std::size_t at = std::min(start, end);
  // Steps by whole characters: in "ab\ncd" with the line [3, 5), column 1 gives byte 4 and column
  // 9 stops at 5.
  for (std::size_t n = 0; n < column && at < end; ++n) at = text::next_boundary(text, at);
  return std::min(at, end);
}

VisibleSegments input_visible_segments(std::string_view text, std::size_t cursor, std::size_t width,
                                       std::size_t max_lines) {
  // Two columns are kept from the text, the same 2 that input_cursor_offset adds. Width 10 wraps
  // at 8; widths of 3 or less wrap at 1.
  const std::size_t w = width == kNoWrap ? kNoWrap : (width > 3 ? width - 2 : 1);
  VisibleSegments out;
  auto& segments = out.segments;
  std::size_t line_start = 0;
  for (;;) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    // An empty line still gets a row, so empty text has one and "a\n" has two; n - 1 below relies
    // on there being at least one.
    if (line_start == line_end) {
      segments.push_back({"", line_start, line_start});
    } else {
      InputLineSegment current{"", line_start, line_start};
      std::size_t current_width = 0;
      // Where the row may break at a word's start (after white space), and
      // its width up to there; a word longer than the row breaks anywhere.
      std::size_t word_start = line_start, width_before_word = 0;
      for (std::size_t i = line_start; i < line_end;) {
        const auto d = text::decode(text, i);
        const std::size_t cw = static_cast<std::size_t>(text::char_width(d.ch));
        const bool white = text::is_white_space(d.ch);
        // One white space past the edge stays on its row (where the cursor
        // stands after it); a word moves to the next.
        if (!current.text.empty() && w != kNoWrap && current_width + cw > w && (!white || current_width > w)) {
          // At width 7 (w = 5) "ab cde" overflows at 'e': its word began at byte 3, so "ab " is
          // closed there and "cd", 2 columns wide, is carried down. "abcdefg" has no later word
          // start in its row, so it breaks at byte 5 and carries nothing.
          const std::size_t at = word_start > current.start ? word_start : i;
          const std::size_t carried = at == i ? 0 : current_width - width_before_word;
          current.text.resize(at - current.start);
          current.end = at;
          segments.push_back(std::move(current));
          current = {std::string(text.substr(at, i - at)), at, at};
          current_width = carried;
          word_start = at;
        }
        current.text.append(text.substr(i, d.length));
        current_width += cw;
        i += d.length;
        if (white) {
          word_start = i;
          width_before_word = current_width;
        }
      }
      current.end = line_end;
      segments.push_back(std::move(current));
    }
    if (line_end >= text.size()) break;
    line_start = line_end + 1;
  }

  const std::size_t n = segments.size();
  // The order of the searches settles shared offsets: a cursor at a wrap point belongs to the row
  // that starts there, an empty row is found by its start, and only then does a row claim its end,
  // as before a '\n'.
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < n && !found; ++i)
    if (segments[i].start <= cursor && cursor < segments[i].end) found = i;
  for (std::size_t i = 0; i < n && !found; ++i)
    if (segments[i].start == segments[i].end && segments[i].start == cursor) found = i;
  for (std::size_t i = n; i > 0 && !found; --i)
    if (segments[i - 1].end == cursor) found = i - 1;
  out.cursor_segment = found.value_or(n - 1);
  // max_lines counts as at least 1; with 4, a cursor on row 5 makes row 2 the first shown.
  const std::size_t keep = std::max<std::size_t>(max_lines, 1) - 1;
  out.first_visible = out.cursor_segment > keep ? out.cursor_segment - keep : 0;
  return out;
}

CursorOffset input_cursor_offset(std::string_view text, std::size_t cursor, std::size_t width, std::size_t max_lines) {
  cursor = text::floor_boundary(text, cursor);
  const VisibleSegments visible = input_visible_segments(text, cursor, width, max_lines);
  const auto& segment = visible.segments[visible.cursor_segment];
  std::string_view prefix;
  if (segment.start <= cursor && cursor <= text.size()) prefix = text.substr(segment.start, cursor - segment.start);
  std::size_t column = text::display_width(prefix) + 2;
  // Width 0 is handled apart because width - 1 would wrap round. At width 10 a full row plus its
  // trailing space gives 9 + 2 = 11, held to column 9.
  if (width == 0) column = 0;
  else if (width != kNoWrap) column = std::min(column, width - 1);
  const std::size_t row =
      visible.cursor_segment > visible.first_visible ? visible.cursor_segment - visible.first_visible : 0;
  return {static_cast<std::uint16_t>(std::min<std::size_t>(column, 65535)),
          static_cast<std::uint16_t>(std::min<std::size_t>(row, 65535))};
}

std::uint16_t input_box_height(std::string_view text, std::size_t width, std::size_t max_lines) {
  // The cursor is put at the end of the text so that it lies on the last row. One row gives height
  // 3; six rows with max_lines 4 give 6.
  const VisibleSegments visible = input_visible_segments(text, text.size(), width, max_lines);
  const std::size_t shown =
      std::min(visible.segments.size() - visible.first_visible, std::max<std::size_t>(max_lines, 1));
  return static_cast<std::uint16_t>(std::min<std::size_t>(std::max<std::size_t>(shown, 1) + 2, 65535));
}

}  // namespace hm_tui::chat
