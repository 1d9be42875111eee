#pragma once

// The transcript laid out for a window: entries from the newest back, each
// wrapped to the width and prefixed by its kind, one blank line between
// entries, only as far back as the window and its scroll offset reach.

#include "hm_tui/canvas.hpp"
#include "hm_tui/chat.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace hm_tui::chat {

// The pieces of one logical line, each at most `columns` wide (a character
// wider than that alone still makes a piece); an empty line is one empty
// piece. Breaks fall where the running width would pass the limit.
std::vector<std::string_view> wrap_pieces(std::string_view line, std::size_t columns);

// At most `height` lines; `scroll` lines back from the newest, stopping at
// the top; `extra` below everything. `reached`, when given, gets how many
// lines the layout held (at most height + scroll).
std::vector<canvas::Line> visible_chat_message_lines(const std::vector<ChatMessage>& entries, std::size_t width,
                                                     std::size_t height, std::size_t scroll,
                                                     const std::optional<canvas::Line>& extra,
                                                     std::size_t* reached = nullptr);

}  // namespace hm_tui::chat
