#include "hollowmere_desktop/tray_menu.hpp"

#include "common/auth/token.hpp"
#include "common/config/store.hpp"
#include "common/json.hpp"
#include "common/profiles.hpp"
#include "common/profiles/catalog.hpp"
#include "common/profiles/connections.hpp"
#include "common/resources/agents.hpp"

#include <algorithm>
#include <map>

namespace hollowmere_desktop::tray {
namespace {

namespace agents = common::resources;
namespace connections = common::profiles::connections;

struct Texts {
  std::string_view show_window, quick_launch, without_profile, open_dashboard, open_tunnel, quit, bridge;
};

constexpr Texts kEnglish{"Show Window", "Quick Launch", "Launch Without Profile", "Open Dashboard", "Open Tunnel",
                         "Quit",        "bridge"};
constexpr Texts kChinese{"显示窗口", "快速启动", "不使用 Profile 启动", "打开 Dashboard", "打开隧道", "退出", "代理"};

MenuItem item(std::string id, std::string_view text, bool enabled) {
  return MenuItem{MenuItem::Kind::Item, std::move(id), std::string(text), enabled, {}};
}

MenuItem separator() { return MenuItem{MenuItem::Kind::Separator, {}, {}, true, {}}; }

bool starts_with_and_longer(std::string_view id, std::string_view prefix) {
  return id.size() >= prefix.size() && id.substr(0, prefix.size()) == prefix;
}

}  // namespace

UiLocale menu_locale() {
  try {
    const common::Json settings = common::config::read_settings_json();
    if (settings.is_object()) {
      const auto found = settings.find("ui_locale");
      if (found != settings.end() && found->is_string() &&
          parse_ui_locale(found->get_ref<const std::string&>()) == UiLocale::SimplifiedChinese)
        return UiLocale::SimplifiedChinese;
    }
  } catch (const std::exception&) {
    // An unreadable or broken document means English.
  }
  return UiLocale::English;
}

std::string menu_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '&') out.push_back('&');
  }
  return out;
}

std::vector<AgentProfileMenuGroup> profile_groups() {
  const auto profiles = common::profiles::ordered_profiles();
  std::map<std::string, int> per_provider;
  for (const auto& profile : profiles) ++per_provider[profile.provider];

  const auto merged = connections::merged_profile_connections();
  std::vector<AgentProfileMenuGroup> groups;
  for (const auto& profile : profiles) {
    const auto* provider = common::profiles::catalog::get(profile.provider);
    std::string name = provider ? provider->label : profile.provider;
    if (per_provider[profile.provider] >= 2 || profile.provider == "custom") name += " - " + profile.label;
    for (const auto& target : connections::launch_targets_for_profile_with_connections(profile, merged)) {
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.id == target.id; });
      if (group == groups.end()) {
        groups.push_back(AgentProfileMenuGroup{target.id, target.label, {}});
        group = std::prev(groups.end());
      }
      group->entries.push_back(AgentProfileMenuEntry{profile.id, name, target.bridge_target_api_type.has_value()});
    }
  }

  // Catalog agents first (whatever their platforms), in catalog order; then
  // the rest by id.
  const auto& catalog = *agents::kAgents;
  auto rank = [&](const AgentProfileMenuGroup& group) {
    const auto at = std::find_if(catalog.begin(), catalog.end(), [&](const auto& a) { return a.id == group.id; });
    return static_cast<std::size_t>(at - catalog.begin());
  };
  std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
    const auto ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return ra == catalog.size() && a.id < b.id;
  });
  return groups;
}

std::vector<MenuItem> build_menu(UiLocale locale, MenuState state, const std::vector<AgentProfileMenuGroup>& groups) {
  const Texts& t = locale == UiLocale::SimplifiedChinese ? kChinese : kEnglish;
  const bool on = state.enabled;
  std::vector<MenuItem> menu;
  menu.push_back(item("show_window", t.show_window, true));
  menu.push_back(separator());
  menu.push_back(item("launch_default", t.quick_launch, on));

  MenuItem direct{MenuItem::Kind::Submenu, "direct_launch", std::string(t.without_profile), on, {}};
  for (const auto& agent : *agents::kAgents)
    if (agent.supports_current_platform())
      direct.children.push_back(item("launch_direct:" + agent.id, menu_text(agent.display_name), on));
  menu.push_back(std::move(direct));

  for (const auto& group : groups) {
    MenuItem sub{MenuItem::Kind::Submenu, "launch_profile_agent_menu:" + group.id, menu_text(group.label), on, {}};
    for (const auto& entry : group.entries) {
      std::string text = entry.bridged ? entry.name + " (" + std::string(t.bridge) + ")" : entry.name;
      sub.children.push_back(item("launch_profile:" + entry.profile_id + ":" + group.id, menu_text(text), on));
    }
    menu.push_back(std::move(sub));
  }

  menu.push_back(separator());
  menu.push_back(item("open_local", t.open_dashboard, on));
  menu.push_back(item("open_tunnel", t.open_tunnel, on && state.has_url));
  menu.push_back(separator());
  menu.push_back(item("quit", t.quit, true));
  return menu;
}

std::vector<MenuItem> build_menu(MenuState state) { return build_menu(menu_locale(), state, profile_groups()); }

MenuAction decode_menu_id(std::string_view id) {
  if (id == "quit") return action::Quit{};
  if (id == "show_window") return action::ShowWindow{};
  if (id == "open_local") return action::OpenLocal{};
  if (id == "open_tunnel") return action::OpenTunnel{};
  if (id == "launch_default") return action::LaunchDefault{};
  constexpr std::string_view kDirect = "launch_direct:";
  constexpr std::string_view kProfile = "launch_profile:";
  if (starts_with_and_longer(id, kDirect)) return action::LaunchDirect{std::string(id.substr(kDirect.size()))};
  if (starts_with_and_longer(id, kProfile)) {
    const std::string_view rest = id.substr(kProfile.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos)
      return action::Invalid{"[tray] failed to launch profile menu item '" + std::string(id) +
                             "': invalid profile launch menu id: " + std::string(id)};
    return action::LaunchProfile{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
  }
  return action::Nothing{};
}

bool needs_enabled(const MenuAction& action) {
  return !std::holds_alternative<action::Quit>(action) && !std::holds_alternative<action::ShowWindow>(action) &&
         !std::holds_alternative<action::Nothing>(action);
}

std::string dashboard_url_with_token(std::string_view base) {
  const auto auth = common::auth::token::read_token_file();
  if (!auth) return std::string(base);
  return std::string(base) + "/?token=" + auth->token;
}

std::string tunnel_url_with_token(std::string_view url) {
  const auto auth = common::auth::token::read_token_file();
  if (!auth) return std::string(url);
  const bool has_query = url.find('?') != std::string_view::npos;
  return std::string(url) + (has_query ? "&" : "?") + "token=" + auth->token;
}

std::string tunnel_dashboard_base(std::string_view public_url) {
  while (public_url.ends_with('/')) public_url.remove_suffix(1);
  return std::string(public_url) + "/hm";
}

}  // namespace hollowmere_desktop::tray
