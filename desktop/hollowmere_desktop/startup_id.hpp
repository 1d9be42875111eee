#pragma once

// The launcher's startup notification id (DESKTOP_STARTUP_ID). GDK takes it
// out of the environment when it opens the display, so that children do not
// inherit it; the service starts its children while the display opens, so
// the program takes it out itself before any thread of its own runs, and
// hands it to the display once that is open.

#include <optional>
#include <string>

typedef struct _GdkDisplay GdkDisplay;

namespace hollowmere_desktop::startup_id {

// The id, removed from the environment; nothing when unset or empty.
std::optional<std::string> take();

// Gives the display the id as GDK would have taken it (X11 and Wayland).
void hand_to(GdkDisplay* display, const std::string& id);

}  // namespace hollowmere_desktop::startup_id
