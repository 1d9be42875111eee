#include "hollowmere_desktop/tray_item.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"
#include "hollowmere_desktop/main_thread.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace hollowmere_desktop::tray {
namespace {

auto tray_item_logger() { return common::logging::get("hollowmere_desktop"); }

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = [] {
    GError* error = nullptr;
    GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!parsed) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw common::Error("read the tray's D-Bus interfaces: " + message);
    }
    return parsed;
  }();
  return info;
}

// Several items of one process each own a name of their own.
std::string next_bus_name() {
  static std::atomic<int> count{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

GVariant* pixmaps(const Pixmap& pixmap) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (pixmap.width > 0) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&list);
}

std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

std::vector<std::int32_t> ints_of(GVariant* array) {
  std::vector<std::int32_t> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  gint32 value = 0;
  while (g_variant_iter_next(&iter, "i", &value)) out.push_back(value);
  return out;
}

void return_unknown(GDBusMethodInvocation* invocation, std::int32_t id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu entry %d",
                                        static_cast<int>(id));
}

void item_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<StatusItem*>(self)->on_item_call(method, invocation);
}

GVariant* item_get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer self) {
  return static_cast<StatusItem*>(self)->item_property(name);
}

void menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<StatusItem*>(self)->on_menu_call(method, parameters, invocation);
}

GVariant* menu_get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer self) {
  return static_cast<StatusItem*>(self)->menu_property(name);
}

const GDBusInterfaceVTable kItemVTable = {item_call, item_get, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_call, menu_get, nullptr, {}};

}  // namespace

Pixmap pixmap_of_png(std::string_view png) {
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GError* error = nullptr;
  GdkPixbuf* decoded = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
  g_object_unref(stream);
  if (!decoded) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw common::Error("decode tray icon: " + message);
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(decoded);
  Pixmap out;
  out.width = gdk_pixbuf_get_width(rgba);
  out.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  out.argb.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < out.width; ++x) {
      const guchar* p = row + x * 4;
      out.argb.push_back(static_cast<char>(p[3]));
      out.argb.push_back(static_cast<char>(p[0]));
      out.argb.push_back(static_cast<char>(p[1]));
      out.argb.push_back(static_cast<char>(p[2]));
    }
  }
  g_object_unref(rgba);
  return out;
}

std::string dbusmenu_label(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') out.push_back('_');
    out.push_back(text[i]);
    if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') ++i;
  }
  return out;
}

StatusItem::StatusItem(GDBusConnection* bus, Look look, OnChosen chosen)
    : bus_(bus), look_(std::move(look)), chosen_(std::move(chosen)), bus_name_(next_bus_name()) {
  main_thread::assert_main("StatusItem");
  g_object_ref(bus_);
  entries_[0] = Entry{MenuItem::Kind::Submenu, {}, {}, true, {}};
  GDBusNodeInfo* info = introspection();
  GError* error = nullptr;
  item_object_ = g_dbus_connection_register_object(
      bus_, kItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface), &kItemVTable, this, nullptr, &error);
  if (item_object_ != 0)
    menu_object_ = g_dbus_connection_register_object(
        bus_, kMenuPath, g_dbus_node_info_lookup_interface(info, kMenuInterface), &kMenuVTable, this, nullptr, &error);
  if (menu_object_ == 0) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    if (item_object_ != 0) g_dbus_connection_unregister_object(bus_, item_object_);
    g_object_unref(bus_);
    throw common::Error("export the tray icon on the session bus: " + message);
  }
  cancellable_ = g_cancellable_new();
  name_owner_ = g_bus_own_name_on_connection(
      bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer self) { static_cast<StatusItem*>(self)->on_name(true); },
      +[](GDBusConnection*, const char*, gpointer self) { static_cast<StatusItem*>(self)->on_name(false); }, this,
      nullptr);
  watcher_watch_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer self) {
        static_cast<StatusItem*>(self)->on_watcher(true);
      },
      +[](GDBusConnection*, const char*, gpointer self) { static_cast<StatusItem*>(self)->on_watcher(false); }, this,
      nullptr);
}

StatusItem::~StatusItem() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  g_bus_unwatch_name(watcher_watch_);
  g_bus_unown_name(name_owner_);
  g_dbus_connection_unregister_object(bus_, menu_object_);
  g_dbus_connection_unregister_object(bus_, item_object_);
  g_object_unref(bus_);
}

void StatusItem::on_name(bool acquired) {
  name_acquired_ = acquired;
  if (!acquired) tray_item_logger()->warn("[tray] the session bus refused the tray's name {}", bus_name_);
  register_with_watcher();
}

void StatusItem::on_watcher(bool present) {
  watcher_present_ = present;
  register_with_watcher();
  if (host_changed_) host_changed_(present);
}

void StatusItem::register_with_watcher() {
  if (!name_acquired_ || !watcher_present_) return;
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
          tray_item_logger()->warn("[tray] the panel did not take the tray icon: {}", error->message);
        g_clear_error(&error);
      },
      nullptr);
}

