// The channel monitor and manager over a supervisor on mock time, with real
// node plug-ins: back-off and watchdog as plug-ins meet them, the change
// notices, and the order of the channel side's shutdown.

#include "common/channels/monitor.hpp"
#include "common/channels/ingress.hpp"
#include "common/channels/manager.hpp"
#include "common/process/supervisor.hpp"

#include "support/log_capture.hpp"
#include "support/mock_time.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <regex>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sv = common::process::supervisor;
namespace monitor = common::channels::monitor;
namespace ingress = common::channels::ingress;
using common::Json;
using common::channels::ChannelManager;
using common::channels::plugin_runner::ChannelPluginManifest;
using namespace std::chrono_literals;

// The ingress's commands as it took them; a shutdown is acknowledged at
// once unless the test holds it.
struct IngressLog {
  std::vector<ingress::IngressCommand> commands;
  bool hold_shutdown = false;
};

asio::awaitable<void> collect_ingress(common::sync::Receiver<ingress::IngressCommand> commands,
                                      std::shared_ptr<IngressLog> into) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) co_return;
    auto* shutdown = std::get_if<ingress::commands::Shutdown>(&*command);
    if (shutdown && !into->hold_shutdown) shutdown->ack.send(std::monostate{});
    into->commands.push_back(std::move(*command));
  }
}

// Nothing on success, else the refusal's text.
asio::awaitable<std::optional<std::string>> refusal_of(asio::awaitable<monitor::LifecycleResult> request) {
  monitor::LifecycleResult result = co_await std::move(request);
  if (result.ok()) co_return std::nullopt;
  co_return std::string(result.error().what());
}

using Request = asio::awaitable<monitor::LifecycleResult> (monitor::ChannelMonitor::*)(std::string) const;

class ChannelMonitorTest : public hm_test::TempHomeTest {
 protected:
  void SetUp() override {
    if (!hm_test::find_on_path("node")) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(fs::is_directory(hm_test::source_path("tests/peers/node_modules/@agentclientprotocol/sdk")))
        << "run scripts/setup.sh to install the test peers";
    supervisor =
        sv::Supervisor::create(env.executor(), std::make_shared<sv::ChildRegistry>(), {.clock = env.unix_clock()});
    // The ingress is the test's own, so that its shutdown can be held.
    auto made = ChannelManager::create(
        env.executor(), supervisor, [this](common::TaskGroup& tasks, const common::channels::plugin_host::PluginHost&) {
          auto [tx, rx] = common::sync::channel<ingress::IngressCommand>();
          tasks.spawn(collect_ingress(std::move(rx), ingress_commands));
          return ingress::ConversationIngress(std::move(tx));
        });
    manager = std::move(made.manager);
  }
  void TearDown() override {
    if (!manager) return;
    env.run(manager->shutdown_all());
    env.run(manager->stop(0ms));
    env.run(supervisor->stop());
    manager.reset();
    supervisor.reset();
  }

  const monitor::ChannelMonitor& channel_monitor() const { return *manager->monitor(); }

  ChannelPluginManifest manifest(const std::string& name, const fs::path& entry, Json config = Json::object()) const {
    ChannelPluginManifest m;
    m.kind = name;
    m.instance_id = name;
    m.actor_id = name;
    m.version = "1.0.0";
    m.plugin_dir = home() / name;
    fs::create_directories(m.plugin_dir);
    m.entry = entry;
    m.config = std::move(config);
    return m;
  }
  ChannelPluginManifest crashing(const std::string& name) const {
    fs::create_directories(home() / name);
    hm_test::write_file(home() / name / "index.mjs", "process.exit(1);\n");
    return manifest(name, home() / name / "index.mjs");
  }
  ChannelPluginManifest chat(const std::string& name, Json script = Json::array()) const {
    return manifest(name, hm_test::source_path("tests/peers/test_chat_plugin.mjs"),
                    Json{{"script", std::move(script)}});
  }
  fs::path state_dir(const std::string& name) const { return data() / "state/channels" / ("instance-" + name); }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    std::ifstream in(state_dir(name) / "events.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  size_t count_events(const std::string& name, const std::string& event) const {
    size_t n = 0;
    for (auto& e : events(name)) n += e.value("event", "") == event ? 1 : 0;
    return n;
  }

  std::vector<monitor::ChannelStatusSnapshot> rows() { return env.run(channel_monitor().snapshot()); }
  std::optional<monitor::ChannelStatus> status(const std::string& name) {
    for (auto& r : rows())
      if (r.instance_id == name) return r.status;
    return std::nullopt;
  }
  bool eventually(const std::function<bool()>& condition) { return env.run_until(condition, 20s); }

