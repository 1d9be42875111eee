// The script bridge from a page of the development server: the named
// commands as the front end calls them, their events, the tray following
// the locale and the profiles, and the navigation rules.

#include "shell/support.hpp"

#include "common/auth/token.hpp"
#include "common/config/store.hpp"
#include "common/json.hpp"
#include "common/profiles.hpp"
#include "common/resources/tunnels.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>

namespace hm_desktop_test {
namespace {

using common::Json;

// The page runs every call once the test says go, then reports what each
// answered, then tries to leave the program's origin twice.
constexpr const char* kCommandsScript = R"JS(let events = 0;
const until = async (done) => { while (!done()) await new Promise((r) => setTimeout(r, 10)); };
(async () => {
  if (!bridge) { await fetch('/report', { method: 'POST', body: '{"bridge":false}' }); return; }
  bridge.listen('launch-config-changed', () => { events += 1; });
  await fetch('/go');
  const r = { bridge: true };
  r.auth = await call('get_auth_token');
  r.ftp = await call('open_external_url', { url: 'ftp://x' });
  r.https = await call('open_external_url', { url: 'https://x' });
  r.withToken = await call('open_external_url', { url: 'https://x/hm/?token=secret-one' });
  r.launch = await call('profiles_launch', { id: 'rnd', launch_target: 'claude' });
  r.caseDiffers = await call('Get_Auth_Token');
  r.searchRefused = await call('test_web_search', { request: {} });
  r.profiles = await call('profiles_list');
  r.appInfo = await call('get_app_info');
  r.tunnels = await call('list_tunnels');
  r.agents = await call('list_agents');
  r.rotated = [await call('rotate_local_agent_api_token'), await call('rotate_local_agent_api_token')];
  r.agentToken = await call('get_local_agent_api_token');
  r.authAfter = await call('get_auth_token');
  r.locale = await call('set_ui_locale', { locale: ' ZH_Hans ' });
  r.settings = await call('get_settings');
  r.saveEmpty = await call('save_settings', { patch: [] });
  await until(() => events >= 1);
  r.eventsAfterEmpty = events;
  r.saveBad = await call('save_settings', { patch: [{ op: 'remove', path: '/no_such_key' }] });
  const many = await Promise.all(Array.from({ length: 50 }, (_, i) =>
    call('save_settings', { patch: [{ op: 'add', path: '/n' + i, value: i }] })));
  r.manyOk = many.filter((a) => a.ok).length;
  r.marker = await call('save_settings', { patch: [] });
  await until(() => events >= 52);
  r.events = events;
  r.restartTaken = await call('restart_services');
  await fetch('/free-port');
  r.restartFreed = await call('restart_services');
  r.finishAgain = await call('finish_onboarding');
  await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
  location.href = 'http://127.0.0.1:5181/elsewhere?a=1&token=secret-two';
  await new Promise((r) => setTimeout(r, 200));
  location.href = 'http://127.0.0.1:5181/elsewhere';
})();)JS";

bool has_label(const std::string& label) { return TrayMenu::find(label).has_value(); }

TEST(DesktopCommands, DevelopmentPageCallsCommandsHearsEventsAndCannotLeave) {
  Session session;
  common::config::update_settings_json([](Json& document) { document["onboarded"] = true; });
  common::profiles::schema::ProfileDef profile;
  profile.id = "rnd";
  profile.label = "R&D";
  profile.provider = "custom";
  profile.api_configs["anthropic"].enabled = true;
  profile.api_configs["anthropic"].base_url = "http://127.0.0.1:9/";
  profile.api_configs["anthropic"].model = "m";
  profile.credentials["api_key"] = "k";
  common::profiles::save_profile(profile);

  hm_test::PortHolder holder(kServicePort);
  ASSERT_TRUE(holder.held()) << "port " << kServicePort << " is in use";

  DevPage page(page_with_script(kCommandsScript));
  using Page = hm_test::HttpServer;
  Page& pages = page.server();
  pages.handle("/free-port", [&holder](const Page::Request&, Page::Connection& c) {
    holder.release();
    c.respond(200, "freed", "text/plain");
  });
  std::atomic<int> strays{0};
  pages.handle("/elsewhere", [&strays](const Page::Request&, Page::Connection& c) {
    ++strays;
    c.respond(200, "<p>left</p>", "text/html");
  });

  Program program(program_path("hollowmere-desktop-dev"), session.root() / "dev.log");
  ASSERT_TRUE(program.wait_for("[Hollowmere] Daemon error: Port 12358 is still in use.")) << program.log();
  EXPECT_EQ(program.count("Waiting for onboarding"), 0);

  // The tray in English, with the custom profile under its provider's name and label.
  ASSERT_TRUE(hm_test::eventually([] { return has_label("Show Window"); }, kLimit)) << program.log();
  for (const char* label : {"Quick Launch", "Launch Without Profile", "Open Dashboard", "Open Tunnel", "Quit"})
    EXPECT_TRUE(has_label(label)) << label;
  const auto rnd = TrayMenu::find("Custom - R&D");
  ASSERT_TRUE(rnd) << "the profile's entry";
  EXPECT_TRUE(rnd->enabled);
  EXPECT_EQ(rnd->depth, 2) << "inside its launch target's submenu";
  page.go();

  const auto reported = page.report();
  ASSERT_TRUE(reported) << program.log();
  const Json& r = *reported;
  ASSERT_EQ(r["bridge"], true) << "the bridge reaches the development origin";

  // The port is held elsewhere, so this program's service never bound and
  // wrote no auth file: there is no token to hand out (it would be one the
  // service on the port does not know).
  EXPECT_EQ(r["auth"], (Json{{"ok", true}, {"value", nullptr}}));

  EXPECT_EQ(r["ftp"], (Json{{"ok", false}, {"value", "refused to open non-http URL: ftp://x"}}));
  EXPECT_EQ(r["https"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(hm_test::eventually(
      [&] {
        const auto opened = session.opened();
        return std::find(opened.begin(), opened.end(), "https://x") != opened.end();
      },
      kLimit));
  EXPECT_EQ(r["launch"], (Json{{"ok", false}, {"value", "command profiles_launch missing required key launchTarget"}}));
  EXPECT_EQ(r["caseDiffers"], (Json{{"ok", false}, {"value", "command Get_Auth_Token not found"}}))
      << "names are exact";
  EXPECT_EQ(
      r["searchRefused"],
      (Json{{"ok", false}, {"value", "invalid args `request` for command `test_web_search`: missing field `query`"}}))
      << "the window's call reaches the body";
  // The custom profile the tray shows is the one profile the page lists.
  ASSERT_EQ(r["profiles"]["ok"], true) << r["profiles"];
  ASSERT_EQ(r["profiles"]["value"].size(), 1u) << r["profiles"];
  EXPECT_EQ(r["profiles"]["value"][0]["id"], "rnd");
  EXPECT_EQ(r["profiles"]["value"][0]["label"], "R&D");
  EXPECT_EQ(r["appInfo"]["value"], (Json{{"version", "0.7.25"}, {"os", "linux"}, {"arch", "x86_64"}}));
  EXPECT_EQ(r["tunnels"]["value"].size(), common::resources::kTunnels->size());
  ASSERT_FALSE(r["agents"]["value"].empty());
  EXPECT_EQ(r["agents"]["value"][0].size(), 11u) << r["agents"]["value"][0];
  const std::string first = r["rotated"][0]["value"], second = r["rotated"][1]["value"];
  EXPECT_NE(first, second);
  EXPECT_EQ(common::auth::token::read_token_file()->agent_token, second) << "the auth file holds the later one";
  EXPECT_EQ(r["agentToken"]["value"], (Json{{"port", kServicePort}, {"token", second}}));
  // With an auth file, the window gets the service and bridge tokens, never
  // the agent or MCP ones.
  const auto file = common::auth::token::read_token_file();
  Json window_auth{{"port", file->port}, {"token", file->token}};
  if (file->bridge_token) window_auth["bridge_token"] = *file->bridge_token;
  EXPECT_EQ(r["authAfter"]["value"], window_auth);
  EXPECT_FALSE(r["authAfter"]["value"].contains("agent_token"));

  EXPECT_EQ(r["locale"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(common::config::read_settings_json()["ui_locale"], "zh-CN");
  EXPECT_EQ(r["settings"]["value"]["ui_locale"], "zh-CN") << r["settings"];
  for (const char* label : {"显示窗口", "快速启动", "不使用 Profile 启动", "打开 Dashboard", "打开隧道", "退出"})
    EXPECT_TRUE(has_label(label)) << label;

  EXPECT_TRUE(r["saveEmpty"]["ok"].get<bool>()) << r["saveEmpty"];
  EXPECT_TRUE(r["saveEmpty"]["value"].contains("revision"));
  EXPECT_EQ(r["eventsAfterEmpty"], 1);
  EXPECT_EQ(r["saveBad"]["ok"], false);
  EXPECT_TRUE(r["saveBad"]["value"].get<std::string>().starts_with("settings patch conflict: ")) << r["saveBad"];
  EXPECT_EQ(r["manyOk"], 50);
  EXPECT_EQ(r["events"], 52) << "one for each save that succeeded, none for the failed one";

  EXPECT_EQ(r["restartTaken"]["ok"], false);
  EXPECT_EQ(r["restartTaken"]["value"],
            "Port 12358 is still in use. Another Hollowmere instance or a stale previous service may be holding it.");
  EXPECT_EQ(r["restartFreed"], (Json{{"ok", true}, {"value", nullptr}}));
  // Not in progress, a finished onboarding restarts the service.
  EXPECT_EQ(r["finishAgain"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(program.count("Waiting for onboarding"), 0);
  EXPECT_EQ(program.count("Web server listening on http://127.0.0.1:12358"), 2) << program.log();
  EXPECT_TRUE(hm_test::accepts(kServicePort));

  // Leaving the program's origin: the navigation is refused and the web
  // address goes to the browser instead.
  EXPECT_TRUE(hm_test::eventually(
      [&] {
        const auto opened = session.opened();
        return std::find(opened.begin(), opened.end(), "http://127.0.0.1:5181/elsewhere") != opened.end();
      },
      kLimit))
      << program.log();
  EXPECT_EQ(strays.load(), 0);

  // An address with the token reaches the browser only inside a forwarding
  // page, from the command and from a refused navigation alike.
  EXPECT_EQ(r["withToken"], (Json{{"ok", true}, {"value", nullptr}}));
  std::size_t pages_opened = 0;
  EXPECT_TRUE(hm_test::eventually(
      [&] {
        pages_opened = 0;
        for (const auto& line : session.opened())
          if (line.find("/hollowmere/open/open-") != std::string::npos) ++pages_opened;
        return pages_opened == 2;
      },
      kLimit))
      << pages_opened << " forwarding pages\n"
      << program.log();
  for (const auto& line : session.opened()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_EQ(program.log().find("secret"), std::string::npos) << "no token in the log";
  const std::string last = hm_test::read_file(session.root() / "page.html");
  EXPECT_TRUE(last.find("token=secret-one") != std::string::npos || last.find("token=secret-two") != std::string::npos)
      << last;

  const auto children = program.children();
  EXPECT_FALSE(children.empty());
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.log();
  EXPECT_FALSE(hm_test::accepts(kServicePort));
  for (pid_t child : children)
    EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(child); }, kLimit)) << child;
}

TEST(DesktopCommands, FailedMigrationPrintsItsLineAndEndsWithStatusTwo) {
  Session session;
  // A data directory that cannot be made: its parent is a file.
  hm_test::write_file(session.root() / "file", "");
  hm_test::ScopedEnv data("HOLLOWMERE_DATA_DIR", (session.root() / "file" / "data").c_str());
  Program program(program_path("hollowmere-desktop"), session.root() / "migration.log");
  EXPECT_EQ(program.wait_exit(), 2) << program.log();
  EXPECT_NE(program.log().find("Hollowmere configuration migration failed: "), std::string::npos) << program.log();
  EXPECT_EQ(program.count("[Hollowmere]"), 0) << "nothing of the program started";
  // No instance took the session's name, so no window or tray existed.
  EXPECT_FALSE(TrayMenu::find("Quit").has_value());
}

}  // namespace
}  // namespace hm_desktop_test
