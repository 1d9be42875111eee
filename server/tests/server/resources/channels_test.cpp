// The channel routes and the service's channel start and stop against the
// real service, with the test chat plug-in of tests/peers installed as
// plugins/testchat in the temporary data directory.

#include "../streams/ws_peer.hpp"
#include "common/channels/manager.hpp"
#include "common/json.hpp"
#include "common/routing.hpp"
#include "support/chat_plugin.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

// Runs the service with a real plug-in process and watches that process from outside: through the
// rows of the channel list, through the event log the plug-in leaves in its state directory, and
// through /proc. The fixture installs the plug-in and writes the settings, but each test calls
// start() itself and so can replace the settings first. Processes are told apart by generation,
// the position of their initialize answer in the event log, which keeps growing across restarts.
// Starts and exits are awaited by polling, because a route may answer before the process has
// caught up.
class ChannelRoutes : public hm_test::ServiceTest {
 protected:
  // Without node the test is skipped, but with node present and the peers' packages absent it
  // fails, so an incomplete setup does not pass unnoticed.
  void SetUp() override {
    if (!hm_test::find_on_path("node")) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(fs::is_directory(hm_test::source_path("tests/peers/node_modules/@agentclientprotocol/sdk")))
        << "run scripts/setup.sh to install the test peers";
    install();
    write_settings(Json{{"channels", Json{{"testchat", Json::object()}}}});
  }

  fs::path plugin_dir() const { return data() / "plugins" / "testchat"; }
  // Lies outside plugin_dir(), so uninstall() leaves the event log in place and generation numbers
  // carry on after a reinstall.
  fs::path state_dir() const { return data() / "state/channels/instance-testchat"; }

  void install() { hm_test::install_test_chat_plugin(plugin_dir()); }
  void uninstall() { fs::remove_all(plugin_dir()); }

  void write_settings(const Json& settings) { hm_test::write_file(data() / "settings.json", settings.dump()); }

  // Builds a new client for each call, so the two threads of the concurrent sync test do not share
  // one.
  hm_test::HttpReply call(std::string_view method, std::string_view target) {
    return hm_test::HttpClient(port_).request(method, target, {{"authorization", bearer()}}, "");
  }
  Json channels() { return Json::parse(call("GET", "/hm/api/channels").body); }
  // Gives nullopt unless there is exactly one row. A comparison with a status text is then false,
  // so a polling caller keeps waiting instead of failing on an empty list.
  std::optional<std::string> status() {
    Json rows = channels();
    if (rows.size() != 1) return std::nullopt;
    return rows[0]["status"].get<std::string>();
  }

  // A log that does not exist yet reads as no events, which lets callers poll before the plug-in
  // has written anything.
  std::vector<Json> events() const {
    std::vector<Json> out;
    std::ifstream in(state_dir() / "events.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  // The initialize answers the plug-in got, one per generation, in order.
  std::vector<Json> initialized() const {
    std::vector<Json> out;
    for (auto& e : events())
      if (e.value("event", "") == "initialized") out.push_back(e);
    return out;
  }
  // The process id of the generation after `generations` earlier ones, once
  // it has its initialize answer.
  pid_t generation(size_t generations) {
    // The log must hold more entries than `generations`: generation(0) waits for one entry,
    // generation(2) for three. On a timeout the failure is recorded and 0 is returned, a value
    // alive() reports as not alive.
    EXPECT_TRUE(hm_test::eventually([&] { return initialized().size() > generations; }, 20s))
        << "generation " << generations << " never started";
    auto all = initialized();
    return all.size() > generations ? all[generations]["pid"].get<pid_t>() : 0;
  }
  // A process that has exited keeps its /proc entry until its parent reaps it, so a zombie has to
  // be counted as dead here.
  static bool alive(pid_t pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid)) && !zombie(pid); }
  static bool zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a ')', so the state
    // letter is found from the last one. In "42 (a) b) Z 1" that is index 8, and the state is at
    // index 10. An unreadable file gives no match and so false.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }
  bool gone(pid_t pid) {
    return hm_test::eventually([&] { return !alive(pid); }, 10s);
  }
};