  std::vector<std::string> supervisor_events(const std::string& event) const {
    std::vector<std::string> out;
    for (auto& line : log.lines())
      if (line.find(" event=" + event) != std::string::npos) out.push_back(line);
    return out;
  }

  hm_test::MockTime env;
  hm_test::LogCapture log{"common::process::supervisor"};
  std::shared_ptr<IngressLog> ingress_commands = std::make_shared<IngressLog>();
  std::shared_ptr<sv::Supervisor> supervisor;
  std::shared_ptr<ChannelManager> manager;
};

TEST_F(ChannelMonitorTest, CrashingPluginWaitsFiveSecondsDoublingUpToFiveMinutes) {
  ASSERT_TRUE(env.run(channel_monitor().register_instance(crashing("crashy"))));
  sv::Supervisor::spawn_tick_loop(supervisor, 1s);
  std::vector<std::uint64_t> delays;
  for (size_t crash = 1; crash <= 7; ++crash) {
    ASSERT_TRUE(eventually([&] { return supervisor_events("crashed").size() == crash; })) << "crash " << crash;
    ASSERT_TRUE(eventually([&] { return status("crashy") == monitor::ChannelStatus::Crashed; }));
    std::smatch m;
    const std::string line = supervisor_events("crashed").back();
    ASSERT_TRUE(std::regex_search(line, m, std::regex(" respawn_in_secs=(\\d+)"))) << line;
    const std::uint64_t delay = std::stoull(m[1]);
    delays.push_back(delay);
    env.advance(std::chrono::seconds(delay - 1));
    EXPECT_EQ(supervisor_events("spawned").size(), crash) << "respawned before its time";
    env.advance(1s);
  }
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 160, 300}));
}

TEST_F(ChannelMonitorTest, WatchdogSparesAPluginThatHeartbeatsAndRestartsOneThatStops) {
  // Each heartbeat is followed by a request whose answer tells the test the
  // heartbeat was handled before it.
  Json script = Json::array();
  for (int beat = 1; beat <= 2; ++beat) {
    script.push_back(Json{{"waitFile", "beat" + std::to_string(beat)}});
    script.push_back(Json{{"notify", "_hm/heartbeat"}, {"params", Json::object()}});
    script.push_back(Json{{"request", "_hm/probe"}, {"label", "beat" + std::to_string(beat)}});
  }
  ASSERT_TRUE(env.run(channel_monitor().register_instance(chat("beating", script))));
  ASSERT_TRUE(eventually([&] { return count_events("beating", "initialized") == 1; }));
  sv::Supervisor::spawn_tick_loop(supervisor, 1s);
  auto beat = [&](int n) {
    hm_test::write_file(state_dir("beating") / ("beat" + std::to_string(n)), "");
    ASSERT_TRUE(eventually([&] { return count_events("beating", "answer") == static_cast<size_t>(n); }));
    rows();  // the monitor has passed the heartbeat on before this answer
  };

  env.advance(60s);
  beat(1);
  env.advance(60s);
  beat(2);
  env.advance(89s);
  EXPECT_TRUE(supervisor_events("watchdog_fired").empty()) << "restarted while heartbeating";
  EXPECT_EQ(status("beating"), monitor::ChannelStatus::Running);

  // Silent now: 90 s pass without a heartbeat.
  env.advance(2s);
  ASSERT_TRUE(eventually([&] { return supervisor_events("watchdog_fired").size() == 1; }));
  // The old generation is stopped for real before the back-off begins.
  ASSERT_TRUE(eventually([&] { return status("beating") == monitor::ChannelStatus::Crashed; }));
  env.advance(5s);
  EXPECT_TRUE(eventually([&] { return count_events("beating", "initialized") == 2; }));
}

TEST_F(ChannelMonitorTest, RegistryRequestsAndTheirRefusals) {
  hm_test::LogCapture monitor_log("common::channels::monitor");
  ASSERT_TRUE(env.run(channel_monitor().register_instance(chat("telegram"))));
  ASSERT_TRUE(env.run(channel_monitor().register_instance(chat("discord"))));
  EXPECT_FALSE(env.run(channel_monitor().register_instance(chat("telegram"))));
  EXPECT_TRUE(
      monitor_log.contains("refusing duplicate channel instance registration channel_instance=telegram "
                           "channel_kind=telegram"))
      << monitor_log.text();
  EXPECT_EQ(env.run(channel_monitor().instance_ids()), (std::vector<std::string>{"discord", "telegram"}));
  std::vector<std::string> listed;
  for (auto& r : rows()) listed.push_back(r.instance_id);
  EXPECT_EQ(listed, (std::vector<std::string>{"discord", "telegram"}));

  const Request requests[] = {&monitor::ChannelMonitor::force_stop, &monitor::ChannelMonitor::start,
                              &monitor::ChannelMonitor::restart, &monitor::ChannelMonitor::unregister};
  for (Request request : requests)
    EXPECT_EQ(env.run(refusal_of((channel_monitor().*request)("nope"))), "unknown channel instance: nope");

  EXPECT_EQ(env.run(refusal_of(channel_monitor().unregister("discord"))), std::nullopt);
  listed.clear();
  for (auto& r : rows()) listed.push_back(r.instance_id);
  EXPECT_EQ(listed, (std::vector<std::string>{"telegram"}));
}

