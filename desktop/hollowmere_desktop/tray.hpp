#pragma once

// The tray icon "main": a StatusNotifierItem (libayatana-appindicator3) whose
// menu is exported over DBusMenu. The menu is replaced whole on every
// rebuild, never edited in place. Main loop only.

#include "hollowmere_desktop/tray_menu.hpp"

#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;

namespace hollowmere_desktop {

class App;

class Tray {
 public:
  // Writes the embedded icon where the indicator can read it and creates the
  // indicator with `menu`. Throws common::Error.
  Tray(App& app, const std::vector<tray::MenuItem>& menu);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_menu(const std::vector<tray::MenuItem>& menu);

 private:
  App& app_;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace hollowmere_desktop
