#include "common/process/supervisor.hpp"

#include "common/process/supervisor/generation.hpp"
#include "common/task_group.hpp"

#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/mock_time.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sv = common::process::supervisor;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using sv::BridgeExit;
using sv::ProcessId;
using sv::ProcessKind;
using sv::ProcessPhase;
using sv::SpawnSpec;
using Clock = std::chrono::steady_clock;

constexpr const char* kSupervisorTarget = "common::process::supervisor";

// An io_context run by a few threads, as the programs run theirs. At the end
// every task must have finished on its own (the supervisor stops its children
// once its handle is gone).
class Runtime {
 public:
  explicit Runtime(int threads = 4) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mutex_);
        ++finished_;
        done_.notify_all();
      });
  }
  ~Runtime() {
    work_.reset();
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, 30s, [&] { return finished_ == threads_.size(); })) {
      ADD_FAILURE() << "tasks of the supervisor were still running at the end";
      io_.stop();
    }
    lock.unlock();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }
  // The supervisor's own: the system clock.
  sv::UnixClock unix_clock() const { return {}; }

  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }
  // Waits for a state that the runtime's threads bring about.
  bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return hm_test::eventually(condition, limit, 2ms);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable done_;
  size_t finished_ = 0;
};

// What a bridge read from its child's standard output, for the test to see.
class Output {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

enum class Mode {
  Normal,      // ends at the end of the output (Exited) or on a stop (Cancelled)
  UntilEof,    // does not hear a stop; ends at the end of the output (Exited)
  IgnoreStop,  // does not hear a stop and outlives the output; only hard cancellation ends it
  Fail,        // fails at once
};

class TestBridge : public sv::ProcessBridge {
 public:
  TestBridge(Mode mode, std::shared_ptr<Output> output, std::shared_ptr<std::atomic<int>> live)
      : mode_(mode), output_(std::move(output)), live_(std::move(live)) {
    ++*live_;
  }
  ~TestBridge() override { --*live_; }

  asio::awaitable<BridgeExit> run(sv::ChildStdio stdio) override {
    if (mode_ == Mode::Fail) throw common::Error("handshake failed", std::make_exception_ptr(common::Error("eof")));
    auto ex = co_await asio::this_coro::executor;
    // Standard input stays open for the whole session: `stdio` lives here.
    asio::posix::stream_descriptor out(ex, stdio.out.release());
    if (mode_ != Mode::Normal) co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
    co_await read_all(out);
    if (mode_ == Mode::Normal) {
      // The read ended at the end of the output, or was aborted by a stop.
      const auto state = co_await asio::this_coro::cancellation_state;
      co_return state.cancelled() == asio::cancellation_type::none ? BridgeExit::Exited : BridgeExit::Cancelled;
    }
    if (mode_ == Mode::IgnoreStop) co_await hm_test::async_sleep(1h);
    co_return BridgeExit::Exited;
  }

 private:
  asio::awaitable<void> read_all(asio::posix::stream_descriptor& out) {
    std::string buffer;
    for (;;) {
      auto [ec, n] =
          co_await asio::async_read_until(out, asio::dynamic_buffer(buffer), '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      output_->add(buffer.substr(0, n - 1));
      buffer.erase(0, n);
    }
  }

  Mode mode_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<std::atomic<int>> live_;
};

// A factory of TestBridges that counts its calls.
struct Bridges {
  Mode mode = Mode::Normal;
  std::shared_ptr<Output> output = std::make_shared<Output>();
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  // Bridges not destroyed yet: a generation's task drops its bridge as it ends.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

  sv::BridgeFactory factory() const {
    return [mode = mode, output = output, made = made, live = live] {
      ++*made;
      return std::make_unique<TestBridge>(mode, output, live);
    };
  }
};

SpawnSpec shell(const std::string& script) { return std::move(SpawnSpec("/bin/sh").add_args({"-c", script})); }

sv::Backoff plugin_policy() { return sv::Backoff{5s, 90s}; }

using hm_test::alive;
using hm_test::end_signal;

// A supervisor over a registry of its own, on the environment's runtime.
template <class Env>
class SupervisorFixture : public hm_test::TempHomeTest {
 protected:
  // Grandchildren left by the supervised shells come to us, to see how they ended.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void TearDown() override { supervisor.reset(); }

  template <class T>
  T call(asio::awaitable<T> task) {
    return env.run(std::move(task));
  }
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return env.run_until(condition, limit);
  }

  ProcessId add(const std::string& label, SpawnSpec spec, sv::RestartPolicy policy, const Bridges& bridges) {
    return call(supervisor->register_process(label, ProcessKind::ChannelPlugin, std::move(spec), std::move(policy),
                                             bridges.factory()));
  }

  std::optional<sv::ProcessSnapshot> row(ProcessId id) const {
    for (auto& r : supervisor->snapshots())
      if (r.id == id) return r;
    return std::nullopt;
  }
  bool in_state(ProcessId id, ProcessPhase phase, const std::string& reason) const {
    auto r = row(id);
    return r && r->phase == phase && r->reason == reason;
  }
  bool is(ProcessId id, ProcessPhase phase) const {
    auto r = row(id);
    return r && r->phase == phase;
  }

  // The log lines of one event.
  std::vector<std::string> events(const std::string& event) const {
    std::vector<std::string> out;
    for (auto& line : log.lines())
      if (line.find(" event=" + event) != std::string::npos) out.push_back(line);
    return out;
  }
  size_t count(const std::string& event) const { return events(event).size(); }
  // A numeric field of a log line.
  static std::uint64_t field(const std::string& line, const std::string& name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, std::regex(" " + name + "=(\\d+)"))) << line;
    return m.empty() ? 0 : std::stoull(m[1]);
  }
  std::vector<pid_t> spawned_pids() const {
    std::vector<pid_t> out;
    for (auto& line : events("spawned")) out.push_back(static_cast<pid_t>(field(line, "pid")));
    return out;
  }

  hm_test::LogCapture log{kSupervisorTarget};
  Env env;
  std::shared_ptr<sv::ChildRegistry> registry = std::make_shared<sv::ChildRegistry>();
  std::shared_ptr<sv::Supervisor> supervisor =
      sv::Supervisor::create(env.executor(), registry, {.clock = env.unix_clock()});
};

