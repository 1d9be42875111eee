#pragma once

// One whole frame from the application state: the welcome screen (the large
// or compact mark, the input box, the context and a tip) until something has
// happened in the chat, then the main screen (header with the compact mark,
// rule, transcript with the running turn's line and the input box, footer
// with agent and profile). The last status or hint is drawn dimmed at the
// right of the last row of both.

#include "hm_tui/app.hpp"
#include "hm_tui/canvas.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hm_tui::render {

inline constexpr const char* kVersionText = "v0.7.25";
inline constexpr const char* kPlaceholder = "type a message, or /command";

using ContextPair = std::pair<std::string, std::string>;
std::vector<ContextPair> context_pairs(const app::TuiApp& app);
canvas::Line label_value_spans(const std::string& label, const std::string& value);
canvas::Line context_line_with_separator(const std::vector<ContextPair>& pairs, const std::string& separator);

// The two marks: rows of the product word, each padded to the widest row.
std::vector<canvas::Line> art_block(std::string_view art);
std::string_view compact_mark();
std::string_view large_mark();

// Two blank columns each side of a region at least 5 wide.
canvas::Rect inner(canvas::Rect area);

// What drawing found that the loop needs back.
struct FrameInfo {
  // The largest scroll offset that still moves the transcript, once the
  // window has reached its top.
  std::optional<std::size_t> scroll_top;
  // The same for the overlay.
  std::optional<std::size_t> overlay_top;
};

FrameInfo render(canvas::Canvas& frame, const app::TuiApp& app);
// The spinner, "Working" or "Thinking", and the seconds since the turn began;
// while the agent's adapter is being installed, what is installed and how far.
std::optional<canvas::Line> running_turn_line(const app::TuiApp& app, app::Clock::time_point now);
std::optional<std::size_t> render_messages(canvas::Canvas& frame, const app::TuiApp& app, canvas::Rect area);
void render_input_bar(canvas::Canvas& frame, const app::TuiApp& app, canvas::Rect area);
// How many commands the list over the input line shows at most.
inline constexpr long kSlashRows = 8;
void render_slash_popup(canvas::Canvas& frame, const app::TuiApp& app, canvas::Rect input_area);

}  // namespace hm_tui::render
