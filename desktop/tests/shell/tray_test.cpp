// The tray as panels see it over D-Bus, on machines whose runtime folder is
// not private: the icon needs no private folder; only the page that carries
// the service token does, and "Open Dashboard" then says why it cannot open.

#include "shell/support.hpp"

#include "common/auth/token.hpp"
#include "common/json.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace hm_desktop_test {
namespace {

constexpr int kServicePort = 12358;
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/main";

// A property of the tray's StatusNotifierItem, as a panel reads it; empty
// when the item is not exported.
std::string item_property(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "dev.hollowmere.Desktop", kItemPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  std::string out;
  if (!reply) {
    g_clear_error(&error);
    return out;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

void write_onboarded(const Session& session) {
  std::filesystem::create_directories(session.data());
  hm_test::write_file(session.data() / "settings.json", "{\"onboarded\": true}\n");
}

std::vector<std::filesystem::path> entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

// Starts the program, waits for its tray and service, quits it through the
// tray and checks that the icon file went with it.
class TrayRun {
 public:
  TrayRun(const Session& session, const std::string& name)
      : program_(program_path("hollowmere-desktop"), session.root() / (name + ".log")) {}
  Program& program() { return program_; }

  bool up() {
    if (!hm_test::eventually([] { return TrayMenu::find("Quit").has_value(); }, kLimit)) return false;
    // The icon by its path, or by a name in the item's own theme folder.
    icon_ = item_property("IconName");
    if (!icon_.empty() && icon_.front() != '/') {
      icon_ = (std::filesystem::path(item_property("IconThemePath")) / icon_).string();
      if (!icon_.ends_with(".png")) icon_ += ".png";
    }
    return hm_test::eventually([] { return port_open(kServicePort); }, kLimit);
  }
  const std::string& icon() const { return icon_; }

  void quit() {
    TrayMenu::click(TrayMenu::find("Quit")->id);
    EXPECT_EQ(program_.wait_exit(), 0) << program_.log();
    EXPECT_FALSE(icon_.empty());
    EXPECT_FALSE(std::filesystem::exists(icon_)) << "the icon file goes at exit: " << icon_;
  }

 private:
  Program program_;
  std::string icon_;
};

TEST(DesktopTray, AnOpenRuntimeFolderHoldsTheIconButNotTheTokenPageWhichSaysWhy) {
  Session session;
  write_onboarded(session);
  std::filesystem::permissions(session.root() / "run", std::filesystem::perms(0755));
  TrayRun run(session, "open-runtime");
  ASSERT_TRUE(run.up()) << run.program().log();
  EXPECT_EQ(item_property("Id"), "main");
  EXPECT_EQ(item_property("Title"), "Hollowmere");
  EXPECT_EQ(run.icon(), (session.root() / "run" / "hollowmere" / "icons" / "hollowmere-tray.png").string());
  EXPECT_TRUE(std::filesystem::exists(run.icon()));

  TrayMenu::click(TrayMenu::find("Open Dashboard")->id);
  ASSERT_TRUE(
      run.program().wait_for("[tray] Open Dashboard failed: no private folder for the page that carries the "
                             "token: refusing launch script folder"))
      << run.program().log();
  EXPECT_TRUE(run.program().wait_for("mode 0755 is wider than 0700"));
  EXPECT_TRUE(hm_test::eventually([] { return close_window("Hollowmere: Open Dashboard"); }, kLimit))
      << "the failure has a dialog";
  EXPECT_TRUE(session.opened().empty());
  EXPECT_EQ(run.program().wait_exit(std::chrono::seconds(0)), -1) << "still running";

  // A change made through the service's own routes reaches the tray.
  const auto auth = common::auth::token::read_token_file();
  ASSERT_TRUE(auth);
  const auto patched =
      hm_test::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PATCH", "-H",
                    "Authorization: Bearer " + auth->token, "-H", "Content-Type: application/json", "--data-binary",
                    R"([{"op":"add","path":"/ui_locale","value":"zh-CN"}])", "http://127.0.0.1:12358/hm/api/settings"});
  ASSERT_EQ(patched.out, "200");
  ASSERT_TRUE(hm_test::eventually([] { return TrayMenu::find("\u9000\u51fa").has_value(); }, kLimit))
      << run.program().log();
  TrayMenu::click(TrayMenu::find("\u9000\u51fa")->id);
  EXPECT_EQ(run.program().wait_exit(), 0) << run.program().log();
  EXPECT_FALSE(std::filesystem::exists(run.icon()));
}

TEST(DesktopTray, WithoutARuntimeFolderAForeignTemporaryFolderKeepsNothingFromStarting) {
  Session session;
  write_onboarded(session);
  const auto tmp = session.root() / "tmp";
  std::filesystem::create_directories(tmp);
  // What another local account could have made first.
  const auto taken = tmp / ("hollowmere-" + std::to_string(::geteuid()));
  std::filesystem::create_directories(taken);
  std::filesystem::permissions(taken, std::filesystem::perms::all);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  }
  hm_test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  hm_test::ScopedEnv temp("TMPDIR", tmp.c_str());

  TrayRun run(session, "foreign-tmp");
  ASSERT_TRUE(run.up()) << run.program().log();
  const std::filesystem::path icon(run.icon());
  EXPECT_EQ(icon.parent_path().parent_path(), tmp) << icon;
  EXPECT_TRUE(icon.parent_path().filename().string().starts_with("hollowmere-icon-")) << icon;
  struct stat st {};
  ASSERT_EQ(::lstat(icon.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(entries(taken).empty()) << "nothing goes into the other account's folder";
  run.quit();
  EXPECT_FALSE(std::filesystem::exists(icon.parent_path())) << "the fresh folder goes too";
}

}  // namespace
}  // namespace hm_desktop_test
