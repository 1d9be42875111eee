#pragma once

// The desktop's light or dark preference as GNOME keeps it
// (org.gnome.desktop.interface "color-scheme"), handed to GTK as its dark
// variant. The window's web view reports GTK's variant to the page as
// `prefers-color-scheme`; GTK 3 itself looks only at its theme's name, so a
// desktop whose dark style sets the preference alone left the window light.

namespace hollowmere_desktop::color_scheme {

// Main loop only, once, before the window is made: follows the preference
// from then on. Nothing happens where the setting is not installed.
void follow();

}  // namespace hollowmere_desktop::color_scheme
