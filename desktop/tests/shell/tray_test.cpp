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
#include <atomic>
#include <mutex>
#include <thread>

namespace hm_desktop_test {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// A property of a StatusNotifierItem as a panel reads it; null when the
// item is not exported. The caller unrefs it.
GVariant* property_of(const std::string& service, const std::string& path, const char* interface, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      session_bus(), service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string text_property(const std::string& service, const char* name) {
  GVariant* value = property_of(service, kItemPath, kItemInterface, name);
  std::string out;
  if (!value) return out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

// The item as the program's own connection exports it.
std::string item_property(const char* name) { return text_property("dev.hollowmere.Desktop", name); }

// A panel's StatusNotifierWatcher of our own on the test's session bus (no
// real panel runs here): it owns the watcher's name on a thread of its own
// and keeps the names that items register.
class Watcher {
 public:
  Watcher() : thread_([this] { run(); }) {
    EXPECT_TRUE(hm_test::eventually([this] { return owned_.load(); }, std::chrono::seconds(20)));
  }
  ~Watcher() {
    while (!loop_.load()) std::this_thread::yield();
    g_main_loop_quit(loop_.load());
    thread_.join();
  }
  std::vector<std::string> registered() {
    std::lock_guard lock(mutex_);
    return registered_;
  }

 private:
  static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface></node>)";

  static void call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                   GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<Watcher*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard lock(watcher->mutex_);
      watcher->registered_.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                       gpointer self) {
    auto* watcher = static_cast<Watcher*>(self);
    const std::string property(name);
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    std::vector<const char*> names;
    std::lock_guard lock(watcher->mutex_);
    for (const auto& service : watcher->registered_) names.push_back(service.c_str());
    return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
  }

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {call, get, nullptr, {}};
    const unsigned object = g_dbus_connection_register_object(session_bus(), "/StatusNotifierWatcher",
                                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
    const unsigned name = g_bus_own_name_on_connection(
        session_bus(), kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, gpointer self) { static_cast<Watcher*>(self)->owned_ = true; }, nullptr,
        this, nullptr);
    loop_ = loop;
    g_main_loop_run(loop);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(session_bus(), object);
    g_dbus_node_info_unref(info);
    // The name goes before the next watcher may take it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::atomic<bool> owned_{false};
  std::atomic<GMainLoop*> loop_{nullptr};
  std::mutex mutex_;
  std::vector<std::string> registered_;
  std::thread thread_;
};

// What a panel reads of a registered item: its texts and its icon's size.
struct ItemView {
  std::string id, title, status, category, menu, tooltip_title;
  bool item_is_menu = false;
  int icon_width = 0, icon_height = 0;
  std::size_t icon_bytes = 0;
};

ItemView view_of(const std::string& service) {
  ItemView view;
  view.id = text_property(service, "Id");
  view.title = text_property(service, "Title");
  view.status = text_property(service, "Status");
  view.category = text_property(service, "Category");
  view.menu = text_property(service, "Menu");
  if (GVariant* tip = property_of(service, kItemPath, kItemInterface, "ToolTip")) {
    const char* title = nullptr;
    g_variant_get(tip, "(&sa(iiay)&ss)", nullptr, nullptr, &title, nullptr);
    view.tooltip_title = title;
    g_variant_unref(tip);
  }
  if (GVariant* is_menu = property_of(service, kItemPath, kItemInterface, "ItemIsMenu")) {
    view.item_is_menu = g_variant_get_boolean(is_menu);
    g_variant_unref(is_menu);
  }
  if (GVariant* pixmaps = property_of(service, kItemPath, kItemInterface, "IconPixmap")) {
    if (g_variant_n_children(pixmaps) > 0) {
      GVariant* first = g_variant_get_child_value(pixmaps, 0);
      GVariant* bytes = nullptr;
      g_variant_get(first, "(ii@ay)", &view.icon_width, &view.icon_height, &bytes);
      view.icon_bytes = g_variant_n_children(bytes);
      g_variant_unref(bytes);
      g_variant_unref(first);
    }
    g_variant_unref(pixmaps);
  }
  return view;
}

// The top level of the item's menu as a panel shows it: labels, "-" for a
// separator.
std::vector<std::string> top_level(const std::string& service, const std::string& path) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(session_bus(), service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)),
                                  G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  std::vector<std::string> out;
  if (!reply) {
    ADD_FAILURE() << (error ? error->message : "no layout");
    g_clear_error(&error);
    return out;
  }
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    const char* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator") out.emplace_back("-");
    else if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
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
    return hm_test::eventually([] { return hm_test::accepts(kServicePort); }, kLimit);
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

  // A change made through the service's own routes reaches the tray. The
  // window's language menu sends its own locale once its page is drawn, so a
  // change made before that would be overwritten: wait for the window first.
  ASSERT_TRUE(hm_test::eventually(
      [&] { return hm_test::read_file(session.data() / "settings.json").find("\"ui_locale\"") != std::string::npos; },
      kLimit))
      << run.program().log();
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

TEST(DesktopTray, APanelStartedLaterOrAgainFindsTheItemWithItsTooltipAndMenu) {
  Session session;
  write_onboarded(session);
  TrayRun run(session, "panel");
  ASSERT_TRUE(run.up()) << run.program().log();

  for (int panel = 0; panel < 2; ++panel) {
    Watcher watcher;
    ASSERT_TRUE(hm_test::eventually([&] { return !watcher.registered().empty(); }, kLimit))
        << "panel " << panel << ": " << run.program().log();
    const auto services = watcher.registered();
    ASSERT_EQ(services.size(), 1u);
    const std::string service = services.front();
    EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-" + std::to_string(run.program().pid()) + "-"))
        << service;
    const ItemView view = view_of(service);
    EXPECT_EQ(view.id, "main");
    EXPECT_EQ(view.title, "Hollowmere");
    EXPECT_EQ(view.tooltip_title, "Hollowmere");
    EXPECT_EQ(view.status, "Active");
    EXPECT_EQ(view.category, "ApplicationStatus");
    EXPECT_TRUE(view.item_is_menu);
    EXPECT_EQ(view.icon_width, 32);
    EXPECT_EQ(view.icon_height, 32);
    EXPECT_EQ(view.icon_bytes, 32u * 32u * 4u);
    ASSERT_FALSE(view.menu.empty());
    const auto menu = top_level(service, view.menu);
    ASSERT_GE(menu.size(), 9u);
    EXPECT_EQ(menu.front(), "Show Window");
    EXPECT_EQ(menu[1], "-");
    EXPECT_EQ(menu[2], "Quick Launch");
    EXPECT_EQ(menu[3], "Launch Without Profile");
    EXPECT_EQ(std::vector<std::string>(menu.end() - 5, menu.end()),
              (std::vector<std::string>{"-", "Open Dashboard", "Open Tunnel", "-", "Quit"}));
  }
  // Clicking the icon itself does nothing: the menu carries every action.
  GVariant* activated =
      g_dbus_connection_call_sync(session_bus(), "dev.hollowmere.Desktop", kItemPath, kItemInterface, "Activate",
                                  g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(activated, nullptr);
  g_variant_unref(activated);
  EXPECT_EQ(run.program().wait_exit(std::chrono::seconds(0)), -1) << "still running";
  run.quit();
}

}  // namespace
}  // namespace hm_desktop_test
