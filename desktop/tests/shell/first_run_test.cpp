// The program as a person meets it on a fresh machine: the first-run wizard,
// the tray, a second start, the dashboard link and Quit.

#include "shell/support.hpp"

#include "common/auth/token.hpp"
#include "common/config/store.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace hm_desktop_test {
namespace {

// The wizard's step dots and its primary button in the footer's right
// corner are drawn in this colour; each step adds a dot.
constexpr int kPrimary[3] = {0, 144, 118};
// Where the footer's buttons are in the 1024x720 window: the primary action
// at the right end, "Skip remaining" left of "Install selected", and a spot
// of the left panel where a click does nothing (it takes the pointer off a
// button, whose colour changes under it).
constexpr int kPrimaryAt[2] = {995, 697};
constexpr int kSkipRemainingAt[2] = {810, 697};
constexpr int kIdleAt[2] = {100, 500};

long primary_pixels() { return count_pixels(kPrimary[0], kPrimary[1], kPrimary[2]); }

// Clicks at a spot, moves the pointer away and waits until the amount of the
// wizard's colour changed by more than `margin` pixels (chosen cards are
// framed in it too, so a step may have less of it than the one before).
bool click_and_wait(const int (&at)[2], long& seen, long margin = 150) {
  const long before = seen;
  click_at(at[0], at[1]);
  click_at(kIdleAt[0], kIdleAt[1]);
  return hm_test::eventually(
      [&] {
        seen = primary_pixels();
        return seen > before + margin || seen < before - margin;
      },
      std::chrono::seconds(90));
}

bool menu_enabled(const std::string& label) {
  const auto entry = TrayMenu::find(label);
  return entry && entry->enabled;
}

TEST(DesktopFirstRun, OnboardingHoldsTheServiceUntilTheWizardLaunchesThenTrayDashboardAndQuit) {
  Session session;
  // No launcher: the tray's launch says so instead of opening a terminal.
  const auto no_launcher = session.root() / "no-launcher";
  std::filesystem::create_directories(no_launcher);
  hm_test::ScopedEnv launcher_env("HOLLOWMERE_HM_LAUNCH_BIN", no_launcher.c_str());
  Program program(program_path("hollowmere-desktop"), session.root() / "first.log");
  ASSERT_TRUE(program.wait_for("[Hollowmere] Waiting for onboarding to complete\u2026")) << program.log();
  EXPECT_FALSE(hm_test::accepts(kServicePort)) << "the service waits for the onboarding";

  // The tray is up with its launch items held back.
  ASSERT_TRUE(hm_test::eventually([] { return TrayMenu::find("Quit").has_value(); }, kLimit)) << program.log();
  for (const char* held : {"Quick Launch", "Launch Without Profile", "Open Dashboard", "Open Tunnel"})
    EXPECT_FALSE(menu_enabled(held)) << held;
  EXPECT_TRUE(menu_enabled("Show Window"));
  EXPECT_TRUE(menu_enabled("Quit"));
  // A panel may still deliver a click on a disabled item: it does nothing.
  TrayMenu::click(TrayMenu::find("Quick Launch")->id);
  TrayMenu::click(TrayMenu::find("Open Dashboard")->id);

  // The window shows the wizard's first step: a step dot and Continue.
  long seen = 0;
  ASSERT_TRUE(hm_test::eventually([&] { return (seen = primary_pixels()) > 1500; }, kLimit)) << program.log();
  const auto shot = std::filesystem::path(std::getenv("HM_TEST_BINARY_DIR")) / "onboarding.png";
  EXPECT_TRUE(screenshot(shot));
  EXPECT_FALSE(hm_test::accepts(kServicePort));

  // Closing the window hides it; the tray shows it again.
  ASSERT_TRUE(close_window("Hollowmere"));
  ASSERT_TRUE(hm_test::eventually([] { return primary_pixels() == 0; }, kLimit));
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(0)), -1) << "still running";
  TrayMenu::click(TrayMenu::find("Show Window")->id);
  ASSERT_TRUE(hm_test::eventually([&] { return (seen = primary_pixels()) > 1500; }, kLimit));

  // The wizard with its defaults: Agents, IM and Remote continue; on Install
  // what is missing is skipped, then Continue; Config launches.
  for (const char* next : {"IM", "Remote", "Install"})
    ASSERT_TRUE(click_and_wait(kPrimaryAt, seen)) << next << " " << seen << " " << program.log();
  // The scan ends with "Install selected" (wider than "Checking...", which
  // is drawn faded).
  ASSERT_TRUE(hm_test::eventually([&] { return (seen = primary_pixels()) > 2500; }, std::chrono::seconds(90))) << seen;
  EXPECT_TRUE(screenshot(std::filesystem::path(std::getenv("HM_TEST_BINARY_DIR")) / "onboarding-install.png"));
  EXPECT_FALSE(hm_test::accepts(kServicePort));
  ASSERT_TRUE(click_and_wait(kSkipRemainingAt, seen, 300)) << "Skip remaining " << seen;
  ASSERT_TRUE(click_and_wait(kPrimaryAt, seen)) << "Config " << seen;
  EXPECT_FALSE(hm_test::accepts(kServicePort));
  click_at(kPrimaryAt[0], kPrimaryAt[1]);
  ASSERT_TRUE(program.wait_for("[Hollowmere] Onboarding complete, starting daemon\u2026")) << program.log();
  ASSERT_TRUE(hm_test::eventually([] { return hm_test::accepts(kServicePort); }, kLimit)) << program.log();
  EXPECT_EQ(common::config::read_settings_json().value("onboarded", false), true);
  ASSERT_TRUE(hm_test::eventually([] { return menu_enabled("Quick Launch"); }, kLimit));
  EXPECT_TRUE(menu_enabled("Open Dashboard"));
  EXPECT_FALSE(menu_enabled("Open Tunnel")) << "no tunnel has an address";

  // Now the launch item acts: the wizard's Install step was skipped, so the
  // default agent is not in Hollowmere's npm folder, where the wizard's
  // default install path puts it, and the launch says so before it looks for
  // the launcher; the click made during the onboarding left no trace.
  TrayMenu::click(TrayMenu::find("Quick Launch")->id);
  const std::string launched =
      "[tray] failed to launch default agent: Claude Code is not installed in the Hollowmere managed toolchain.";
  ASSERT_TRUE(program.wait_for(launched)) << program.log();

  // A second start leaves the first in charge.
  Program second(program_path("hollowmere-desktop"), session.root() / "second.log");
  EXPECT_EQ(second.wait_exit(), 0) << second.log();
  EXPECT_TRUE(program.wait_for("[Hollowmere] \u26a0\ufe0f  Another instance tried to start, focusing existing window"));

  // The dashboard opens through a forwarding page: the browser's command
  // line carries no token.
  TrayMenu::click(TrayMenu::find("Open Dashboard")->id);
  ASSERT_TRUE(hm_test::eventually([&] { return !session.opened().empty(); }, kLimit));
  const auto opened = session.opened();
  ASSERT_EQ(opened.size(), 1u) << "the click during the onboarding opened nothing";
  const auto pages = (session.root() / "run" / "hollowmere" / "open").string();
  EXPECT_TRUE(opened[0].starts_with(pages) || opened[0].starts_with("file://" + pages)) << opened[0];
  EXPECT_EQ(opened[0].find("token"), std::string::npos) << opened[0];
  const auto auth = common::auth::token::read_token_file();
  ASSERT_TRUE(auth);
  ASSERT_TRUE(hm_test::eventually([&] { return std::filesystem::exists(session.root() / "page.html"); }, kLimit));
  const std::string page = hm_test::read_file(session.root() / "page.html");
  EXPECT_NE(page.find("http://127.0.0.1:12358/hm/?token=" + auth->token), std::string::npos) << page;
  EXPECT_EQ(program.count(launched), 1) << program.log();

  const auto children = program.children();
  EXPECT_FALSE(children.empty()) << "the web view runs in processes of its own";
  TrayMenu::click(TrayMenu::find("Quit")->id);
  EXPECT_EQ(program.wait_exit(), 0) << program.log();
  EXPECT_FALSE(hm_test::accepts(kServicePort));
  for (pid_t child : children)
    EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(child); }, kLimit)) << child;
}

}  // namespace
}  // namespace hm_desktop_test
