#pragma once

// One frame as a grid of cells, built afresh on every draw and handed to the
// terminal whole. Every text written here passes the sanitiser first and is
// placed by the widths the terminal uses, so a cell never holds a control
// and nothing wraps: what does not fit its row is cut.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm_tui::canvas {

// Colours by role, and the terminal's standard colours for status words; the
// terminal picks their values for what it can show.
enum class Color : std::uint8_t { Default, Accent, Band, Red, Green, Yellow, Magenta, Cyan, Gray };

struct Style {
  Color fg = Color::Default;
  Color bg = Color::Default;
  bool bold = false;
  bool dim = false;
  bool operator==(const Style&) const = default;
  // This style over a base: colours that are set replace, attributes add.
  Style over(const Style& base) const;
};

inline constexpr Style kAccentBold{Color::Accent, Color::Default, true, false};
inline constexpr Style kDim{Color::Default, Color::Default, false, true};
inline constexpr Style kBold{Color::Default, Color::Default, true, false};

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

std::size_t line_width(const Line& line);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

enum class Align { Left, Center, Right };

struct Cell {
  std::string text = " ";  // one spacing character and any zero-width ones after it
  Style style;
  bool continuation = false;  // the second column of a wide character
};

class Canvas {
 public:
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * width_ + x)]; }

  // Blank cells in `style` over the area, clipped to the canvas.
  void fill(Rect area, Style style);
  // Text from (x, y), cut at x_end; returns the column after it.
  int put(int x, int y, int x_end, std::string_view text, Style style);
  // A line in the row `y` of `area`, aligned, each span over `base`.
  void put_line(Rect area, int y, const Line& line, Align align, Style base = {});

  void set_cursor(int x, int y) { cursor_ = std::pair{x, y}; }
  void hide_cursor() { cursor_.reset(); }
  const std::optional<std::pair<int, int>>& cursor() const { return cursor_; }

  // A row's characters, for tests and benchmarks.
  std::string row_text(int y) const;

 private:
  Cell& cell(int x, int y) { return cells_[static_cast<std::size_t>(y * width_ + x)]; }
  void clear_wide_partner(int x, int y);

  int width_;
  int height_;
  std::vector<Cell> cells_;
  std::optional<std::pair<int, int>> cursor_;
};

}  // namespace hm_tui::canvas
