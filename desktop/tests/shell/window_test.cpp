// The real window under Xvfb with the embedded front end: the main view and
// the Previews page drawn with no policy violation in the page's console,
// and the language menu turning the window and the tray Chinese.

#include "shell/support.hpp"

#include "common/config/store.hpp"
#include "common/json.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace hm_desktop_test {
namespace {

// The tab strip's background (#f5f5f5); the selected tab is drawn white on it.
constexpr int kTabStrip[3] = {245, 245, 245};
// Where the front end puts things in the 1024 × 720 window at the screen's
// corner: the "Previews" tab, the language menu and its "简体中文" item.
constexpr int kPreviewsTab[2] = {547, 24};
constexpr int kLanguageMenu[2] = {864, 24};
constexpr int kChineseItem[2] = {838, 113};

long tab_strip_pixels() { return count_pixels(kTabStrip[0], kTabStrip[1], kTabStrip[2]); }

std::filesystem::path shot_path(const char* name) {
  return std::filesystem::path(std::getenv("HM_TEST_BINARY_DIR")) / name;
}

TEST(DesktopWindow, MainViewAndPreviewsDrawWithinThePolicyAndTheLanguageMenuTurnsTheTrayChinese) {
  Session session;
  common::config::update_settings_json([](common::Json& document) { document["onboarded"] = true; });
  ASSERT_FALSE(hm_test::accepts(kServicePort)) << "port " << kServicePort << " is in use";
  Program program(program_path("hm_desktop_automation"), session.root() / "window.log");
  ASSERT_TRUE(hm_test::eventually([] { return hm_test::accepts(kServicePort); }, kLimit)) << program.log();

  // The main view is drawn once a live list has loaded.
  ASSERT_TRUE(hm_test::eventually([] { return tab_strip_pixels() > 5000; }, kLimit)) << program.log();
  EXPECT_TRUE(screenshot(shot_path("window-main.png")));
  const long launch_selected = tab_strip_pixels();

  click_at(kPreviewsTab[0], kPreviewsTab[1]);
  ASSERT_TRUE(hm_test::eventually([&] { return tab_strip_pixels() != launch_selected; }, kLimit))
      << "the selected tab moved";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(screenshot(shot_path("window-previews.png")));

  ASSERT_TRUE(TrayMenu::find("Show Window").has_value());
  click_at(kLanguageMenu[0], kLanguageMenu[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  click_at(kChineseItem[0], kChineseItem[1]);
  ASSERT_TRUE(hm_test::eventually([] { return TrayMenu::find("显示窗口").has_value(); }, kLimit)) << program.log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(screenshot(shot_path("window-chinese.png")));
  EXPECT_EQ(common::config::read_settings_json().value("ui_locale", ""), "zh-CN");

  const std::string log = program.log();
  EXPECT_EQ(log.find("Content Security Policy"), std::string::npos) << log;
  EXPECT_EQ(log.find("Refused to"), std::string::npos) << log;
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.log();
}

}  // namespace
}  // namespace hm_desktop_test
