#include "common/workspace/manager/bindings.hpp"

#include "common/config.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace common::workspace::manager {
namespace {

namespace fs = std::filesystem;
using common::routing::RouteKey;

class DefaultBindings : public hm_test::TempHomeTest {
 protected:
  void settings(const std::string& json) {
    fs::create_directories(common::config::settings_path().parent_path());
    hm_test::write_file(common::config::settings_path(), json);
  }
};

TEST_F(DefaultBindings, EachRouteKindTakesItsAgentProfileAndFolder) {
  settings(R"({
    "default_workspace": "/w",
    "remote": {"channels": {
      "telegram": {"agent_id": "gemini", "profile_id": " p1 "},
      "slack": {"profile_id": "OFF"},
      "tui": {"agent_id": "codex"}
    }},
    "launcher": {"default_agent": "claude", "default_profile_id": "Default",
                 "agents": {"codex": {"profile_id": "pc"}, "gemini": {"profile_id": "pg"}}}
  })");
  struct Case {
    RouteKey route;
    DefaultBinding expected;
  };
  const Case cases[] = {
      // The channel's agent and profile; a folder of the channel's own.
      {RouteKey::make("telegram", "42"), {{"gemini", "p1"}, "/w/im/telegram"}},
      // Browser chats: the launcher's default agent and its default profile.
      {RouteKey::make("web", "ws_x"), {{"claude", "direct"}, "/w"}},
      // Only the kind counts, not the instance or chat.
      {RouteKey::with_actor("web", "other", "c", "u", "t"), {{"claude", "direct"}, "/w"}},
      // No channel agent: the default agent, the channel's profile all the same.
      {RouteKey::make("slack", "c"), {{"claude", "direct"}, "/w/im/slack"}},
      {RouteKey::make("tui", "local"), {{"codex", "pc"}, "/w/im/tui"}},
      {RouteKey::make("a/b\\c", "1"), {{"claude", "direct"}, "/w/im/a_b_c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(default_route_binding_and_workspace(c.route), c.expected) << c.route.display_key();
}

TEST_F(DefaultBindings, EnabledAgentsAndAgentWorkspacesWin) {
  settings(R"({
    "default_workspace": "/w",
    "enabled_agents": ["codex", "gemini"],
    "remote": {"channels": {"telegram": {"agent_id": "claude", "profile_id": "p1"}}},
    "launcher": {"agents": {"codex": {"workspace": "/code", "profile_id": "   "}}}
  })");
  // The channel's agent is not enabled: the first enabled one, with the
  // channel's profile and that agent's own workspace.
  EXPECT_EQ(default_route_binding_and_workspace(RouteKey::make("telegram", "1")),
            (DefaultBinding{{"codex", "p1"}, "/code"}));
  // A blank profile is none.
  EXPECT_EQ(default_route_binding_and_workspace(RouteKey::make("web", "c")),
            (DefaultBinding{{"codex", std::nullopt}, "/code"}));
  EXPECT_EQ(default_profile_for_agent("telegram", "gemini"), "p1");
  EXPECT_EQ(default_profile_for_agent("discord", "gemini"), std::nullopt);
}

TEST_F(DefaultBindings, FreshSettingsGiveTheBuiltInDefaults) {
  const auto fresh = default_route_binding_and_workspace(RouteKey::make("matrix", "room"));
  EXPECT_EQ(fresh.host, (HostBinding{"claude", std::nullopt}));
  EXPECT_EQ(fresh.workspace.filename(), "matrix");
  EXPECT_EQ(fresh.workspace.parent_path().filename(), "im");
  // Read afresh: a change applies to the next call.
  settings(R"({"default_agent": "gemini", "default_workspace": "/next"})");
  EXPECT_EQ(default_route_binding_and_workspace(RouteKey::make("matrix", "room")),
            (DefaultBinding{{"gemini", std::nullopt}, "/next/im/matrix"}));
}

TEST_F(DefaultBindings, ProfileTexts) {
  const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},    {" \t ", std::nullopt},
      {"none", "direct"},           {"DeFault", "direct"}, {"  my profile  ", "my profile"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(normalize_optional_launch_profile_id(text), expected) << text.value_or("(none)");

  settings(R"({"launcher": {"agents": {"codex": {"profile_id": " p2 "}}}})");
  EXPECT_EQ(launch_setting_profile_for_agent("codex"), "p2");
  EXPECT_EQ(launch_setting_profile_for_agent("gemini"), std::nullopt);
}

TEST(RouteNames, BrowserChatRoutesAndPreviewSlugs) {
  const auto id = WorkspaceThreadId::from("wt_0123");
  EXPECT_EQ(web_route_for_thread(id), RouteKey::make("web", "ws_wt_0123"));
  EXPECT_EQ(web_route_for_thread(id).channel_instance_id, "web");
  EXPECT_EQ(web_chat_id_for_thread(id), "ws_wt_0123");

  const std::pair<RouteKey, std::optional<std::string_view>> cases[] = {
      {RouteKey::make("web", "ws_preview_"), std::nullopt},
      {RouteKey::make("web", "ws_preview_a"), "a"},
      {RouteKey::make("web", "ws_preview_my-site"), "my-site"},
      {RouteKey::make("web", "ws_wt_1"), std::nullopt},
      {RouteKey::with_actor("web", "web2", "ws_preview_a", "u", std::nullopt), std::nullopt},
      {RouteKey::make("telegram", "ws_preview_a"), std::nullopt},
  };
  for (const auto& [route, slug] : cases) EXPECT_EQ(preview_slug_from_web_route(route), slug) << route.chat_id;
  for (std::string slug : {"x", "ws_preview_", "a/b c"})
    EXPECT_EQ(preview_slug_from_web_route(preview_web_route_for_slug(slug)), slug);
  EXPECT_EQ(channel_workspace_segment("Ünï/x\\y z"), "Ünï_x_y z");
  EXPECT_TRUE(route_can_rehydrate_runtime(RouteKey::make("telegram", "1")));
}

TEST_F(DefaultBindings, ExplicitNewHostIsKeptOnlyWhereUsersPickIt) {
  settings(R"({"remote": {"channels": {"telegram": {"agent_id": "gemini"}}}})");
  const HostBinding asked{"codex", "p9"};
  EXPECT_EQ(host_binding_for_explicit_new(RouteKey::make("web", "c"), asked), asked);
  EXPECT_EQ(host_binding_for_explicit_new(RouteKey::make("tui", "c"), asked), asked);
  EXPECT_EQ(host_binding_for_explicit_new(RouteKey::make("telegram", "c"), asked),
            (HostBinding{"gemini", std::nullopt}));
}

}  // namespace

}  // namespace common::workspace::manager
