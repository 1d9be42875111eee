#pragma once

// The tray icon for a desktop whose panel has only an XEmbed system tray (or
// no StatusNotifier host yet): GTK 3's status icon, with the same menu as the
// StatusNotifier item, opened by either button. Hidden and shown as a host
// comes and goes; main loop only.

#include "hollowmere_desktop/tray_menu.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace hollowmere_desktop::tray {

// What an XEmbed menu entry shows of an item's text: "&&" back to "&" (GTK
// reads no mnemonic marks in these labels).
std::string xembed_label(std::string_view text);

class XembedIcon {
 public:
  using OnChosen = std::function<void(const std::string&)>;

  // Starts hidden. Throws common::Error when the icon does not decode.
  XembedIcon(std::string_view png, const std::string& tooltip, OnChosen chosen);
  ~XembedIcon();
  XembedIcon(const XembedIcon&) = delete;
  XembedIcon& operator=(const XembedIcon&) = delete;

  void set_menu(const std::vector<MenuItem>& menu);
  void set_visible(bool visible);
  bool visible() const;
  // Whether a tray took the icon in.
  bool embedded() const;

 private:
  void popup();

  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  OnChosen chosen_;
};

}  // namespace hollowmere_desktop::tray