// On a runtime of several threads, as the programs run it.
class SupervisorTest : public SupervisorFixture<Runtime> {};

// On mock time: the tick loop and the timers run on a clock that moves only
// when the test advances it, and after each advance everything it set off
// in this process has run, so "nothing happened" is a plain check.
class SupervisorMockTimeTest : public SupervisorFixture<hm_test::MockTime> {
 protected:
  void advance(common::Clock::duration by) { env.advance(by); }
  // Ticks at once and then every second of mock time.
  void tick_every_second() { sv::Supervisor::spawn_tick_loop(supervisor, 1s); }
};

// ---------------------------------------------------------------------------

TEST(SupervisorModel, BackoffDelayDoublesFromTheBaseUpToTheCap) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds base;
    std::uint32_t restarts;
    nanoseconds delay;
  };
  const Case cases[] = {
      {5s, 0, 5s},
      {5s, 1, 10s},
      {5s, 2, 20s},
      {5s, 3, 40s},
      {5s, 4, 80s},
      {5s, 5, 160s},
      {5s, 6, 300s},
      {5s, 7, 300s},
      {5s, 4'000'000'000u, 300s},
      {1500ms, 1, 3s},
      {1ms, 16, 65536ms},
      {1ms, 17, 65536ms},  // the exponent stops at 16
      {0s, 3, 0s},
      {std::chrono::hours(24 * 365 * 100), 16, 300s},
      {299999999999ns, 0, 299999999999ns},  // kept exactly, not rounded
  };
  for (const auto& c : cases)
    EXPECT_EQ(sv::backoff_delay(c.base, c.restarts), c.delay) << c.base.count() << "ns, " << c.restarts;
}

TEST(SupervisorModel, ErrorTextsAndIds) {
  EXPECT_STREQ(sv::unknown_process(ProcessId{12}).what(), "process #12 is not registered");
  EXPECT_EQ(sv::unknown_process(ProcessId{12}).kind(), sv::ProcessError::Kind::UnknownProcess);
  EXPECT_STREQ(sv::ProcessError::spawn("agent", "No such file or directory").what(),
               "failed to spawn agent: No such file or directory");
  EXPECT_STREQ(sv::ProcessError::stdio_unavailable("stdout").what(), "child stdio unavailable: stdout");
  EXPECT_STREQ(sv::ProcessError::bridge("closed").what(), "bridge protocol error: closed");
  EXPECT_EQ(sv::to_string(ProcessId{7}), "7");
  EXPECT_EQ(sv::debug(ProcessId{7}), "ProcessId(7)");

  SpawnSpec spec("node");
  spec.add_env("A", "1").add_args({"x", "y"}).add_env("A", "2");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(spec.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"A", "2"}}));
  EXPECT_FALSE(spec.cwd);
  EXPECT_FALSE(spec.bridge_stderr);
}

// A plug-in whose child fails at once, every time.
TEST_F(SupervisorMockTimeTest, CrashingChildBacksOffByDoublingAndActivityResetsTheDelay) {
  Bridges bridges;
  auto id = add("plugin", shell("exit 1"), plugin_policy(), bridges);
  tick_every_second();

  auto crash_and_delay = [&](size_t crash) -> std::uint64_t {
    EXPECT_TRUE(eventually([&] { return count("crashed") == crash; })) << "crash " << crash;
    // The state is published after the line is logged.
    EXPECT_TRUE(eventually([&] { return in_state(id, ProcessPhase::Backoff, "process exited with exit status: 1"); }));
    const std::string line = events("crashed").back();
    EXPECT_NE(line.find("kind=channel_plugin label=\"plugin\" event=crashed "
                        "reason=\"process exited with exit status: 1\""),
              std::string::npos)
        << line;
    return field(line, "respawn_in_secs");
  };

  std::vector<std::uint64_t> delays;
  for (size_t crash = 1; crash <= 8; ++crash) {
    const std::uint64_t delay = crash_and_delay(crash);
    delays.push_back(delay);
    advance(std::chrono::seconds(delay - 1));  // one second early: nothing
    EXPECT_TRUE(is(id, ProcessPhase::Backoff)) << "respawned before its time";
    advance(1s);
  }
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 160, 300, 300}));

  // The ninth child is spawned by the last tick; activity resets the next delay.
  EXPECT_EQ(crash_and_delay(9), 300u);
  supervisor->touch(id);
  advance(300s);
  EXPECT_EQ(crash_and_delay(10), 5u);
  EXPECT_EQ(*bridges.made, 10);
}

TEST_F(SupervisorMockTimeTest, WatchdogFiresAtTheFirstTickPastItsAge) {
  Bridges bridges;
  auto id = add("plugin", SpawnSpec("/bin/cat"), plugin_policy(), bridges);
  ASSERT_TRUE(eventually([&] { return in_state(id, ProcessPhase::Running, ""); }));
  tick_every_second();

  advance(90s);  // 90 s without activity is not more than 90 s
  EXPECT_EQ(count("watchdog_fired"), 0u);
  EXPECT_TRUE(is(id, ProcessPhase::Running));

  advance(1s);
  ASSERT_TRUE(eventually([&] { return in_state(id, ProcessPhase::Backoff, "watchdog restart requested"); }));
  ASSERT_EQ(count("watchdog_fired"), 1u);
  EXPECT_NE(events("watchdog_fired")[0].find("kind=channel_plugin label=\"plugin\" event=watchdog_fired "
                                             "heartbeat_age_secs=91"),
            std::string::npos);
  EXPECT_EQ(count("crashed"), 0u) << "the stopped generation counted as a crash";

  // A watchdog restart backs off like a failure: respawned 5 s later.
  advance(4s);
  EXPECT_TRUE(is(id, ProcessPhase::Backoff));
  advance(1s);
  ASSERT_TRUE(eventually([&] { return in_state(id, ProcessPhase::Running, ""); }));

  // Activity keeps it running.
  advance(60s);
  supervisor->touch(id);
  advance(60s);
  EXPECT_EQ(count("watchdog_fired"), 1u);
  EXPECT_TRUE(is(id, ProcessPhase::Running));
  EXPECT_EQ(*bridges.made, 2);
}

