#pragma once

// The tray icon as panels read it: a StatusNotifierItem on the session bus
// (object /StatusNotifierItem, interface org.kde.StatusNotifierItem) with its
// menu exported over DBusMenu (object /MenuBar, com.canonical.dbusmenu). The
// item owns "org.kde.StatusNotifierItem-<pid>-<n>" and registers that name
// with the panel's org.kde.StatusNotifierWatcher whenever one appears (a
// panel started or restarted later finds it too). Main loop only.

#include "hollowmere_desktop/tray_menu.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;
typedef struct _GCancellable GCancellable;

namespace hollowmere_desktop::tray {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// One icon size in the item's pixel format: ARGB32 in network byte order.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};
// The PNG decoded into that format. Throws common::Error when it does not
// decode.
Pixmap pixmap_of_png(std::string_view png);

// What a panel shows for an item of the model: "&&" back to "&" and each "_"
// doubled, since DBusMenu reads a single "_" as a mnemonic mark.
std::string dbusmenu_label(const std::string& text);

class StatusItem {
 public:
  struct Look {
    std::string id;     // the item's identifier
    std::string title;  // and its tooltip
    std::string icon_name;
    std::string icon_theme_path;
    Pixmap pixmap;
  };
  // Called with the model identifier of a chosen menu entry.
  using OnChosen = std::function<void(const std::string&)>;

  // Exports both objects on `bus` at once and registers with a watcher
  // once there is one. Throws common::Error when an object cannot be
  // exported.
  StatusItem(GDBusConnection* bus, Look look, OnChosen chosen);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Replaces the whole menu: fresh entry numbers, so that a panel's click
  // on an entry of an older layout reaches nothing.
  void set_menu(const std::vector<MenuItem>& menu);

  const std::string& bus_name() const { return bus_name_; }

  // Called whenever a StatusNotifier host (its watcher) appears on the bus or
  // leaves it; once soon after the item starts, either way.
  void on_host(std::function<void(bool)> changed) { host_changed_ = std::move(changed); }

  // D-Bus dispatch (public for the C callbacks).
  void on_item_call(const std::string& method, GDBusMethodInvocation* invocation);
  GVariant* item_property(const std::string& name);
  void on_menu_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* menu_property(const std::string& name);
  void on_watcher(bool present);
  void on_name(bool acquired);

 private:
  struct Entry {
    MenuItem::Kind kind = MenuItem::Kind::Item;
    std::string id;
    std::string label;
    bool enabled = true;
    std::vector<std::int32_t> children;
  };
  std::int32_t add(const MenuItem& item);
  std::int32_t number_for(const std::string& command);
  GVariant* layout_of(std::int32_t id, int depth, const std::vector<std::string>& names) const;
  GVariant* properties_of(std::int32_t id, const std::vector<std::string>& names) const;
  void register_with_watcher();

  GDBusConnection* bus_;
  Look look_;
  OnChosen chosen_;
  std::function<void(bool)> host_changed_;
  std::string bus_name_;
  unsigned item_object_ = 0;
  unsigned menu_object_ = 0;
  unsigned name_owner_ = 0;
  unsigned watcher_watch_ = 0;
  bool name_acquired_ = false;
  bool watcher_present_ = false;
  GCancellable* cancellable_ = nullptr;
  std::uint32_t revision_ = 0;
  std::int32_t next_id_ = 1;
  // Entry 0 is the root.
  std::map<std::int32_t, Entry> entries_;
  // The entry number each command has had.
  std::map<std::string, std::int32_t> numbers_;
};

}  // namespace hollowmere_desktop::tray
