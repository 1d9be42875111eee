#include "hollowmere_desktop/color_scheme.hpp"

#include "common/logging.hpp"
#include "hollowmere_desktop/main_thread.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace hollowmere_desktop::color_scheme {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "color-scheme";
constexpr const char* kDarkVariant = "gtk-application-prefer-dark-theme";

auto color_scheme_logger() { return common::logging::get("hollowmere_desktop::color_scheme"); }

// What GTK's own settings asked for before the preference was followed: a
// preference of "default" or "prefer-light" gives it back rather than
// forcing the light variant on a user who chose the dark one in GTK.
gboolean g_gtk_own = FALSE;
// Kept for the program's life: its signal is how a change reaches us.
GSettings* g_interface = nullptr;

void apply(GSettings* settings) {
  gchar* scheme = g_settings_get_string(settings, kKey);
  const gboolean dark = g_strcmp0(scheme, "prefer-dark") == 0 ? TRUE : g_gtk_own;
  color_scheme_logger()->debug("[desktop] the desktop's colour scheme is {}", scheme ? scheme : "(none)");
  g_free(scheme);
  g_object_set(gtk_settings_get_default(), kDarkVariant, dark, nullptr);
}

void on_changed(GSettings* settings, const char*, gpointer) {
  main_thread::assert_main("colour scheme change");
  apply(settings);
}

}  // namespace

void follow() {
  main_thread::assert_main("colour scheme");
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) return;
  const bool has_key = g_settings_schema_has_key(schema, kKey);
  g_settings_schema_unref(schema);
  if (!has_key) return;
  if (g_interface) return;
  g_object_get(gtk_settings_get_default(), kDarkVariant, &g_gtk_own, nullptr);
  g_interface = g_settings_new(kSchema);
  g_signal_connect(g_interface, "changed::color-scheme", G_CALLBACK(on_changed), nullptr);
  apply(g_interface);
}

}  // namespace hollowmere_desktop::color_scheme
