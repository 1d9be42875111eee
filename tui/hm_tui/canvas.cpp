/*
 * Places styled UTF-8 text in a fixed grid of cells. put_line measures and aligns a line, then
 * hands each span to put, which decodes, sanitises and places its characters and returns the
 * column where the next span starts. Both put and fill call clear_wide_partner before overwriting,
 * so no half of a wide character is left behind.
 */
#include "hm_tui/canvas.hpp"

#include "hm_tui/text.hpp"

#include <algorithm>

namespace hm_tui::canvas {

Style Style::over(const Style& base) const {
  Style out = base;
  if (fg != Color::Default) out.fg = fg;
  if (bg != Color::Default) out.bg = bg;
  out.bold = base.bold || bold;
  out.dim = base.dim || dim;
  return out;
}

std::size_t line_width(const Line& line) {
  std::size_t width = 0;
  for (const auto& span : line) width += text::display_width(span.text);
  return width;
}

Canvas::Canvas(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void Canvas::fill(Rect area, Style style) {
  const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
  const int x1 = std::min(area.x + area.width, width_), y1 = std::min(area.y + area.height, height_);
  for (int y = y0; y < y1; ++y) {
    if (x0 < x1) {
      // Only the edge columns can cut a wide character in two; those inside are overwritten whole.
      clear_wide_partner(x0, y);
      clear_wide_partner(x1 - 1, y);
    }
    for (int x = x0; x < x1; ++x) cell(x, y) = Cell{" ", style, false};
  }
}

// Must run before (x, y) is overwritten, because it reads the old continuation flags to find the
// other half.
void Canvas::clear_wide_partner(int x, int y) {
  Cell& c = cell(x, y);
  if (c.continuation && x > 0) cell(x - 1, y) = Cell{" ", cell(x - 1, y).style, false};
  if (!c.continuation && x + 1 < width_ && cell(x + 1, y).continuation) cell(x + 1, y) = Cell{" ", c.style, false};
}

int Canvas::put(int x, int y, int x_end, std::string_view raw, Style style) {
  if (y < 0 || y >= height_) return x;
  x_end = std::min(x_end, width_);
  int last = -1;  // the cell that a zero-width character joins
  for (std::size_t i = 0; i < raw.size();) {
    const text::Decoded d = text::decode(raw, i);
    i += d.length;
    const char32_t ch = text::sanitised(d.ch);
    const int w = text::char_width(ch);
    if (w == 0) {
      if (last >= 0) text::append_utf8(cell(last, y).text, ch);
      continue;
    }
    // A wide character is never split: at x = 9 with x_end = 10, 9 + 2 exceeds 10 and the text
    // ends there.
    if (x + w > x_end) break;
    // Characters left of the canvas are not drawn but still advance x.
    if (x >= 0) {
      clear_wide_partner(x, y);
      if (w == 2) clear_wide_partner(x + 1, y);
      Cell& c = cell(x, y);
      c.text.clear();
      text::append_utf8(c.text, ch);
      c.style = style;
      c.continuation = false;
      if (w == 2) cell(x + 1, y) = Cell{"", style, true};
      last = x;
    }
    x += w;
  }
  return x;
}

void Canvas::put_line(Rect area, int y, const Line& line, Align align, Style base) {
  const int width = static_cast<int>(std::min<std::size_t>(line_width(line), 1 << 20));
  int x = area.x;
  if (align == Align::Center && width < area.width) x += (area.width - width) / 2;
  if (align == Align::Right && width < area.width) x += area.width - width;
  const int x_end = area.x + area.width;
  for (const auto& span : line) {
    if (x >= x_end) break;
    x = put(x, y, x_end, span.text, span.style.over(base));
  }
}

std::string Canvas::row_text(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x)
    if (!at(x, y).continuation) out += at(x, y).text;
  return out;
}

}  // namespace hm_tui::canvas
