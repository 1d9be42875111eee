#pragma once

// The tray's menu as data: what it shows for the current settings, profiles,
// onboarding and tunnel state, and what a chosen item's identifier asks for.
// The tray (tray.hpp) puts this model on the indicator and carries the
// actions out; nothing here touches GTK.

#include "hollowmere_desktop/locale.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hollowmere_desktop::tray {

struct MenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;  // with every "&" of data doubled (menu_text)
  bool enabled = true;
  std::vector<MenuItem> children;
};

struct MenuState {
  bool enabled = true;   // false while onboarding is in progress
  bool has_url = false;  // a tunnel has a public address
};

struct AgentProfileMenuEntry {
  std::string profile_id;
  std::string name;
  bool bridged = false;
  bool operator==(const AgentProfileMenuEntry&) const = default;
};

struct AgentProfileMenuGroup {
  std::string id;  // the launch target
  std::string label;
  std::vector<AgentProfileMenuEntry> entries;
  bool operator==(const AgentProfileMenuGroup&) const = default;
};

// "ui_locale" of settings.json read from disk now; English unless it parses
// to Simplified Chinese.
UiLocale menu_locale();
// Every "&" doubled.
std::string menu_text(std::string_view text);
// The stored profiles grouped by launch target: catalog agents first in
// catalog order, then the other targets by id.
std::vector<AgentProfileMenuGroup> profile_groups();

std::vector<MenuItem> build_menu(UiLocale locale, MenuState state, const std::vector<AgentProfileMenuGroup>& groups);
// With the locale, the profile groups and the catalog read now.
std::vector<MenuItem> build_menu(MenuState state);

namespace action {
struct Quit {};
struct ShowWindow {};
struct OpenLocal {};
struct OpenTunnel {};
struct LaunchDefault {};
struct LaunchDirect {
  std::string agent_id;
};
struct LaunchProfile {
  std::string profile_id;
  std::string launch_target;
};
// A launch identifier that does not decode; the warning to log.
struct Invalid {
  std::string warning;
};
struct Nothing {};
}  // namespace action

using MenuAction =
    std::variant<action::Quit, action::ShowWindow, action::OpenLocal, action::OpenTunnel, action::LaunchDefault,
                 action::LaunchDirect, action::LaunchProfile, action::Invalid, action::Nothing>;

MenuAction decode_menu_id(std::string_view id);
// Whether the action is one that onboarding holds back (launches and opens).
bool needs_enabled(const MenuAction& action);

// `base` with "/?token=" and the service token of auth.json; `base` alone
// without a readable auth file.
std::string dashboard_url_with_token(std::string_view base);
// `url` with "?token=" (or "&token=" when it has a query) and the token.
std::string tunnel_url_with_token(std::string_view url);
// A tunnel's public address with its trailing slashes dropped and "/hm" added.
std::string tunnel_dashboard_base(std::string_view public_url);

}  // namespace hollowmere_desktop::tray
