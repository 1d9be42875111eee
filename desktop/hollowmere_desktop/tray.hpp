#pragma once

// The tray icon "main" with the tooltip "Hollowmere": a StatusNotifierItem of
// our own (tray_item.hpp) whose menu is exported over DBusMenu, and while no
// StatusNotifier host is on the bus an XEmbed icon (tray_xembed.hpp) with
// the same menu, for panels with only the older system tray. The menu is
// replaced whole on every rebuild, never edited in place, and rebuilt when
// the settings or profile files change, whoever changed them. Main loop
// only.

#include "hollowmere_desktop/tray_item.hpp"
#include "hollowmere_desktop/tray_menu.hpp"
#include "hollowmere_desktop/tray_xembed.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

typedef struct _GFileMonitor GFileMonitor;

namespace hollowmere_desktop {

class App;

class Tray {
 public:
  // Where the icon file lies; a fresh folder goes with the tray.
  struct IconFolder {
    std::filesystem::path path;
    bool fresh = false;
  };
  // How long the file changes of one save are gathered into one rebuild.
  static constexpr unsigned kRebuildDelayMs = 200;
  // How long an XEmbed icon may wait for a tray before the log says there is
  // none.
  static constexpr unsigned kEmbedWaitSeconds = 5;

  // Writes the embedded icon where a panel can read it and puts the item
  // with `menu` on the session bus. Throws common::Error.
  Tray(App& app, const std::vector<tray::MenuItem>& menu);
  // Also removes the icon file.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_menu(const std::vector<tray::MenuItem>& menu);

 private:
  void remove_icon();
  void watch(const std::filesystem::path& folder);
  void schedule_rebuild();
  void on_host(bool present);

  App& app_;
  IconFolder folder_;
  std::filesystem::path icon_;
  std::unique_ptr<tray::StatusItem> item_;
  std::unique_ptr<tray::XembedIcon> xembed_;
  unsigned embed_check_ = 0;
  std::vector<GFileMonitor*> monitors_;
  unsigned rebuild_source_ = 0;
};

}  // namespace hollowmere_desktop
