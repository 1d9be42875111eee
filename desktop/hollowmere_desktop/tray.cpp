#include "hollowmere_desktop/tray.hpp"

#include "common/error.hpp"
#include "common/file_replace.hpp"
#include "hm_launcher/platform.hpp"
#include "hollowmere_desktop/app.hpp"
#include "hollowmere_desktop/main_thread.hpp"
#include "hollowmere_desktop/tray_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace hollowmere_desktop {
namespace {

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

std::filesystem::path write_icon() {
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
  const auto folder = hm_launcher::platform::private_runtime_dir() / "hollowmere" / "icons";
  try {
    common::file_replace::create_private_dirs(folder);
  } catch (const std::exception&) {
    common::rethrow_with_context("create " + folder.string());
  }
  const auto path = folder / "hollowmere-tray.png";
  common::file_replace::write_private(path, bytes);
  return path;
}

}  // namespace

Tray::Tray(App& app, const std::vector<tray::MenuItem>& menu) : app_(app) {
  main_thread::assert_main("Tray");
  const auto icon = write_icon();
  indicator_ = app_indicator_new("hollowmere-main", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) throw common::Error("create tray icon");
  app_indicator_set_title(indicator_, "Hollowmere");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  set_menu(menu);
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
}

void Tray::set_menu(const std::vector<tray::MenuItem>& menu) {
  main_thread::assert_main("Tray::set_menu");
  GtkWidget* gtk_menu = build_gtk_menu(app_, menu);
  app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
}

}  // namespace hollowmere_desktop