TEST_F(ChannelRoutes, ListShowsTheRunningPluginAndNoBuiltInChannel) {
  // Both captures must exist before start(), since the lines checked below are logged while the
  // service comes up.
  hm_test::LogCapture log("common::channels::manager");
  hm_test::LogCapture daemon_log("server::daemon");
  write_settings(Json{{"channels", Json{{"testchat", Json::object()}, {"ghost", Json::object()}}}});
  start();
  EXPECT_TRUE(daemon_log.contains("no plugin found, skipping channel=ghost")) << daemon_log.text();
  generation(0);
  ASSERT_TRUE(hm_test::eventually([&] { return status() == "running"; }));
  const Json expected = Json::array({Json{{"instance_id", "testchat"},
                                          {"kind", "testchat"},
                                          {"version", "1.2.3"},
                                          {"plugin_dir", plugin_dir().string()},
                                          {"status", "running"},
                                          {"reason", nullptr}}});
  // The single row also shows that the configured but uninstalled "ghost" gets none. The built-in
  // channels are seen only in the log.
  EXPECT_EQ(channels().dump(), expected.dump());
  for (const std::string name : {"web", "tui"})
    EXPECT_TRUE(log.contains("kind=channel_plugin label=\"" + name + "\" event=registered_internal")) << log.text();
}

// The dashboard's socket shows the same rows as the list route and follows
// the plug-in through a stop.
TEST_F(ChannelRoutes, ChannelsSocketFollowsThePluginsStatus) {
  if (!hm_test::WsPeer::available()) GTEST_SKIP() << "node is not installed";
  start();
  generation(0);
  ASSERT_TRUE(hm_test::eventually([&] { return status() == "running"; }));
  hm_test::WsPeer peer(port_, "/hm/ws/channels?token=" + daemon_->token().value());
  ASSERT_EQ(peer.next()["event"], "open");
  // The status was awaited first, so the row is settled and the socket's first message can be
  // compared with a separate GET.
  EXPECT_EQ(peer.next_message(), channels().dump());

  ASSERT_EQ(call("POST", "/hm/api/channels/testchat/stop").status, 200);
  Json rows;
  // Rows with an earlier status may arrive before the stopped one, so messages are read until it
  // comes. A recorded failure ends the loop too.
  do {
    rows = Json::parse(peer.next_message());
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
  } while (rows[0]["status"] != "stopped" && !::testing::Test::HasFailure());
  EXPECT_EQ(rows[0]["reason"], "stopped by user");
  EXPECT_EQ(rows, channels());
}

TEST_F(ChannelRoutes, StopStartAndRestartOneInstance) {
  start();
  const pid_t first = generation(0);

  auto stopped = call("POST", "/hm/api/channels/testchat/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "Stopped testchat");
  EXPECT_EQ(stopped.header("content-type"), "text/plain; charset=utf-8");
  // Read once without polling: the stop must already show in the list when its answer arrives.
  // Only the exit of the process is given time.
  Json rows = channels();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "stopped");
  EXPECT_EQ(rows[0]["reason"], "stopped by user");
  EXPECT_TRUE(gone(first));

  auto started = call("POST", "/hm/api/channels/testchat/start");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "Starting testchat");
  // The start route answers before the plug-in is up, so the new process is awaited. The first
  // one's entry is still in the log, which makes this index 1.
  const pid_t second = generation(1);
  EXPECT_TRUE(hm_test::eventually([&] { return status() == "running"; }));

  auto restarted = call("POST", "/hm/api/channels/testchat/restart");
  EXPECT_EQ(restarted.status, 200);
  EXPECT_EQ(restarted.body, "Restarting testchat");
  generation(2);
  EXPECT_TRUE(gone(second));

  for (const std::string action : {"stop", "start", "restart"}) {
    auto unknown = call("POST", "/hm/api/channels/nope/" + action);
    EXPECT_EQ(unknown.status, 404) << action;
    EXPECT_EQ(unknown.body, "unknown channel instance: nope") << action;
  }
}