TEST_F(SupervisorTest, UnregisterDropsTheRowAtOnceAndAnswersOnceTheChildIsGone) {
  Bridges bridges;
  // The child ignores SIGTERM, so stopping it takes the whole grace period.
  auto id = add("plugin", shell("trap '' TERM; echo $$; while :; do sleep 1; done"), plugin_policy(), bridges);
  ASSERT_TRUE(eventually([&] { return !bridges.output->lines().empty(); }));
  const pid_t child = std::stoi(bridges.output->lines()[0]);
  auto feed = supervisor->subscribe();

  auto done = env.start(supervisor->unregister(id));
  ASSERT_TRUE(eventually([&] { return !row(id); }, 2s));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(alive(child)) << "the row was removed only after the child";

  done.get();
  EXPECT_FALSE(alive(child));
  EXPECT_EQ(::kill(child, 0), -1) << "the child was not reaped";
  EXPECT_TRUE(supervisor->snapshots().empty());

  // The owner's own change to Stopped ("unregistered") is not published.
  // The bridge can read the child's line before the manager has published
  // "running", so that event may still come through this feed.
  auto seen = env.run([&]() -> asio::awaitable<std::vector<common::sync::Received<sv::ProcessEvent>>> {
    std::vector<common::sync::Received<sv::ProcessEvent>> got;
    for (;;) {
      // The alternatives come flattened: event, Lagged, Closed, then the timer.
      auto next = co_await (feed.recv() || hm_test::async_sleep(100ms));
      if (std::holds_alternative<std::monostate>(next)) co_return got;
      auto event = std::get<sv::ProcessEvent>(next);
      if (event.phase != ProcessPhase::Running) got.push_back(std::move(event));
    }
  }());
  EXPECT_TRUE(seen.empty());
  EXPECT_THROW(call(supervisor->unregister(id)), sv::ProcessError);
}

TEST_F(SupervisorMockTimeTest, BridgeIgnoringItsStopIsCancelledAfterTheGracePeriod) {
  Bridges bridges;
  bridges.mode = Mode::IgnoreStop;
  // The grandchild ignores SIGTERM: only the group's SIGKILL ends it.
  auto id = add("agent", shell("(trap '' TERM; exec sleep 1000) & echo $!; wait"), sv::Never{}, bridges);
  ASSERT_TRUE(eventually([&] { return !bridges.output->lines().empty(); }));
  const pid_t grandchild = std::stoi(bridges.output->lines()[0]);
  const pid_t child = spawned_pids().at(0);
  ASSERT_TRUE(alive(child));

  auto stopped = env.start(supervisor->force_stop(id));
  // The bridge's time starts once the child has been killed and reaped.
  ASSERT_TRUE(eventually([&] { return !alive(child) && ::kill(child, 0) == -1; }));
  env.run_until_idle();
  advance(sv::kBridgeShutdownLimit - 1ms);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(count("bridge_shutdown_timeout"), 0u);
  advance(1ms);
  ASSERT_TRUE(eventually([&] { return stopped.wait_for(0s) == std::future_status::ready; }));
  stopped.get();

  ASSERT_EQ(count("bridge_shutdown_timeout"), 1u);
  EXPECT_NE(events("bridge_shutdown_timeout")[0].find("label=\"agent\" event=bridge_shutdown_timeout generation=1"),
            std::string::npos);
  EXPECT_FALSE(alive(child));
  EXPECT_EQ(end_signal(grandchild), SIGKILL);
  // The caller hears of the stop only once the Never process has left the list.
  EXPECT_FALSE(row(id));
}

TEST_F(SupervisorMockTimeTest, ProgramThatDoesNotExist) {
  const std::string text = "spawn failed: failed to spawn /nonexistent/hm-tool: No such file or directory";
  Bridges bridges;

  // A Never process ends Stopped with the reason and leaves the list.
  auto feed = supervisor->subscribe();
  auto once = add("search", SpawnSpec("/nonexistent/hm-tool"), sv::Never{}, bridges);
  ASSERT_TRUE(eventually([&] { return !row(once); }));
  ASSERT_EQ(count("spawn_failed"), 1u);
  EXPECT_NE(events("spawn_failed")[0].find("event=spawn_failed error=\"" + text + "\""), std::string::npos);
  // One event for the registration and one for each change (to Spawning, then
  // Stopped). An event carries the phase current when the manager sends it, so
  // the middle one may already read Stopped; the last one reads Stopped.
  std::vector<ProcessPhase> phases;
  for (int i = 0; i < 3; ++i) {
    auto got = call(feed.recv());
    ASSERT_EQ(got.index(), 0u);
    EXPECT_EQ(std::get<0>(got).id, once);
    phases.push_back(std::get<0>(got).phase);
  }
  EXPECT_EQ(phases[0], ProcessPhase::Pending);
  EXPECT_TRUE(phases[1] == ProcessPhase::Spawning || phases[1] == ProcessPhase::Stopped) << int(phases[1]);
  EXPECT_EQ(phases[2], ProcessPhase::Stopped);

  // A Backoff process tries again at the first tick at least `base` later.
  auto retried = add("plugin", SpawnSpec("/nonexistent/hm-tool"), plugin_policy(), bridges);
  ASSERT_TRUE(eventually([&] { return in_state(retried, ProcessPhase::Backoff, text); }));
  tick_every_second();
  advance(4s);
  EXPECT_TRUE(in_state(retried, ProcessPhase::Backoff, text)) << "tried again before its time";
  advance(1s);
  EXPECT_TRUE(eventually([&] { return count("spawn_failed") == 3; }));
  EXPECT_TRUE(eventually([&] { return in_state(retried, ProcessPhase::Backoff, text); }));
  EXPECT_EQ(*bridges.made, 0);
}

