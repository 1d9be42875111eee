#include "hollowmere_desktop/tray_menu.hpp"

#include "common/auth/token.hpp"
#include "common/config/store.hpp"
#include "common/json.hpp"
#include "common/profiles.hpp"
#include "common/resources/agents.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace hollowmere_desktop::tray {
namespace {

using common::Json;

class TrayMenu : public hm_test::TempHomeTest {
 protected:
  static void save(const std::string& id, const std::string& label, const std::string& provider,
                   std::initializer_list<const char*> kinds) {
    common::profiles::schema::ProfileDef profile;
    profile.id = id;
    profile.label = label;
    profile.provider = provider;
    for (const char* kind : kinds) {
      profile.api_configs[kind].enabled = true;
      profile.api_configs[kind].base_url = "http://127.0.0.1:9/";
      profile.api_configs[kind].model = "m";
    }
    profile.credentials["api_key"] = "k";
    common::profiles::save_profile(profile);
  }
};

const MenuItem* find(const std::vector<MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if (item.id == id) return &item;
    if (const auto* inside = find(item.children, id)) return inside;
  }
  return nullptr;
}

std::vector<std::string> item_ids(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.kind == MenuItem::Kind::Separator ? "-" : item.id);
  return out;
}

TEST_F(TrayMenu, LocaleComesFromTheSettingsFileEachTime) {
  struct Case {
    const char* document;
    UiLocale expected;
  };
  const Case cases[] = {
      {R"({"ui_locale":"zh-CN"})", UiLocale::SimplifiedChinese},
      {R"({"ui_locale":"zh_hans"})", UiLocale::SimplifiedChinese},
      {R"({"ui_locale":" ZH "})", UiLocale::SimplifiedChinese},
      {R"({"ui_locale":"fr"})", UiLocale::English},
      {R"({"ui_locale":7})", UiLocale::English},
      {R"({})", UiLocale::English},
      {R"({"ui_locale":)", UiLocale::English},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(data());
    hm_test::write_file(common::config::settings_path(), c.document);
    EXPECT_EQ(menu_locale(), c.expected) << c.document;
  }
}

TEST_F(TrayMenu, OrderTextsAndStatesFollowOnboardingAndTunnel) {
  const auto english = build_menu(UiLocale::English, MenuState{true, false}, {});
  EXPECT_EQ(item_ids(english), (std::vector<std::string>{"show_window", "-", "launch_default", "direct_launch", "-",
                                                         "open_local", "open_tunnel", "-", "quit"}));
  EXPECT_EQ(find(english, "direct_launch")->text, "Launch Without Profile");
  EXPECT_FALSE(find(english, "open_tunnel")->enabled) << "no public address";
  EXPECT_TRUE(find(english, "open_local")->enabled);
  EXPECT_FALSE(find(english, "direct_launch")->children.empty());
  EXPECT_EQ(find(english, "launch_direct:claude")->text, "Claude Code");

  const auto onboarding = build_menu(UiLocale::SimplifiedChinese, MenuState{false, true}, {});
  EXPECT_EQ(find(onboarding, "show_window")->text, "显示窗口");
  EXPECT_EQ(find(onboarding, "quit")->text, "退出");
  for (const char* held : {"launch_default", "direct_launch", "launch_direct:claude", "open_local", "open_tunnel"})
    EXPECT_FALSE(find(onboarding, held)->enabled) << held;
  EXPECT_TRUE(find(onboarding, "show_window")->enabled);
  EXPECT_TRUE(find(onboarding, "quit")->enabled);
  EXPECT_TRUE(find(build_menu(UiLocale::English, MenuState{true, true}, {}), "open_tunnel")->enabled);
}

