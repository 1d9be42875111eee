#include "hollowmere_desktop/startup_id.hpp"

#include <glib.h>

// Xlib's names (Status, None, Bool) stay in this file.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

namespace hollowmere_desktop::startup_id {

std::optional<std::string> take() {
  const char* value = g_getenv("DESKTOP_STARTUP_ID");
  if (!value || !*value) return std::nullopt;
  std::optional<std::string> id;
  // As GDK does: an id that is not UTF-8 is dropped with a warning, and
  // taken out of the environment all the same.
  if (g_utf8_validate(value, -1, nullptr)) id.emplace(value);
  else g_log("Gdk", G_LOG_LEVEL_WARNING, "DESKTOP_STARTUP_ID contains invalid UTF-8");
  g_unsetenv("DESKTOP_STARTUP_ID");
  return id;
}

void hand_to(GdkDisplay* display, const std::string& id) {
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, id.c_str());
  else if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, id.c_str());
}

}  // namespace hollowmere_desktop::startup_id