TEST_F(ChannelRoutes, KilledPluginCrashesAndIsBackFiveSecondsLater) {
  start();
  common::process::supervisor::Supervisor::spawn_tick_loop(supervisor_, 1s);
  const pid_t first = generation(0);
  // SIGKILL cannot be caught, so the plug-in ends with no shutdown of its own, and the status must
  // be "crashed" rather than the "stopped" of a requested stop.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(hm_test::eventually([&] { return status() == "crashed"; }));
  // Taken when polling first sees the crash, a little after the real one, so the measured wait
  // comes out shorter than the true delay.
  const auto crashed_at = std::chrono::steady_clock::now();
  generation(1);
  EXPECT_TRUE(hm_test::eventually([&] { return status() == "running"; }));
  // Whole seconds on the supervisor's clock: at least four real ones.
  EXPECT_GE(std::chrono::steady_clock::now() - crashed_at, 4s);
}

TEST_F(ChannelRoutes, SyncBringsThePluginsInLineWithTheSettings) {
  start();
  generation(0);
  // In `config`, nullopt means the sync leaves no process running, while Json(nullptr) means one
  // is started and is handed a JSON null.
  struct Case {
    const char* what;
    Json settings;
    bool installed;
    const char* report;
    // The config the newest generation got, when one is started.
    std::optional<Json> config;
  };
  const Json testchat = Json{{"testchat", Json::object()}};
  // The rows build on each other, so their order matters. "testchat" is reported as registered in
  // the sixth row only because the fifth stopped it, and as registered again after the reinstall
  // because the uninstall had removed it. The missing names come back sorted, although the
  // settings list "zeta" first.
  const Case cases[] = {
      {"running name is restarted", Json{{"channels", testchat}}, true,
       R"({"registered":[],"restarted":["testchat"],"started":[],"stopped":[],"missing":[]})", Json::object()},
      {"null is configured", Json{{"channels", {{"testchat", nullptr}}}}, true,
       R"({"registered":[],"restarted":["testchat"],"started":[],"stopped":[],"missing":[]})", Json(nullptr)},
      {"false is configured", Json{{"channels", {{"testchat", false}}}}, true,
       R"({"registered":[],"restarted":["testchat"],"started":[],"stopped":[],"missing":[]})", Json(false)},
      {"a text is configured", Json{{"channels", {{"testchat", "hello"}}}}, true,
       R"({"registered":[],"restarted":["testchat"],"started":[],"stopped":[],"missing":[]})", Json("hello")},
      {"removed name is stopped", Json{{"channels", Json::object()}}, true,
       R"({"registered":[],"restarted":[],"started":[],"stopped":["testchat"],"missing":[]})", std::nullopt},
      {"new name is registered, unknown one missing",
       Json{{"channels", {{"zeta", Json::object()}, {"testchat", Json{{"n", 1}}}, {"alpha", 1}}}}, true,
       R"({"registered":["testchat"],"restarted":[],"started":[],"stopped":[],"missing":["alpha","zeta"]})",
       Json{{"n", 1}}},
      {"uninstalled running name is stopped and missing", Json{{"channels", testchat}}, false,
       R"({"registered":[],"restarted":[],"started":[],"stopped":["testchat"],"missing":["testchat"]})", std::nullopt},
      {"reinstalled", Json{{"channels", testchat}}, true,
       R"({"registered":["testchat"],"restarted":[],"started":[],"stopped":[],"missing":[]})", Json::object()},
      {"no channels stops all", Json::object(), true,
       R"({"registered":[],"restarted":[],"started":[],"stopped":["testchat"],"missing":[]})", std::nullopt},
  };
  // Generation 0 was used up by start(). Only rows with a config advance the count: the first four
  // wait for 1 to 4, the sixth for 5 and the reinstall for 6.
  size_t generations = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_settings(c.settings);
    if (!c.installed) uninstall();
    if (c.installed && !fs::exists(plugin_dir())) install();
    // Taken before the sync, so in a row that stops the plug-in the last entry is the process that
    // has to go.
    const auto before = initialized();
    auto reply = call("POST", "/hm/api/channels/sync");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.report);
    if (c.config) {
      generation(generations++);
      EXPECT_EQ(initialized().back()["result"]["_meta"]["config"], *c.config);
      EXPECT_TRUE(hm_test::eventually([&] { return status() == "running"; }));
    } else {
      // A channel stopped by a sync leaves the list altogether, whereas one stopped through its
      // own route stays as a "stopped" row.
      EXPECT_EQ(channels(), Json::array());
      if (!before.empty()) {
        EXPECT_TRUE(gone(before.back()["pid"].get<pid_t>()));
      }
    }
  }
}