TEST_F(SupervisorTest, EndsOfANeverProcess) {
  struct Case {
    std::string script;
    Mode mode;
    std::string reason;
    std::string event;
  };
  const Case cases[] = {
      {"exit 0", Mode::Normal, "process exited successfully (exit status: 0)", "exited"},
      {"exit 3", Mode::Normal, "process exited with exit status: 3", "exited_no_restart"},
      {"kill -9 $$", Mode::Normal, "process exited with signal: 9 (SIGKILL)", "exited_no_restart"},
      // Output closed, child still running 50 ms later: no status to report.
      {"exec >&-; sleep 1000", Mode::Normal, "clean bridge exit", "exited"},
      {"sleep 1000", Mode::Fail, "protocol error: handshake failed", "exited_no_restart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Bridges bridges;
    bridges.mode = c.mode;
    const size_t before = count(c.event);
    auto id = add("agent", shell(c.script), sv::Never{}, bridges);
    ASSERT_TRUE(eventually([&] { return !row(id); }));
    ASSERT_EQ(count(c.event), before + 1);
    EXPECT_NE(events(c.event).back().find("event=" + c.event + " reason=\"" + c.reason + "\""), std::string::npos)
        << events(c.event).back();
    EXPECT_FALSE(alive(spawned_pids().back())) << "the child's tree was not terminated";
    EXPECT_EQ(call(supervisor->end_reason(id, 0ms)), c.reason) << "asked after its removal";
  }
}

// Asked while the child runs, the answer waits for its end, within a bound.
TEST_F(SupervisorTest, TheEndOfAChildIsToldOnceItHasEnded) {
  Bridges bridges;
  auto running = add("agent", shell("sleep 1000"), sv::Never{}, bridges);
  ASSERT_TRUE(eventually([&] { return is(running, ProcessPhase::Running); }));
  EXPECT_EQ(call(supervisor->end_reason(running, 200ms)), std::nullopt) << "still running";
  auto ending = add("agent", shell("sleep 0.5; echo 'out of memory' >&2; exit 5"), sv::Never{}, bridges);
  EXPECT_EQ(call(supervisor->end_reason(ending, 10s)), "process exited with exit status: 5");
  EXPECT_EQ(call(supervisor->end_reason(ProcessId{999999}, 0ms)), std::nullopt) << "never registered";
  call(supervisor->unregister(running));
}

// A child that gives up says why on its last line of standard error; its
// recipe can ask for that line in the reason of a failed exit.
TEST_F(SupervisorTest, ALastLineOfStandardErrorLeadsTheReasonOfAFailedExit) {
  struct Case {
    std::string script;
    bool ask;
    std::string reason;
  };
  const std::string long_line(2000, 'x');
  const Case cases[] = {
      {"echo starting >&2; echo 'the token was refused' >&2; echo '  ' >&2; exit 78", true,
       "the token was refused (process exited with exit status: 78)"},
      {"printf 'no line feed at the end' >&2; exit 2", true,
       "no line feed at the end (process exited with exit status: 2)"},
      {"echo " + long_line + " >&2; exit 4", true,
       std::string(sv::generation::kMaxLastLine, 'x') + " (process exited with exit status: 4)"},
      {"exit 3", true, "process exited with exit status: 3"},
      {"echo 'all went well' >&2; exit 0", true, "process exited successfully (exit status: 0)"},
      {"echo 'not asked for' >&2; exit 3", false, "process exited with exit status: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.substr(0, 80));
    Bridges bridges;
    SpawnSpec spec = shell(c.script);
    spec.reason_from_stderr = c.ask;
    const std::string event = c.reason.starts_with("process exited successfully") ? "exited" : "exited_no_restart";
    const size_t before = count(event);
    auto id = add("plugin", std::move(spec), sv::Never{}, bridges);
    ASSERT_TRUE(eventually([&] { return !row(id); }));
    ASSERT_EQ(count(event), before + 1);
    EXPECT_NE(events(event).back().find(" reason=\"" + c.reason + "\""), std::string::npos) << events(event).back();
  }
}

// The child ends while a process it started holds its output open: the run
// ends soon after the child (its output read for a short while more), with
// the child's status, and the child's group is ended.
TEST_F(SupervisorTest, AChildThatEndsWhileItsOwnChildHoldsItsOutputEndsItsRun) {
  Bridges bridges;
  const std::filesystem::path pid_file = home() / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  auto id = add("agent", shell("sleep 1000 & echo $! > '" + pid_file.string() + "'; echo last; exit 3"), sv::Never{},
                bridges);
  ASSERT_TRUE(eventually([&] { return !row(id); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(count("exited_no_restart"), 1u);
  EXPECT_NE(events("exited_no_restart").back().find("reason=\"process exited with exit status: 3\""), std::string::npos)
      << events("exited_no_restart").back();
  EXPECT_EQ(bridges.output->lines(), std::vector<std::string>{"last"});
  const pid_t grandchild = std::stoi(hm_test::read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); })) << "the child's group was not ended";
}

TEST_F(SupervisorTest, EventsOfAStoppedGenerationAreIgnored) {
  Bridges bridges;
  bridges.mode = Mode::UntilEof;  // reports Exited when its child is killed
  auto id = add("plugin", SpawnSpec("/bin/cat"), plugin_policy(), bridges);
  ASSERT_TRUE(eventually([&] { return in_state(id, ProcessPhase::Running, ""); }));

  call(supervisor->force_restart(id));
  EXPECT_TRUE(in_state(id, ProcessPhase::Running, ""));
  // The first generation's end reaches the owner before this stop does.
  call(supervisor->force_stop(id));
  EXPECT_TRUE(in_state(id, ProcessPhase::Stopped, "stopped by user"));
  EXPECT_EQ(count("crashed"), 0u);
  EXPECT_EQ(*bridges.made, 2);
  for (pid_t pid : spawned_pids()) EXPECT_FALSE(alive(pid));
}

TEST_F(SupervisorTest, SubscriberThatFallsBehindIsToldItLagged) {
  auto feed = supervisor->subscribe();
  Bridges bridges;
  // Three events each: Pending, Spawning, Stopped.
  std::vector<ProcessId> ids;
  for (int i = 0; i < 30; ++i)
    ids.push_back(add("p" + std::to_string(i), SpawnSpec("/nonexistent/x"), sv::Never{}, bridges));
  ASSERT_TRUE(eventually([&] { return supervisor->snapshots().empty(); }));
  auto first = call(feed.recv());
  ASSERT_EQ(first.index(), 1u);
  EXPECT_EQ(std::get<1>(first).missed, 90u - sv::kEventCapacity);
  auto next = call(feed.recv());
  EXPECT_EQ(next.index(), 0u);
}

// The channel monitor reads the list when it hears an event: had the list not
// shown the change yet, the last change of a burst (a plug-in running again
// after its crash) would never reach the status popup. Many processes at
// once, so that reports and reads cross often.
TEST_F(SupervisorTest, AnEventsSubscriberFindsTheChangeInTheList) {
  // Each process only moves on, to a back-off that lasts: Pending, Spawning,
  // Running, Backoff, four events each, all kept for a subscriber that is slow.
  constexpr int kProcesses = 12;
  static_assert(4 * kProcesses <= sv::kEventCapacity);
  const auto rank = [](ProcessPhase phase) {
    switch (phase) {
      case ProcessPhase::Pending:
        return 0;
      case ProcessPhase::Spawning:
        return 1;
      case ProcessPhase::Running:
        return 2;
      case ProcessPhase::Backoff:
        return 3;
      case ProcessPhase::Stopped:
        break;
    }
    return 4;
  };
  std::mutex mutex;
  std::vector<std::string> stale;
  auto watch = [&](common::sync::BroadcastReceiver<sv::ProcessEvent> feed) -> asio::awaitable<void> {
    for (int backed_off = 0; backed_off < kProcesses;) {
      auto got = co_await feed.recv();
      auto* event = std::get_if<sv::ProcessEvent>(&got);
      if (!event) break;
      std::optional<sv::ProcessSnapshot> listed = row(event->id);
      if (!listed || rank(listed->phase) < rank(event->phase)) {
        std::lock_guard lock(mutex);
        stale.push_back("#" + sv::to_string(event->id) + " " + std::to_string(rank(event->phase)) + " listed as " +
                        (listed ? std::to_string(rank(listed->phase)) : "absent"));
      }
      if (event->phase == ProcessPhase::Backoff) ++backed_off;
    }
  };
  auto watching = env.start(watch(supervisor->subscribe()));
  Bridges bridges;
  std::vector<std::future<ProcessId>> adding;
  for (int i = 0; i < kProcesses; ++i)
    adding.push_back(
        env.start(supervisor->register_process("p" + std::to_string(i), ProcessKind::ChannelPlugin, shell("exit 1"),
                                               sv::Backoff{1h, std::nullopt}, bridges.factory())));
  for (auto& a : adding) a.get();
  const bool seen = watching.wait_for(20s) == std::future_status::ready;
  // Gone, the supervisor closes its events, which ends the watch.
  if (!seen) supervisor.reset();
  watching.get();
  EXPECT_TRUE(seen) << "not every process was seen backing off";
  EXPECT_EQ(stale, std::vector<std::string>{}) << "events came before the list showed them";
}

TEST_F(SupervisorTest, UnknownIdsAreRefused) {
  const std::function<asio::awaitable<void>(ProcessId)> operations[] = {
      [&](ProcessId id) { return supervisor->unregister(id); },
      [&](ProcessId id) { return supervisor->force_stop(id); },
      [&](ProcessId id) { return supervisor->restart(id, true); },
      [&](ProcessId id) { return supervisor->force_restart(id); },
      [&](ProcessId id) { return supervisor->start(id); },
  };
  for (const auto& op : operations) {
    try {
      call(op(ProcessId{12}));
      ADD_FAILURE() << "no error";
    } catch (const sv::ProcessError& e) {
      EXPECT_STREQ(e.what(), "process #12 is not registered");
    }
  }
  supervisor->touch(ProcessId{12});
  call(supervisor->tick());  // an empty table is answered at once
  EXPECT_TRUE(supervisor->snapshots().empty());
}

TEST_F(SupervisorTest, RegistrationIdsAndTheSortedList) {
  Bridges bridges;
  auto b = add("beta", SpawnSpec("/bin/cat"), plugin_policy(), bridges);
  EXPECT_TRUE(row(b)) << "the row is there as soon as register returns";
  auto a1 = add("alpha", SpawnSpec("/bin/cat"), plugin_policy(), bridges);
  auto a2 = add("alpha", SpawnSpec("/bin/cat"), plugin_policy(), bridges);
  EXPECT_EQ(b.value, 1u);
  EXPECT_EQ(a1.value, 2u);
  EXPECT_EQ(a2.value, 3u);
  auto rows = supervisor->snapshots();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "alpha");
  EXPECT_EQ(rows[1].label, "alpha");
  EXPECT_EQ(rows[2].label, "beta");
  EXPECT_EQ(rows[2].kind, ProcessKind::ChannelPlugin);
}

TEST_F(SupervisorMockTimeTest, StartStopAndRestartOfABackoffProcess) {
  Bridges bridges;
  auto id = add("plugin", SpawnSpec("/bin/cat"), plugin_policy(), bridges);
  ASSERT_TRUE(eventually([&] { return in_state(id, ProcessPhase::Running, ""); }));
  tick_every_second();

  call(supervisor->start(id));  // already running: nothing changes
  call(supervisor->force_stop(id));
  EXPECT_TRUE(in_state(id, ProcessPhase::Stopped, "stopped by user"));
  EXPECT_EQ(*bridges.made, 1);
  call(supervisor->force_stop(id));
  EXPECT_TRUE(in_state(id, ProcessPhase::Stopped, "stopped by user"));
  advance(1000s);  // a stopped process waits to be started
  EXPECT_TRUE(is(id, ProcessPhase::Stopped));

  auto feed = supervisor->subscribe();
  call(supervisor->start(id));
  ASSERT_TRUE(eventually([&] { return in_state(id, ProcessPhase::Running, ""); }));
  std::vector<ProcessPhase> phases;
  for (int i = 0; i < 3; ++i) phases.push_back(std::get<0>(call(feed.recv())).phase);
  // Each event carries the phase current when the manager handles it, so on a
  // loaded machine an early report may already read a later phase: the three
  // never go back along Backoff, Spawning, Running, and the last is Running.
  const auto step = [](ProcessPhase phase) {
    switch (phase) {
      case ProcessPhase::Backoff:
        return 0;
      case ProcessPhase::Spawning:
        return 1;
      case ProcessPhase::Running:
        return 2;
      default:
        return -1;
    }
  };
  EXPECT_NE(step(phases[0]), -1);
  EXPECT_LE(step(phases[0]), step(phases[1]));
  EXPECT_LE(step(phases[1]), step(phases[2]));
  EXPECT_EQ(phases[2], ProcessPhase::Running);
  EXPECT_EQ(*bridges.made, 2);

  // A restart with the flag clear from Stopped spawns at once; the reply says so.
  call(supervisor->force_stop(id));
  call(supervisor->force_restart(id));
  EXPECT_TRUE(in_state(id, ProcessPhase::Running, ""));
  EXPECT_EQ(*bridges.made, 3);

  // With the flag set it counts as a failure and waits for its delay.
  call(supervisor->restart(id, true));
  EXPECT_TRUE(in_state(id, ProcessPhase::Backoff, "watchdog restart requested"));
  advance(4s);
  EXPECT_TRUE(is(id, ProcessPhase::Backoff));
  advance(1s);
  ASSERT_TRUE(eventually([&] { return in_state(id, ProcessPhase::Running, ""); }));
  EXPECT_EQ(*bridges.made, 4);
  EXPECT_EQ(count("crashed"), 0u);
}

TEST_F(SupervisorTest, RestartReportsTheErrorOfItsSpawn) {
  hm_test::TempDir dir;
  const fs::path tool = dir.path() / "tool";
  hm_test::write_script(tool, "exec cat");
  Bridges bridges;
  auto id = add("plugin", SpawnSpec(tool.string()), plugin_policy(), bridges);
  ASSERT_TRUE(eventually([&] { return in_state(id, ProcessPhase::Running, ""); }));

  fs::remove(tool);
  try {
    call(supervisor->force_restart(id));
    ADD_FAILURE() << "no error";
  } catch (const sv::ProcessError& e) {
    EXPECT_EQ(e.kind(), sv::ProcessError::Kind::Spawn);
    EXPECT_EQ(std::string(e.what()), "failed to spawn " + tool.string() + ": No such file or directory");
  }
  EXPECT_TRUE(is(id, ProcessPhase::Backoff));
}

TEST_F(SupervisorTest, ChildGetsTheRecipesEnvironmentDirectoryAndPath) {
  hm_test::TempDir bin;
  hm_test::TempDir work;
  hm_test::write_script(bin.path() / "hm-probe-tool", "echo \"$X $(pwd) $PATH\"");
  SpawnSpec spec("hm-probe-tool");
  spec.add_env("PATH", bin.path().string()).add_env("X", "first").add_env("X", "second");
  spec.cwd = work.path();
  Bridges bridges;
  add("agent", std::move(spec), sv::Never{}, bridges);
  ASSERT_TRUE(eventually([&] { return !bridges.output->lines().empty(); }));
  EXPECT_EQ(bridges.output->lines()[0], "second " + work.path().string() + " " + bin.path().string());
}

TEST_F(SupervisorTest, StandardErrorIsLoggedLineByLine) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string e_acute = "\xC3\xA9";
  std::string cut_characters = "x";
  for (int i = 0; i < 32767; ++i) cut_characters += e_acute;
  struct Case {
    std::string script;
    std::vector<std::string> fields;  // of each "stderr" event, after "line="
  };
  const Case cases[] = {
      // A byte that is not UTF-8 is shown as U+FFFD and the lines after it still come.
      {"printf 'one\\r\\ntwo\\n\\377bad\\nthree' >&2",
       {"\"one\"", "\"two\"", "\"" + replacement + "bad\"", "\"three\""}},
      // A line is cut at 64 KiB and the rest of it dropped, with their count.
      {"head -c 200000 /dev/zero | tr '\\0' x >&2; printf '\\nafter\\n' >&2",
       {"\"" + std::string(65536, 'x') + "\" dropped_bytes=134464", "\"after\""}},
      {"head -c 65536 /dev/zero | tr '\\0' y >&2; echo >&2", {"\"" + std::string(65536, 'y') + "\""}},
      // The cut does not split a character: 1 + 2 × 40,000 bytes keep 65,535.
      {"printf x >&2; yes " + e_acute + " | head -n 40000 | tr -d '\\n' >&2",
       {"\"" + cut_characters + "\" dropped_bytes=14466"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Bridges bridges;
    const size_t before = count("stderr");
    add("agent", shell(c.script), sv::Never{}, bridges);
    EXPECT_TRUE(eventually([&] { return count("stderr") >= before + c.fields.size(); }));
    auto lines = events("stderr");
    EXPECT_EQ(lines.size(), before + c.fields.size());
    if (lines.size() < before + c.fields.size()) continue;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const std::string expected = "kind=channel_plugin label=\"agent\" event=stderr line=" + c.fields[i];
      const std::string& got = lines[before + i];
      EXPECT_TRUE(got.size() >= expected.size() &&
                  got.compare(got.size() - expected.size(), expected.size(), expected) == 0)
          << "line " << i << ": " << got.substr(0, 200) << " (" << got.size() << " bytes)";
    }
  }
}

// A child whose message is not UTF-8 keeps its standard error open: the
// logger reads on, so the child's next write does not die of SIGPIPE.
TEST_F(SupervisorTest, ChildThatWritesLatinOneIsNotKilledByItsNextWrite) {
  hm_test::TempDir dir;
  const fs::path go = dir.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  Bridges bridges;
  auto id = add("plugin", shell("printf 'caf\\351\\n' >&2; read x < " + go.string() + "; echo after >&2; exec cat"),
                plugin_policy(), bridges);
  ASSERT_TRUE(eventually([&] { return count("stderr") == 1; }));
  EXPECT_NE(events("stderr")[0].find("line=\"caf\xEF\xBF\xBD\""), std::string::npos) << events("stderr")[0];
  // Only now may the child write again.
  std::ofstream(go) << "go\n";
  ASSERT_TRUE(eventually([&] { return count("stderr") == 2; }));
  EXPECT_NE(events("stderr")[1].find("line=\"after\""), std::string::npos);
  EXPECT_TRUE(in_state(id, ProcessPhase::Running, ""));
  EXPECT_EQ(count("crashed"), 0u);
  EXPECT_EQ(*bridges.made, 1);
}

TEST_F(SupervisorMockTimeTest, TickLoopTicksAtOnceAndThenEveryIntervalSkippingLateTicks) {
  Bridges bridges;
  // Base 0: every tick retries the spawn.
  auto id = add("plugin", SpawnSpec("/nonexistent/x"), sv::Backoff{0s, std::nullopt}, bridges);
  auto failed_again = [&](size_t times) {
    return eventually([&] { return count("spawn_failed") == times && is(id, ProcessPhase::Backoff); });
  };
  ASSERT_TRUE(failed_again(1));
  sv::Supervisor::spawn_tick_loop(supervisor, 1s);
  EXPECT_TRUE(failed_again(2)) << "the first tick was not immediate";
  advance(999ms);
  EXPECT_TRUE(is(id, ProcessPhase::Backoff)) << "ticked before its time";
  advance(1ms);
  EXPECT_TRUE(failed_again(3));
  // Ten intervals late: one tick, not a burst of ten.
  advance(10s);
  EXPECT_TRUE(failed_again(4));
  env.run_until_idle();
  EXPECT_TRUE(is(id, ProcessPhase::Backoff)) << "another tick was queued";
  advance(999ms);
  EXPECT_TRUE(is(id, ProcessPhase::Backoff));
  EXPECT_EQ(count("spawn_failed"), 4u);
}

// With one runtime thread, a timer keeps its time while children start and
// stop with grace periods (a SIGTERM-deaf child, a bridge that ignores its stop).
TEST_F(SupervisorTest, StopReturnsOnceEveryChildIsStoppedAndEveryTaskHasEnded) {
  Bridges bridges;
  auto cat = add("cat", SpawnSpec("/bin/cat"), plugin_policy(), bridges);
  // Ignores SIGTERM: stopped by the tree kill's SIGKILL after its grace period.
  auto deaf = add("deaf", shell("trap '' TERM; echo up >&2; while :; do sleep 1; done"), sv::Never{}, bridges);
  auto crashing = add("crashing", shell("exit 1"), plugin_policy(), bridges);
  ASSERT_TRUE(eventually(
      [&] { return is(cat, ProcessPhase::Running) && count("stderr") == 1 && is(crashing, ProcessPhase::Backoff); }));
  (void)deaf;
  const auto children = spawned_pids();

  call(supervisor->stop());
  EXPECT_EQ(*bridges.live, 0) << "a generation's task was still running";
  EXPECT_TRUE(supervisor->snapshots().empty()) << "the list still showed the stopped processes";
  for (pid_t pid : children) EXPECT_EQ(::kill(pid, 0), -1) << pid << " was not stopped and reaped";
  EXPECT_EQ(count("bridge_shutdown_timeout"), 0u);
  try {
    call(supervisor->force_stop(cat));
    ADD_FAILURE() << "no error";
  } catch (const sv::ProcessError& e) {
    EXPECT_EQ(e.kind(), sv::ProcessError::Kind::UnknownProcess);
  }
}

// With the handle still held, only the stop's cancellation can end the tick
// loop's wait for its next tick.
TEST_F(SupervisorMockTimeTest, StopEndsTheTickLoopWhileTheHandleIsHeld) {
  tick_every_second();
  env.run_until_idle();  // ticked once; waits for the next tick
  auto stopped = env.start(supervisor->stop(50ms));
  ASSERT_TRUE(eventually([&] { return stopped.wait_for(0s) == std::future_status::ready; }))
      << "the stop waited for the tick loop";
  stopped.get();
}

// Requests that reach a Never process while it ends on its own: its owner
// answers them before it goes, as a stopped process does.
TEST_F(SupervisorMockTimeTest, RequestsQueuedOnAnEndingProcessAreAnswered) {
  Bridges bridges;
  // The bridge ends at once (no output); the child runs on until the owner
  // gives up waiting for its exit and terminates it.
  auto id = add("agent", shell("exec >&-; sleep 1000"), sv::Never{}, bridges);
  ASSERT_TRUE(eventually([&] { return *bridges.made == 1 && *bridges.live == 0; }));
  env.run_until_idle();  // the owner now waits for the child, with the requests' commands queued behind
  ASSERT_TRUE(row(id));
  auto stopped = env.start(supervisor->force_stop(id));
  auto restarted = env.start(supervisor->force_restart(id));
  ASSERT_TRUE(eventually([&] { return restarted.wait_for(0s) == std::future_status::ready; }));
  EXPECT_NO_THROW(stopped.get()) << "its child is stopped: what a stop asks for";
  try {
    restarted.get();
    ADD_FAILURE() << "restarted a process that has ended";
  } catch (const sv::ProcessError& e) {
    EXPECT_EQ(e.kind(), sv::ProcessError::Kind::UnknownProcess);
  }
  EXPECT_EQ(count("exited"), 1u);
  EXPECT_FALSE(row(id));
}

// The bridge's own grace period runs on mock time and never ends here, so
// only the stop's hard cancellation (after its grace, in real time) can end
// the generation.
TEST_F(SupervisorMockTimeTest, StopCancelsHardWhatOutlastsItsGrace) {
  Bridges bridges;
  bridges.mode = Mode::IgnoreStop;
  // The grandchild ignores SIGTERM; the child's shell waits for it.
  add("agent", shell("(trap '' TERM; exec sleep 1000) & echo $!; wait"), sv::Never{}, bridges);
  ASSERT_TRUE(eventually([&] { return !bridges.output->lines().empty(); }));
  const pid_t grandchild = std::stoi(bridges.output->lines()[0]);
  const pid_t child = spawned_pids().at(0);

  call(supervisor->stop(50ms));
  EXPECT_EQ(*bridges.live, 0);
  // Killed at once; the reaper may still be on its way to it.
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
  EXPECT_EQ(end_signal(grandchild), SIGKILL);
  EXPECT_EQ(count("bridge_shutdown_timeout"), 0u) << "the bridge's grace period ran out, not the stop's";
}

TEST_F(SupervisorTest, NoRuntimeThreadIsBlocked) {
  Runtime single(1);
  auto lone = sv::Supervisor::create(single.executor(), registry);
  std::atomic<bool> stop{false};
  auto heartbeat = [&]() -> asio::awaitable<Clock::duration> {
    Clock::duration worst{};
    while (!stop) {
      auto before = Clock::now();
      co_await hm_test::async_sleep(5ms);
      worst = std::max(worst, Clock::now() - before - 5ms);
    }
    co_return worst;
  };
  auto late = single.start(heartbeat());
  Bridges deaf;
  Bridges stubborn;
  stubborn.mode = Mode::IgnoreStop;
  auto stops = [&]() -> asio::awaitable<void> {
    auto a = co_await lone->register_process("deaf", ProcessKind::ChannelPlugin,
                                             shell("trap '' TERM; echo up; while :; do sleep 1; done"), sv::Never{},
                                             deaf.factory());
    auto b = co_await lone->register_process("stubborn", ProcessKind::AcpAgent, SpawnSpec("/bin/cat"), sv::Never{},
                                             stubborn.factory());
    while (deaf.output->lines().empty()) co_await hm_test::async_sleep(5ms);
    co_await lone->force_stop(a);
    co_await lone->force_stop(b);
  };
  single.start(stops()).get();
  stop = true;
  // A blocked thread would be late by a grace period (400 ms) or more.
  EXPECT_LT(late.get(), 300ms);
  lone.reset();
}

using DeskOutcome = sv::generation::SpawnDesk::Outcome;

// The text of each outcome in turn, as its receiver gets it.
asio::awaitable<std::vector<std::string>> received(std::vector<common::sync::Reply<DeskOutcome>>& replies) {
  std::vector<std::string> got;
  for (auto& reply : replies) {
    DeskOutcome outcome = co_await reply.get();
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    } catch (const std::exception& e) {
      got.emplace_back(e.what());
    }
  }
  co_return got;
}

