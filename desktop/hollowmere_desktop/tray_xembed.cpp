#include "hollowmere_desktop/tray_xembed.hpp"

#include "common/error.hpp"

#include <gtk/gtk.h>

namespace hollowmere_desktop::tray {

namespace {

// GTK 3 keeps the status icon, deprecated since 3.14 in favour of the
// StatusNotifier item that has no XEmbed form: it is the one way onto such a
// tray.
#define HM_XEMBED_BEGIN G_GNUC_BEGIN_IGNORE_DEPRECATIONS
#define HM_XEMBED_END G_GNUC_END_IGNORE_DEPRECATIONS

GdkPixbuf* pixbuf_of_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  const bool written =
      loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
  const bool closed = loader && gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  const std::string why = error ? error->message : "not an image";
  g_clear_error(&error);
  if (loader) g_object_unref(loader);
  if (!pixbuf) throw common::Error("decode the tray icon: " + why);
  return pixbuf;
}

struct Chosen {
  XembedIcon::OnChosen* chosen;
  std::string id;
};

void fill(GtkWidget* menu, const std::vector<MenuItem>& items, XembedIcon::OnChosen* chosen) {
  for (const auto& item : items) {
    GtkWidget* entry = nullptr;
    if (item.kind == MenuItem::Kind::Separator) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = gtk_menu_item_new_with_label(xembed_label(item.text).c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      if (item.kind == MenuItem::Kind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        fill(sub, item.children, chosen);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), sub);
      } else {
        auto* data = new Chosen{chosen, item.id};
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer user) {
              auto* picked = static_cast<Chosen*>(user);
              if (*picked->chosen) (*picked->chosen)(picked->id);
            }),
            data, +[](gpointer user, GClosure*) { delete static_cast<Chosen*>(user); }, GConnectFlags{});
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
}

}  // namespace

std::string xembed_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') ++i;
  }
  return out;
}

XembedIcon::XembedIcon(std::string_view png, const std::string& tooltip, OnChosen chosen) : chosen_(std::move(chosen)) {
  GdkPixbuf* pixbuf = pixbuf_of_png(png);
  HM_XEMBED_BEGIN
  icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
  gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
  gtk_status_icon_set_title(icon_, tooltip.c_str());
  gtk_status_icon_set_name(icon_, "hollowmere");
  gtk_status_icon_set_visible(icon_, FALSE);
  HM_XEMBED_END
  g_object_unref(pixbuf);
  // Both buttons open the menu, as ItemIsMenu asks of a StatusNotifier host.
  g_signal_connect(icon_, "activate",
                   G_CALLBACK(+[](GtkStatusIcon*, gpointer self) { static_cast<XembedIcon*>(self)->popup(); }), this);
  g_signal_connect(
      icon_, "popup-menu",
      G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) { static_cast<XembedIcon*>(self)->popup(); }), this);
}

namespace {

void drop(GtkWidget*& menu) {
  if (!menu) return;
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  menu = nullptr;
}

}  // namespace

XembedIcon::~XembedIcon() {
  drop(menu_);
  HM_XEMBED_BEGIN
  gtk_status_icon_set_visible(icon_, FALSE);
  HM_XEMBED_END
  g_signal_handlers_disconnect_by_data(icon_, this);
  g_object_unref(icon_);
}

void XembedIcon::set_menu(const std::vector<MenuItem>& menu) {
  // A fresh menu each time, as the StatusNotifier item's layout is: an
  // entry of the old one chosen later reaches nothing.
  drop(menu_);
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  fill(menu_, menu, &chosen_);
}

void XembedIcon::set_visible(bool visible) {
  HM_XEMBED_BEGIN
  gtk_status_icon_set_visible(icon_, visible ? TRUE : FALSE);
  HM_XEMBED_END
}

bool XembedIcon::visible() const {
  HM_XEMBED_BEGIN
  const bool shown = gtk_status_icon_get_visible(icon_);
  HM_XEMBED_END
  return shown;
}

bool XembedIcon::embedded() const {
  HM_XEMBED_BEGIN
  const bool in_tray = gtk_status_icon_is_embedded(icon_);
  HM_XEMBED_END
  return in_tray;
}

void XembedIcon::popup() {
  if (!menu_) return;
  gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
}

}  // namespace hollowmere_desktop::tray
