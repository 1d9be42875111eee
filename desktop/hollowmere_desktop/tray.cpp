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
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace hollowmere_desktop {
namespace {

auto logger() { return common::logging::get("hollowmere_desktop"); }

// The model doubles "&" for menus that read it as a mnemonic mark; GTK's
// plain labels show the text as it is.
std::string gtk_label(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') ++i;
  }
  return out;
}

struct ItemBinding {
  App* app;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<ItemBinding*>(data);
  binding->app->on_menu_item(binding->id);
}

GtkWidget* build_gtk_menu(App& app, const std::vector<tray::MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : items) {
    GtkWidget* widget = nullptr;
    if (entry.kind == tray::MenuItem::Kind::Separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(gtk_label(entry.text).c_str());
      gtk_widget_set_name(widget, entry.id.c_str());
      gtk_widget_set_sensitive(widget, entry.enabled);
      if (entry.kind == tray::MenuItem::Kind::Submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_gtk_menu(app, entry.children));
      } else {
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_activate), new ItemBinding{&app, entry.id},
            [](gpointer p, GClosure*) { delete static_cast<ItemBinding*>(p); }, GConnectFlags(0));
      }
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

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
  const auto bytes = tray_icon_png();
  // Checked before use: an icon that does not decode fails set-up.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
  g_object_unref(stream);
  if (!pixbuf) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw common::Error("decode tray icon: " + message);
  }
  g_object_unref(pixbuf);
  const auto path = folder.path / "hollowmere-tray.png";
  common::file_replace::write_private(path, bytes);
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
  folder_ = icon_folder();
  try {
    icon_ = write_icon(folder_);
  } catch (...) {
    remove_icon();
    throw;
  }
  indicator_ = app_indicator_new("main", icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) {
    remove_icon();
    throw common::Error("create tray icon");
  }
  app_indicator_set_title(indicator_, "Hollowmere");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  set_menu(menu);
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
  if (indicator_) g_object_unref(indicator_);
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
    logger()->warn("[tray] cannot follow changes in {}: {}", folder.string(), error ? error->message : "unknown error");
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
          logger()->warn("[tray] failed to rebuild launch menu: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void Tray::set_menu(const std::vector<tray::MenuItem>& menu) {
  main_thread::assert_main("Tray::set_menu");
  GtkWidget* gtk_menu = build_gtk_menu(app_, menu);
  app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
}

}  // namespace hollowmere_desktop
