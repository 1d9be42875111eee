#include "hollowmere_desktop/tray.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/file_replace.hpp"
#include "common/logging.hpp"
#include "common/profiles/schema.hpp"
#include "hollowmere_desktop/app.hpp"
#include "hollowmere_desktop/main_thread.hpp"
#include "hollowmere_desktop/tray_icon.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace hollowmere_desktop {
namespace {

auto tray_logger() { return common::logging::get("hollowmere_desktop"); }

// The icon's file name in its folder, without the extension: the item
// offers it by name in its own theme folder, and as pixels.
constexpr const char* kIconName = "hollowmere-tray";

// A folder of this user that nobody else may write into: the icon is no
// secret, but nobody may swap it.
bool ours(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// "hollowmere/icons" in the session's runtime folder when that is this
// user's (it may be readable by others), else a fresh folder of its own in
// the temporary folder, which goes at exit with the icon.
Tray::IconFolder icon_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && ours(runtime)) {
    const std::filesystem::path dir = std::filesystem::path(runtime) / "hollowmere" / "icons";
    try {
      common::file_replace::create_private_dirs(dir);
      if (ours(dir.parent_path()) && ours(dir)) return {dir, false};
    } catch (const std::exception&) {
      // A fresh folder instead.
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string path = (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "hollowmere-icon-XXXXXX").string();
  if (!::mkdtemp(path.data())) common::throw_os_error("create a folder for the tray icon like " + path, errno);
  return {path, true};
}

std::filesystem::path write_icon(const Tray::IconFolder& folder) {
  const auto path = folder.path / (std::string(kIconName) + ".png");
  common::file_replace::write_private(path, tray_icon_png());
  return path;
}

// Whether a change in a watched folder can change the menu: the settings
// (locale, launcher preferences, profile order) and the profile files. The
// atomic writes' temporary files are left out.
bool menu_input(GFile* file) {
  if (!file) return false;
  char* name = g_file_get_basename(file);
  const std::string base = name ? name : "";
  g_free(name);
  return !base.starts_with(".") && base.ends_with(".json");
}

}  // namespace

Tray::Tray(App& app, const std::vector<tray::MenuItem>& menu) : app_(app) {
  main_thread::assert_main("Tray");
  // Checked first: an icon that does not decode fails set-up.
  tray::StatusItem::Look look{"main", "Hollowmere", kIconName, {}, tray::pixmap_of_png(tray_icon_png())};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw common::Error("create tray icon: no session bus: " + message);
  }
  folder_ = icon_folder();
  try {
    icon_ = write_icon(folder_);
    look.icon_theme_path = folder_.path.string();
    item_ = std::make_unique<tray::StatusItem>(bus, std::move(look),
                                               [this](const std::string& id) { app_.on_menu_item(id); });
    xembed_ = std::make_unique<tray::XembedIcon>(tray_icon_png(), "Hollowmere",
                                                 [this](const std::string& id) { app_.on_menu_item(id); });
  } catch (...) {
    g_object_unref(bus);
    remove_icon();
    throw;
  }
  g_object_unref(bus);
  set_menu(menu);
  item_->on_host([this](bool present) { on_host(present); });
  // Profiles, launcher preferences and the locale also change through the
  // service's routes and by hand: the files themselves are what is watched.
  watch(common::config::settings_path().parent_path());
  watch(common::profiles::schema::profiles_dir());
}

Tray::~Tray() {
  for (GFileMonitor* monitor : monitors_) {
    g_file_monitor_cancel(monitor);
    g_object_unref(monitor);
  }
  if (rebuild_source_ != 0) g_source_remove(rebuild_source_);
  if (embed_check_ != 0) g_source_remove(embed_check_);
  item_.reset();
  xembed_.reset();
  remove_icon();
}

void Tray::remove_icon() {
  std::error_code ignored;
  if (!icon_.empty()) std::filesystem::remove(icon_, ignored);
  if (folder_.fresh) std::filesystem::remove(folder_.path, ignored);
}

void Tray::watch(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  GError* error = nullptr;
  GFileMonitor* monitor = g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
  g_object_unref(file);
  if (!monitor) {
    tray_logger()->warn("[tray] cannot follow changes in {}: {}", folder.string(),
                        error ? error->message : "unknown error");
    g_clear_error(&error);
    return;
  }
  g_signal_connect(monitor, "changed",
                   G_CALLBACK(+[](GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent, gpointer self) {
                     if (menu_input(file) || menu_input(other)) static_cast<Tray*>(self)->schedule_rebuild();
                   }),
                   this);
  monitors_.push_back(monitor);
}

void Tray::schedule_rebuild() {
  main_thread::assert_main("Tray::schedule_rebuild");
  // One save is several events: they make one rebuild.
  if (rebuild_source_ != 0) return;
  rebuild_source_ = g_timeout_add(
      kRebuildDelayMs,
      +[](gpointer self) -> gboolean {
        auto* tray = static_cast<Tray*>(self);
        tray->rebuild_source_ = 0;
        try {
          tray->app_.rebuild_tray();
        } catch (const std::exception& e) {
          tray_logger()->warn("[tray] failed to rebuild launch menu: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void Tray::set_menu(const std::vector<tray::MenuItem>& menu) {
  main_thread::assert_main("Tray::set_menu");
  item_->set_menu(menu);
  xembed_->set_menu(menu);
}

void Tray::on_host(bool present) {
  main_thread::assert_main("Tray::on_host");
  if (present == !xembed_->visible()) return;
  xembed_->set_visible(!present);
  if (present) {
    tray_logger()->info("[tray] a StatusNotifier host is on the session bus; the tray icon is its item");
    return;
  }
  tray_logger()->info("[tray] no StatusNotifier host on the session bus; the tray icon is an XEmbed one");
  // A tray takes an icon in at once when there is one; a while later one
  // still alone in no tray is worth a line: the window is then the only way
  // in, and closing it leaves only a second start.
  if (embed_check_ != 0) g_source_remove(embed_check_);
  embed_check_ = g_timeout_add_seconds(
      kEmbedWaitSeconds,
      +[](gpointer self) -> gboolean {
        auto* tray = static_cast<Tray*>(self);
        tray->embed_check_ = 0;
        if (tray->xembed_->visible() && !tray->xembed_->embedded())
          tray_logger()->warn(
              "[tray] neither a StatusNotifier host nor an XEmbed system tray took the tray icon; the window is the "
              "only way to Hollowmere: closing it hides it until the program is started again");
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace hollowmere_desktop