// The blocking pool hands spawned children to the desk from its own threads:
// each must reach its receiver once, whether it came before the desk's task
// ran or while it waited, with several threads handing over at once (a lost
// wake-up leaves an owner waiting for good). Once the task has ended the desk
// refuses, and the pool thread answers with the outcome it kept.
TEST(SupervisorSpawnDesk, EveryHandOverReachesItsReceiverOnce) {
  constexpr int kEarly = 3;
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  Runtime runtime;
  auto desk = std::make_shared<sv::generation::SpawnDesk>();
  std::vector<common::sync::Reply<DeskOutcome>> replies;
  std::vector<std::shared_ptr<sv::generation::SpawnDesk::Sender>> senders;
  std::vector<std::string> expected;
  for (int i = 0; i < kEarly + kThreads * kEach; ++i) {
    auto [tx, rx] = common::sync::reply<DeskOutcome>();
    replies.push_back(std::move(rx));
    senders.push_back(std::make_shared<sv::generation::SpawnDesk::Sender>(std::move(tx)));
    expected.push_back("child " + std::to_string(i));
  }
  std::atomic<int> refused{0};
  auto hand_over = [&](int i) {
    DeskOutcome outcome = std::make_exception_ptr(std::runtime_error(expected[i]));
    if (!desk->hand_over(senders[i], outcome)) ++refused;
  };

  for (int i = 0; i < kEarly; ++i) hand_over(i);
  common::TaskGroup group(runtime.executor(), "desk");
  ASSERT_TRUE(group.spawn(asio::make_strand(runtime.executor()), sv::generation::SpawnDesk::serve(desk)));
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&, t] {
      // Paced, so that many hand-overs find the desk's task between two
      // reads, handing children on.
      for (int i = 0; i < kEach; ++i) {
        hand_over(kEarly + t * kEach + i);
        std::this_thread::sleep_for(20us);
      }
    });
  for (auto& thread : pool) thread.join();
  auto got = runtime.start(received(replies));
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "a child handed over never reached its receiver";
  EXPECT_EQ(got.get(), expected);
  EXPECT_EQ(refused.load(), 0);

  group.cancel(asio::cancellation_type::total);
  ASSERT_TRUE(runtime.run_until([&] { return group.size() == 0; }))
      << "the desk's task did not end at its cancellation";
  auto [tx, rx] = common::sync::reply<DeskOutcome>();
  auto late = std::make_shared<sv::generation::SpawnDesk::Sender>(std::move(tx));
  DeskOutcome outcome = std::make_exception_ptr(std::runtime_error("late"));
  EXPECT_FALSE(desk->hand_over(late, outcome));
  ASSERT_TRUE(late) << "a refused hand-over keeps its reply for the pool thread";
  EXPECT_TRUE(std::get<std::exception_ptr>(outcome)) << "a refused hand-over keeps its outcome";
}

TEST(SupervisorGlobal, OneHandleForTheProcess) {
  // The process-wide supervisor lives as long as the process, with its runtime.
  static auto* io = new asio::io_context;
  static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
  (void)guard;
  std::thread runner([] { io->run(); });

  std::vector<std::shared_ptr<sv::Supervisor>> seen(8);
  std::vector<std::thread> callers;
  for (auto& slot : seen) callers.emplace_back([&slot] { slot = sv::Supervisor::global(io->get_executor()); });
  for (auto& t : callers) t.join();
  for (auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(sv::Supervisor::global(io->get_executor()), seen[0]);
  EXPECT_TRUE(seen[0]->snapshots().empty());
  // The supervisor stays (no later case of this process may make another),
  // its tasks simply no longer run.
  io->stop();
  runner.join();
}

}  // namespace