TEST_F(ChannelRoutes, BuiltInChannelsKeepDeliveringAcrossASync) {
  start();
  generation(0);
  // The settings do not name "web" or "tui", and a sync stops plug-ins that are no longer named,
  // so this checks that the built-in channels are spared.
  auto sync = call("POST", "/hm/api/channels/sync");
  ASSERT_EQ(sync.status, 200);
  auto state = running_->state();
  ASSERT_TRUE(state->web_channels);
  for (const std::string channel : {"web", "tui"}) {
    SCOPED_TRACE(channel);
    const common::routing::RouteKey route{channel, channel, "chat-1", std::nullopt, std::nullopt};
    auto [tx, rx] = common::sync::channel<common::channels::transport_websocket::SharedOutput>();
    // The connection is registered before the output is sent, so that the route has a receiver
    // when the text goes out.
    run(state->web_channels->register_connection(route, "c-1", tx));
    state->channels->send_output(
        common::channels::types::ChannelOutput(common::channels::types::output::SystemText{route, "after the sync"}));
    // The receiver is a parameter, not a capture, so it is moved into the coroutine's own frame.
    // Only the arrival of an item is checked, not its content.
    auto got = run([](auto receiver) -> boost::asio::awaitable<bool> {
      auto item = co_await receiver.recv();
      co_return item.has_value();
    }(std::move(rx)));
    EXPECT_TRUE(got);
  }
}

TEST_F(ChannelRoutes, TwoSyncsAtOnceLeaveOneInstanceWithOneProcess) {
  start();
  generation(0);
  // The async policy gives each call its own thread. A deferred call would run only inside get(),
  // one after the other, and the syncs would never overlap.
  auto a = std::async(std::launch::async, [&] { return call("POST", "/hm/api/channels/sync"); });
  auto b = std::async(std::launch::async, [&] { return call("POST", "/hm/api/channels/sync"); });
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
  ASSERT_TRUE(hm_test::eventually([&] { return status() == "running"; }));
  size_t supervised = 0;
  for (const auto& row : supervisor_->snapshots())
    if (row.label == "testchat") ++supervised;
  EXPECT_EQ(supervised, 1u);
  EXPECT_TRUE(hm_test::eventually([&] {
    size_t living = 0;
    // The log names each process ever initialized, so the living ones are counted. Replaced
    // processes may take a moment to exit, hence the polling.
    for (const auto& e : initialized()) living += alive(e["pid"].get<pid_t>()) ? 1 : 0;
    return living == 1;
  }));
}

TEST_F(ChannelRoutes, WithTheMonitorGoneListsAreEmptyAndLeversRefuse) {
  start();
  const pid_t first = generation(0);
  auto manager = running_->state()->channels;
  // Takes the manager down while the HTTP server keeps answering, so the routes below meet a
  // monitor that is no longer there.
  run(manager->shutdown_all());
  run(manager->stop(0ms));
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(channels(), Json::array());
  for (const std::string action : {"stop", "start", "restart"}) {
    auto refused = call("POST", "/hm/api/channels/testchat/" + action);
    EXPECT_EQ(refused.status, 404) << action;
    // The instance name is a configured one, yet the status is 404 as for an unknown name; only
    // the text tells the two cases apart.
    EXPECT_EQ(refused.body, "channel monitor stopped") << action;
  }
  // Unlike the levers, sync still answers 200, with empty lists even though the settings name
  // "testchat".
  auto sync = call("POST", "/hm/api/channels/sync");
  EXPECT_EQ(sync.status, 200);
  EXPECT_EQ(sync.body, R"({"registered":[],"restarted":[],"started":[],"stopped":[],"missing":[]})");
}

TEST_F(ChannelRoutes, ServiceStopEndsThePluginAndFreesThePort) {
  start();
  const pid_t first = generation(0);
  const std::uint16_t port = port_;
  stop();
  // Checked at once and not through gone(): the plug-in must have ended by the time stop()
  // returns.
  EXPECT_FALSE(alive(first)) << "the plug-in outlived the service";
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  // Lets the bind succeed despite closed connections still lingering on the port. On Linux a
  // socket still listening there makes it fail all the same, which is what the test looks for.
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  acceptor.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