void StatusItem::on_item_call(const std::string&, GDBusMethodInvocation* invocation) {
  // Clicks on the icon itself do nothing: the menu carries every action,
  // and ItemIsMenu tells the panel to open it instead.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusItem::item_property(const std::string& name) {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(look_.id.c_str());
  if (name == "Title") return g_variant_new_string(look_.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string(look_.icon_name.c_str());
  if (name == "IconThemePath") return g_variant_new_string(look_.icon_theme_path.c_str());
  if (name == "IconPixmap") return pixmaps(look_.pixmap);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(Pixmap{});
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps(Pixmap{}), look_.title.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

GVariant* StatusItem::menu_property(const std::string& name) {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// A command keeps its entry number across rebuilds: a panel that read the
// menu just before a rebuild still reaches the command it showed. Entries
// without a command, and a second entry of one command, get numbers of their
// own.
std::int32_t StatusItem::number_for(const std::string& command) {
  if (command.empty()) return next_id_++;
  const auto [known, fresh] = numbers_.try_emplace(command, 0);
  if (fresh) return known->second = next_id_++;
  return entries_.contains(known->second) ? next_id_++ : known->second;
}

std::int32_t StatusItem::add(const MenuItem& item) {
  const std::int32_t id = number_for(item.id);
  entries_[id] = Entry{};
  Entry entry{item.kind, item.id, dbusmenu_label(item.text), item.enabled, {}};
  for (const auto& child : item.children) entry.children.push_back(add(child));
  entries_[id] = std::move(entry);
  return id;
}

void StatusItem::set_menu(const std::vector<MenuItem>& menu) {
  main_thread::assert_main("StatusItem::set_menu");
  entries_.clear();
  Entry root{MenuItem::Kind::Submenu, {}, {}, true, {}};
  for (const auto& item : menu) root.children.push_back(add(item));
  entries_[0] = std::move(root);
  ++revision_;
  g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", revision_, 0), nullptr);
}

GVariant* StatusItem::properties_of(std::int32_t id, const std::vector<std::string>& names) const {
  const Entry& entry = entries_.at(id);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const auto wanted = [&](const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
  };
  if (entry.kind == MenuItem::Kind::Separator) {
    if (wanted("type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
  } else if (id != 0) {
    if (wanted("label")) g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(entry.label.c_str()));
    if (wanted("enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
  }
  if (entry.kind == MenuItem::Kind::Submenu && wanted("children-display"))
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&props);
}

GVariant* StatusItem::layout_of(std::int32_t id, int depth, const std::vector<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (std::int32_t child : entries_.at(id).children)
      g_variant_builder_add(&children, "v", layout_of(child, depth < 0 ? depth : depth - 1, names));
  return g_variant_new("(i@a{sv}@av)", id, properties_of(id, names), g_variant_builder_end(&children));
}

void StatusItem::on_menu_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  if (method == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const auto wanted = strings_of(names);
    g_variant_unref(names);
    if (!entries_.contains(parent)) return return_unknown(invocation, parent);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", revision_, layout_of(parent, depth, wanted)));
  } else if (method == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const auto asked = ints_of(ids);
    const auto wanted = strings_of(names);
    g_variant_unref(ids);
    g_variant_unref(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (std::int32_t id : asked)
      if (entries_.contains(id)) g_variant_builder_add(&out, "(i@a{sv})", id, properties_of(id, wanted));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (method == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    if (!entries_.contains(id)) return return_unknown(invocation, id);
    GVariant* props = properties_of(id, {name});
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    if (!value)
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "menu entry %d has no property %s", static_cast<int>(id), name);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (method == "Event" || method == "EventGroup") {
    // Chosen entries are acted on after the answer: an action may replace
    // the menu (and with it these entries) or end the program.
    std::vector<std::string> chosen;
    std::vector<std::int32_t> unknown;
    const auto take = [&](std::int32_t id, const char* event) {
      const auto found = entries_.find(id);
      if (found == entries_.end()) return unknown.push_back(id);
      // An entry shown disabled is passed on too: the state of now decides,
      // not a menu a rebuild is about to replace.
      if (std::string_view(event) == "clicked" && found->second.kind == MenuItem::Kind::Item)
        chosen.push_back(found->second.id);
    };
    if (method == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      take(id, event);
      if (!unknown.empty()) return return_unknown(invocation, id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      gint32 id = 0;
      const char* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) take(id, event);
      g_variant_iter_free(events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (std::int32_t bad : unknown) g_variant_builder_add(&errors, "i", bad);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    }
    // The action may replace this item too.
    const OnChosen act = chosen_;
    for (const auto& id : chosen) act(id);
  } else if (method == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!entries_.contains(id)) return return_unknown(invocation, id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (method == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    GVariantBuilder updates;
    GVariantBuilder errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (std::int32_t id : ints_of(ids))
      if (!entries_.contains(id)) g_variant_builder_add(&errors, "i", id);
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method.c_str());
  }
}

}  // namespace hollowmere_desktop::tray
