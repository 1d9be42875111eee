// The two screens laid out on a canvas at the sizes a user meets: where the
// box, the cursor, the context and the marks land, the slash list above the
// box, and text from outside drawn without a single control reaching a cell.

#include "hm_tui/canvas.hpp"
#include "hm_tui/render.hpp"
#include "hm_tui/text.hpp"

#include <gtest/gtest.h>

namespace hm_tui::render {
namespace {

using canvas::Canvas;
using canvas::Color;

Canvas draw(const app::TuiApp& app, int width, int height) {
  Canvas frame(width, height);
  render(frame, app);
  return frame;
}

// The display column where `needle` starts in row `y`, or -1.
int column_of(const Canvas& frame, int y, std::string_view needle) {
  const std::string row = frame.row_text(y);
  const auto at = row.find(needle);
  if (at == std::string::npos) return -1;
  return static_cast<int>(text::display_width(std::string_view(row).substr(0, at)));
}

int rows_holding(const Canvas& frame, std::string_view needle) {
  int n = 0;
  for (int y = 0; y < frame.height(); ++y) n += column_of(frame, y, needle) >= 0;
  return n;
}

// Rows of a block-letter mark.
int mark_rows(const Canvas& frame) {
  int n = 0;
  for (int y = 0; y < frame.height(); ++y) {
    const std::string row = frame.row_text(y);
    n += row.find("█") != std::string::npos || row.find("▀") != std::string::npos;
  }
  return n;
}

app::TuiApp launched(std::optional<std::string> session) {
  app::TuiApp app;
  config::LaunchContext launch;
  launch.launch_target = "codex";
  launch.session_id = std::move(session);
  app.seed_launch_context(launch);
  return app;
}

TEST(Screens, TheWelcomeScreenAt100By30) {
  app::TuiApp app;
  const Canvas frame = draw(app, 100, 30);
  EXPECT_EQ(column_of(frame, 15, "› type a message, or /command"), 15);
  EXPECT_EQ(frame.cursor(), (std::pair{17, 15}));
  EXPECT_EQ(column_of(frame, 18, "agent global  ·  profile direct  ·  workspace global"), (96 - 52) / 2 + 2);
  EXPECT_GE(column_of(frame, 20, "● Tip  type / for commands, or just write and press Enter"), 0);
  EXPECT_EQ(column_of(frame, 29, "v0.7.25"), 97 - 6);
  // The large mark from row 8, in the accent colour; the box on the band.
  EXPECT_EQ(mark_rows(frame), 5);
  const int mark_x = column_of(frame, 8, "█");
  ASSERT_GE(mark_x, 0);
  EXPECT_EQ(frame.at(mark_x, 8).style.fg, Color::Accent);
  EXPECT_TRUE(frame.at(mark_x, 8).style.bold);
  for (int y = 14; y <= 16; ++y) EXPECT_EQ(frame.at(12, y).text, "▌") << y;
  EXPECT_EQ(frame.at(30, 14).style.bg, Color::Band);
  EXPECT_EQ(frame.at(30, 17).style.bg, Color::Default);
}

TEST(Screens, TheMarkFollowsTheInnerWidth) {
  app::TuiApp app;
  // 84 columns leave 80 inside: the large mark; 80 leave 76: the compact one.
  EXPECT_EQ(mark_rows(draw(app, 84, 30)), 5);
  EXPECT_EQ(mark_rows(draw(app, 80, 30)), 3);
}

TEST(Screens, TheMainScreenOfALaunchWithASession) {
  const app::TuiApp app = launched("s-1");
  const Canvas frame = draw(app, 100, 30);
  EXPECT_EQ(column_of(frame, 1, "Hollowmere  v0.7.25"), 18);
  EXPECT_EQ(column_of(frame, 2, "workspace global"), 18);
  EXPECT_EQ(column_of(frame, 3, "session s-1"), 18);
  std::string rule;
  for (int i = 0; i < 96; ++i) rule += "─";
  EXPECT_EQ(column_of(frame, 4, rule), 2);
  EXPECT_EQ(column_of(frame, 4, rule + "─"), -1);
  for (int y = 25; y <= 27; ++y) EXPECT_EQ(frame.at(2, y).text, "▌") << y;
  EXPECT_NE(frame.at(2, 24).text, "▌");
  EXPECT_EQ(frame.cursor(), (std::pair{7, 26}));
  EXPECT_EQ(column_of(frame, 28, rule), 2);
  EXPECT_EQ(column_of(frame, 29, "agent codex   ·   profile direct"), 2);

  const Canvas narrow = draw(app, 60, 30);
  EXPECT_EQ(column_of(narrow, 4, rule.substr(0, 56 * 3)), 2);
  EXPECT_EQ(column_of(narrow, 4, rule.substr(0, 57 * 3)), -1);
  // 20 columns leave 16 inside: the mark but no title beside it.
  const Canvas tiny = draw(app, 20, 30);
  EXPECT_EQ(rows_holding(tiny, "Hollowmere"), 0);
  EXPECT_GE(column_of(tiny, 1, "█"), 0);
}

TEST(Screens, TheBoxGrowsToFourLinesAndFollowsTheCursor) {
  app::TuiApp app = launched("s-1");
  app.insert_chat_text("1\n2\n3\n4\n5\n6");
  const Canvas frame = draw(app, 100, 30);
  for (int y = 22; y <= 27; ++y) EXPECT_EQ(frame.at(2, y).text, "▌") << y;
  EXPECT_NE(frame.at(2, 21).text, "▌");
  EXPECT_EQ(column_of(frame, 23, "› 3"), 5);
  EXPECT_EQ(column_of(frame, 26, "  6"), 5);
  EXPECT_EQ(frame.cursor(), (std::pair{8, 26}));
}

TEST(Screens, TheSlashListSitsAboveTheBox) {
  app::TuiApp app;
  app.insert_chat_text("/s");
  const Canvas frame = draw(app, 100, 30);
  // The box starts at row 14: the list's border ends two rows above it.
  EXPECT_EQ(column_of(frame, 7, "╭"), 12);
  EXPECT_EQ(column_of(frame, 8, "commands"), 14);
  EXPECT_EQ(column_of(frame, 9, "› /status   runtime status"), 14);
  EXPECT_EQ(column_of(frame, 10, "  /settings agent context settings"), 14);
  EXPECT_EQ(column_of(frame, 11, "  /sessions choose or resume session"), 14);
  EXPECT_EQ(column_of(frame, 12, "╰"), 12);
  EXPECT_EQ(frame.at(16, 9).style.fg, Color::Accent);  // the selected name

  // All thirteen with the last selected: a window of eight from the sixth.
  app::TuiApp all = launched("s-1");
  all.insert_chat_text("/");
  all.slash_selected = 12;
  const Canvas listed = draw(all, 100, 40);
  EXPECT_EQ(rows_holding(listed, "/workspaces"), 1);
  EXPECT_EQ(rows_holding(listed, "› /help"), 1);
  EXPECT_EQ(rows_holding(listed, "/status"), 0);

  // With the box at row 5 the list has rows 0 to 3 and is cut to them.
  app::TuiApp low = launched("s-1");
  low.insert_chat_text("/s");
  const Canvas cut = draw(low, 100, 10);
  EXPECT_EQ(column_of(cut, 0, "╭"), 2);
  EXPECT_EQ(column_of(cut, 1, "commands"), 4);
  EXPECT_EQ(column_of(cut, 3, "╰"), 2);
}

TEST(Screens, ControlsFromOutsideAreDrawnAsOneColumnEach) {
  app::TuiApp app;
  app.selected_workspace = std::string(
      "/tmp/a\x1b]0;t\x07"
      "b\tc\x7f\xc2\x9b"
      "d");
  const Canvas frame = draw(app, 100, 30);
  const std::string shown = "workspace /tmp/a\uFFFD]0;t\uFFFDb\uFFFDc\uFFFD\uFFFDd";
  EXPECT_GE(column_of(frame, 18, shown), 0);
  EXPECT_EQ(column_of(frame, 15, "› type a message"), 15);
  EXPECT_EQ(column_of(frame, 29, "v0.7.25"), 91);
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x)
      for (unsigned char c : frame.at(x, y).text) EXPECT_GE(c, 0x20) << x << "," << y;
  EXPECT_EQ(text::display_width("a\x1b"
                                "b"),
            3u);
}

TEST(Canvas, WideCharactersNeverSplitAndZeroWidthOnesJoinTheirCell) {
  Canvas frame(5, 1);
  EXPECT_EQ(frame.put(0, 0, 5, "ab日本", {}), 4);  // 本 would need columns 4 and 5
  EXPECT_EQ(frame.row_text(0), "ab日 ");
  frame.put(3, 0, 5, "x", {});  // over the second half of 日
  EXPECT_EQ(frame.row_text(0), "ab x ");
  frame.put(0, 0, 5, "e\u0301", {});
  EXPECT_EQ(frame.at(0, 0).text, "e\u0301");
  EXPECT_EQ(frame.at(1, 0).text, "b");
}

}  // namespace
}  // namespace hm_tui::render
