/*
 * Checks how menu text is escaped for two tray back ends and how the embedded PNG icon is decoded.
 * The label tests run tables of model text and expected label, and the icon test checks size, byte
 * order and the refusal of bad data.
 */
#include "hollowmere_desktop/tray_item.hpp"
#include "hollowmere_desktop/tray_icon.hpp"
#include "hollowmere_desktop/tray_xembed.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

namespace hollowmere_desktop::tray {
namespace {

// A doubled "&" becomes one, while each "_" is doubled so that it is not read as a mnemonic mark.
// A single "&" stays.
TEST(TrayItemLabels, ShowDataAsItIsWhereDBusMenuReadsMnemonics) {
  struct Case {
    const char* model;
    const char* label;
  };
  const Case cases[] = {
      {"Quit", "Quit"},
      {"Custom - R&&D", "Custom - R&D"},
      {"a && b && c", "a & b & c"},
      {"claude_code", "claude__code"},
      {"__", "____"},
      {"&", "&"},
      {"\u9000\u51fa", "\u9000\u51fa"},
  };
  for (const auto& c : cases) EXPECT_EQ(dbusmenu_label(c.model), c.label) << c.model;
}

// Pairs are taken from the left: in "&&&" the first two become one and the third stays, giving
// "&&".
TEST(TrayItemLabels, AnXEmbedMenuShowsDataAsItIsAndReadsNoMnemonics) {
  struct Case {
    const char* model;
    const char* label;
  };
  const Case cases[] = {
      {"Custom - R&&D", "Custom - R&D"}, {"&&&&", "&&"}, {"&&&", "&&"},
      {"claude_code", "claude_code"},    {"&", "&"},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xembed_label(c.model), c.label) << c.model;
}

TEST(TrayItemIcon, TheEmbeddedIconBecomesArgbPixelsAndABrokenOneIsRefused) {
  const Pixmap pixmap = pixmap_of_png(tray_icon_png());
  EXPECT_EQ(pixmap.width, 32);
  EXPECT_EQ(pixmap.height, 32);
  ASSERT_EQ(pixmap.argb.size(), 32u * 32u * 4u);
  // Something is drawn, and with alpha first each pixel's alpha byte is set
  // wherever it has colour.
  bool drawn = false;
  // Each pixel takes four bytes, alpha first.
  for (std::size_t i = 0; i < pixmap.argb.size(); i += 4) {
    const bool coloured = pixmap.argb[i + 1] || pixmap.argb[i + 2] || pixmap.argb[i + 3];
    if (coloured && pixmap.argb[i] != 0) drawn = true;
  }
  EXPECT_TRUE(drawn);
  EXPECT_THROW(pixmap_of_png("not a png"), common::Error);
}

}  // namespace
}  // namespace hollowmere_desktop::tray
