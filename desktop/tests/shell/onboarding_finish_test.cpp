// The first-run wizard's end in the real program, from a page of the
// development server: two plug-in sign-ins left open, the plug-in catalog's
// summary, then finish_onboarding, which ends both helpers before it writes
// `onboarded` and lets the service start.

#include "shell/support.hpp"

#include "../unit/probe_client.hpp"

#include "common/config/store.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/resources/plugins.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>

namespace hm_desktop_test {
namespace {

using common::Json;
namespace fs = std::filesystem;

// The listener is registered before anything is called, so the event cannot slip by before the
// loop looks at the counter. If it never comes, the loop goes on, no report is sent and the test
// fails at its own time limit.
constexpr const char* kScript = R"JS(let completed = 0;
(async () => {
  bridge.listen('onboarding-complete', () => { completed += 1; });
  const r = {};
  r.registry = await call('list_plugin_registry');
  r.first = await call('plugin_auth_start', { request: { pluginId: 'testchat', params: { botName: 'a' } } });
  r.second = await call('plugin_auth_start', { request: { pluginId: 'testchat2', params: { botName: 'b' } } });
  await fetch('/started', { method: 'POST', body: '{}' });
  r.finish = await call('finish_onboarding');
  while (completed < 1) await new Promise((res) => setTimeout(res, 10));
  r.waitAfter = await call('plugin_auth_wait', { request: { pluginId: 'testchat', params: null } });
  await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
})();)JS";

Json read_json(const fs::path& path) { return common::json_text::parse_json(hm_test::read_file(path)); }

// Each helper leaves two files in its state folder: start.json with its process ids, and
// shutdown.json with the settings as it saw them when told to end. The order of shutdown and
// settings write is judged from the second file, not from timing.
TEST(DesktopOnboarding, FinishEndsOpenSignInsBeforeItMarksOnboardingDone) {
  Session session;
  for (const char* id : {"testchat", "testchat2"})
    hm_desktop_probe_test::make_built_plugin(session.data() / "plugins" / id, id);
  auto state = [&](const std::string& id) { return session.data() / "state" / "channels" / ("instance-" + id); };

  // These are declared before the server because its handlers hold references to them and locals
  // are destroyed in reverse order. A promise takes one value only, so the page may post to each
  // address just once.
  std::promise<void> started;
  std::promise<std::string> report;
  auto reported = report.get_future();
  auto is_started = started.get_future();
  using Page = hm_test::HttpServer;
  Page pages("127.0.0.1", kDevPort);
  // The same page stands at both addresses, so the script runs whichever of the two the program's
  // window opens.
  for (const char* path : {"/", "/onboarding"})
    pages.handle(path, [page = page_with_script(kScript)](const Page::Request&, Page::Connection& c) {
      c.respond(200, page, "text/html");
    });
  // The page waits on this answer before it finishes, so the helpers are
  // still there while the test looks at them.
  std::promise<void> looked;
  // The handler keeps its own copy of this future. If an assertion ends the test early, destroying
  // `looked` also makes the future ready, so a waiting handler is let go before the server is
  // destroyed.
  auto has_looked = looked.get_future().share();
  pages.handle("/started", [&started, has_looked](const Page::Request&, Page::Connection& c) {
    // The test is woken first and the answer held back after that; the other way round both sides
    // would wait until the limit.
    started.set_value();
    has_looked.wait_for(kLimit);
    c.respond(200, "ok", "text/plain");
  });
  pages.handle("/report", [&report](const Page::Request& request, Page::Connection& c) {
    report.set_value(request.body);
    c.respond(200, "ok", "text/plain");
  });

  Program program(program_path("hollowmere-desktop-dev"), session.root() / "dev.log");
  ASSERT_EQ(is_started.wait_for(kLimit), std::future_status::ready) << program.log();
  std::vector<Json> helpers;
  // No polling is needed, as the page posts to this handler only after both sign-in calls have
  // returned.
  for (const char* id : {"testchat", "testchat2"}) helpers.push_back(read_json(state(id) / "start.json"));
  // Seeing the launchers alive now is what gives the later check that they are gone its meaning.
  for (const auto& helper : helpers) EXPECT_TRUE(hm_desktop_probe_test::process_alive(helper["launcher"].get<pid_t>()));
  EXPECT_EQ(program.count("Web server listening"), 0) << "onboarding holds the service back";
  looked.set_value();

  ASSERT_EQ(reported.wait_for(kLimit), std::future_status::ready) << program.log();
  const Json r = Json::parse(reported.get());
  EXPECT_TRUE(r["first"]["ok"]) << r["first"];
  EXPECT_TRUE(r["second"]["ok"]) << r["second"];
  EXPECT_EQ(r["finish"], (Json{{"ok", true}, {"value", nullptr}}));
  // The wait is answered with an error at once because finishing removed the session; the sign-in
  // is not left pending.
  EXPECT_EQ(r["waitAfter"], (Json{{"ok", false}, {"value", "auth session for 'testchat' not started"}}));

  for (const char* id : {"testchat", "testchat2"}) {
    SCOPED_TRACE(id);
    // The report is sent after finish_onboarding has answered, so the file must already be there
    // and is not waited for.
    ASSERT_TRUE(fs::exists(state(id) / "shutdown.json"));
    const Json seen = read_json(state(id) / "shutdown.json");
    // Each helper was told to shut down while settings.json had no "onboarded" yet.
    EXPECT_TRUE(seen["settings"].is_null() ||
                !common::json_text::parse_json(seen["settings"].get<std::string>()).contains("onboarded"))
        << seen;
  }
  // Both processes have to go, since a launcher could end and leave its helper running. Their exit
  // may come a little after the answer, so this one polls.
  for (const auto& helper : helpers)
    EXPECT_TRUE(hm_desktop_probe_test::eventually([&] {
      return !hm_desktop_probe_test::process_alive(helper["launcher"].get<pid_t>()) &&
             !hm_desktop_probe_test::process_alive(helper["pid"].get<pid_t>());
    }));
  EXPECT_EQ(common::config::read_settings_json()["onboarded"], true);
  EXPECT_TRUE(program.wait_for("Web server listening on http://127.0.0.1:12358")) << program.log();

  std::vector<std::string> channel_ids;
  for (const auto& plugin : *common::resources::kPlugins)
    if (plugin.kind == "channel") channel_ids.push_back(plugin.id);
  std::vector<std::string> listed;
  for (const auto& row : r["registry"]["value"]) {
    EXPECT_EQ(row["kind"], "channel");
    EXPECT_EQ(row.size(), 7u) << row;
    // Only the plug-ins that exist can be installed.
    const bool shipped = row["id"] == "telegram" || row["id"] == "discord" || row["id"] == "slack";
    EXPECT_EQ(row["available"], shipped) << row;
    listed.push_back(row["id"].get<std::string>());
  }
  // This compares the order too: the registry has to list the channels as the catalog does.
  EXPECT_EQ(listed, channel_ids);
  // If every entry were a channel, the comparison above would pass even with no filtering by kind.
  EXPECT_LT(channel_ids.size(), common::resources::kPlugins->size()) << "the catalog holds a search plug-in too";

  // A process that the signal simply killed would have no exit status of 0, so this shows that the
  // program handles SIGTERM and ends by itself.
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.log();
}

}  // namespace
}  // namespace hm_desktop_test