TEST_F(TrayMenu, ProfilesAreGroupedByTargetAndNamedByProvider) {
  save("a", "Work", "deepseek", {"anthropic"});
  save("b", "Home", "deepseek", {"anthropic"});
  save("c", "Solo", "moonshot", {"anthropic"});
  save("d", "R&D", "custom", {"anthropic"});
  const auto groups = profile_groups();
  ASSERT_FALSE(groups.empty());
  const auto claude = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.id == "claude"; });
  ASSERT_NE(claude, groups.end());
  std::vector<std::string> names;
  for (const auto& entry : claude->entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"DeepSeek - Work", "DeepSeek - Home", "Kimi / Moonshot", "Custom - R&D"}))
      << "a shared provider and \"custom\" add the label";

  // Catalog agents first, in catalog order; the others by id.
  const auto& catalog = *common::resources::kAgents;
  std::size_t last_rank = 0;
  std::string last_other;
  for (const auto& group : groups) {
    const auto at = std::find_if(catalog.begin(), catalog.end(), [&](const auto& a) { return a.id == group.id; });
    const auto rank = static_cast<std::size_t>(at - catalog.begin());
    EXPECT_GE(rank, last_rank) << group.id;
    if (rank == catalog.size()) {
      EXPECT_GT(group.id, last_other);
      last_other = group.id;
    }
    last_rank = rank;
  }

  const auto menu = build_menu(UiLocale::English, MenuState{true, false}, groups);
  const auto* entry = find(menu, "launch_profile:d:claude");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text, "Custom - R&&D") << "data texts double their &";
  EXPECT_EQ(find(menu, "launch_profile_agent_menu:claude")->text, menu_text(claude->label));
}

TEST_F(TrayMenu, BridgedEntriesNameTheRoute) {
  const std::vector<AgentProfileMenuGroup> groups{
      {"codex", "Codex & co", {{"p", "Name", true}, {"q", "Other", false}}}};
  EXPECT_EQ(find(build_menu(UiLocale::English, {}, groups), "launch_profile:p:codex")->text, "Name (bridge)");
  EXPECT_EQ(find(build_menu(UiLocale::SimplifiedChinese, {}, groups), "launch_profile:p:codex")->text, "Name (代理)");
  EXPECT_EQ(find(build_menu(UiLocale::English, {}, groups), "launch_profile:q:codex")->text, "Other");
  EXPECT_EQ(find(build_menu(UiLocale::English, {}, groups), "launch_profile_agent_menu:codex")->text, "Codex && co");
}

TEST(TrayMenuIds, DecodeEachKind) {
  EXPECT_TRUE(std::holds_alternative<action::Quit>(decode_menu_id("quit")));
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(decode_menu_id("direct_launch")));
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(decode_menu_id("launch_profile_agent_menu:claude")));
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(decode_menu_id("QUIT")));
  EXPECT_EQ(std::get<action::LaunchDirect>(decode_menu_id("launch_direct:codex")).agent_id, "codex");
  EXPECT_EQ(std::get<action::LaunchDirect>(decode_menu_id("launch_direct:")).agent_id, "");

  const auto profile = std::get<action::LaunchProfile>(decode_menu_id("launch_profile:p1:a:b"));
  EXPECT_EQ(profile.profile_id, "p1");
  EXPECT_EQ(profile.launch_target, "a:b") << "split at the first colon";
  const auto empty_target = std::get<action::LaunchProfile>(decode_menu_id("launch_profile:p1:"));
  EXPECT_EQ(empty_target.launch_target, "");
  EXPECT_EQ(std::get<action::Invalid>(decode_menu_id("launch_profile:p1")).warning,
            "[tray] failed to launch profile menu item 'launch_profile:p1': invalid profile launch menu id: "
            "launch_profile:p1");

  EXPECT_FALSE(needs_enabled(action::Quit{}));
  EXPECT_FALSE(needs_enabled(action::ShowWindow{}));
  EXPECT_TRUE(needs_enabled(action::OpenLocal{}));
  EXPECT_TRUE(needs_enabled(action::LaunchDirect{"x"}));
}

TEST_F(TrayMenu, AddressesCarryTheTokenOnlyWhenThereIsAnAuthFile) {
  EXPECT_EQ(dashboard_url_with_token("http://127.0.0.1:12358/hm"), "http://127.0.0.1:12358/hm");
  EXPECT_EQ(tunnel_url_with_token("https://t.example/hm"), "https://t.example/hm");
  const std::string token(64, 'a');
  common::auth::token::write_auth_file(
      12358, common::auth::token::AuthToken(token), common::auth::token::AuthToken(std::string(64, 'b')),
      common::auth::token::AuthToken(std::string(64, 'c')), common::auth::token::AuthToken(std::string(64, 'd')));
  EXPECT_EQ(dashboard_url_with_token("http://127.0.0.1:12358/hm"), "http://127.0.0.1:12358/hm/?token=" + token);
  EXPECT_EQ(tunnel_url_with_token(tunnel_dashboard_base("https://t.example//")), "https://t.example/hm?token=" + token);
  EXPECT_EQ(tunnel_url_with_token("https://t.example/hm?a=1"), "https://t.example/hm?a=1&token=" + token);
}

}  // namespace
}  // namespace hollowmere_desktop::tray