TEST_F(ChannelMonitorTest, PluginsNamedAfterTheBuiltInChannelsAreRefusedAndTheBrowserChatKeepsItsOutput) {
  hm_test::LogCapture monitor_log("common::channels::monitor");
  auto [web_tx, web_rx] = common::sync::channel<common::channels::types::ChannelOutput>();
  manager->start_internal_plugin("web", std::move(web_tx));
  for (const char* name : {"web", "tui"}) {
    EXPECT_FALSE(env.run(channel_monitor().register_instance(chat(name)))) << name;
    EXPECT_TRUE(
        monitor_log.contains("refusing channel plugin: its name is reserved for a built-in channel "
                             "channel_instance=\"" +
                             std::string(name) + "\""))
        << monitor_log.text();
    EXPECT_FALSE(fs::exists(state_dir(name))) << name << " was started";
  }
  EXPECT_TRUE(env.run(channel_monitor().instance_ids()).empty());
  // Adding and removing another plug-in leaves the built-in channel alone.
  ASSERT_TRUE(env.run(channel_monitor().register_instance(chat("telegram"))));
  EXPECT_EQ(env.run(refusal_of(channel_monitor().unregister("telegram"))), std::nullopt);

  const auto route = common::routing::RouteKey::make("web", "browser-1");
  manager->send_output(common::channels::types::output::SystemText{route, "still here", std::nullopt});
  std::vector<common::channels::types::ChannelOutput> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& output : web_rx.take_ready(10)) got.push_back(std::move(output));
    return !got.empty();
  }));
  const auto* text = std::get_if<common::channels::types::output::SystemText>(&got.front());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "still here");
}

TEST_F(ChannelMonitorTest, OnlyPluginProcessesSendChangeNotices) {
  auto changes = channel_monitor().subscribe_changes();
  auto next = env.start([](auto& receiver) -> asio::awaitable<bool> {
    auto got = co_await receiver.recv();
    co_return std::holds_alternative<monitor::ChannelsChanged>(got);
  }(changes));
  auto agent = env.run(supervisor->register_process("agent", sv::ProcessKind::AcpAgent, sv::SpawnSpec("/bin/cat"),
                                                    sv::Never{}, [] { return nullptr; }));
  (void)agent;
  env.run_until_idle();
  EXPECT_NE(next.wait_for(0s), std::future_status::ready) << "an agent's process made a channel notice";
  ASSERT_TRUE(env.run(channel_monitor().register_instance(chat("telegram"))));
  ASSERT_TRUE(eventually([&] { return next.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(next.get());
}

TEST_F(ChannelMonitorTest, ShutdownWaitsForTheIngressBeforeStoppingPlugins) {
  ASSERT_TRUE(env.run(channel_monitor().register_instance(chat("telegram"))));
  ASSERT_TRUE(eventually([&] { return count_events("telegram", "initialized") == 1; }));
  const pid_t pid = events("telegram").front()["pid"].get<pid_t>();
  ingress_commands->hold_shutdown = true;
  auto done = env.start(manager->shutdown_all());
  ingress::commands::Shutdown* shutdown = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (auto& c : ingress_commands->commands)
      if (auto* s = std::get_if<ingress::commands::Shutdown>(&c)) shutdown = s;
    return shutdown != nullptr;
  }));
  env.run_until_idle();
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(::kill(pid, 0), 0) << "a plug-in was stopped before the ingress had shut down";
  EXPECT_EQ(status("telegram"), monitor::ChannelStatus::Running);

  ingress_commands->hold_shutdown = false;
  shutdown->ack.send(std::monostate{});
  ASSERT_TRUE(eventually([&] { return done.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(rows().empty());
  // Gone and reaped. (Its "closed" line is no sign: on a busy machine the
  // stop's SIGTERM can come before it has read the end of its input.)
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1; }));
}

}  // namespace
