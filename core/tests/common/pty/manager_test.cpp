#include "common/pty/manager.hpp"

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/process/registry.hpp"
#include "common/process/supervisor.hpp"
#include "common/process/table.hpp"
#include "common/pty/runtime.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <random>
#include <regex>

namespace common::pty::manager {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace supervisor = common::process::supervisor;
namespace table = common::process::table;
using common::pty::runtime::PtyRunState;
using common::pty::runtime::PtySize;
using common::pty::runtime::PtyTool;
using hm_test::eventually;
using namespace std::chrono_literals;

// The scrollback as text.
std::string screen(const AttachHandles& handles) {
  auto bytes = handles.scrollback->dump();
  return std::string(bytes.begin(), bytes.end());
}

// Types `line` into the session and waits for "<tag>:<number>:" in its
// output; the number, or -1.
pid_t typed_pid(const AttachHandles& handles, const std::string& line, const std::string& tag) {
  handles.writer->write(line + "\n");
  const std::regex said(tag + ":([0-9]+):");
  pid_t pid = -1;
  EXPECT_TRUE(eventually([&] {
    std::string text = screen(handles);
    std::smatch m;
    if (std::regex_search(text, m, said)) pid = std::stoi(m[1]);
    return pid > 0;
  })) << screen(handles);
  return pid;
}

// Waits until `pid` runs the program `name`.
bool runs(pid_t pid, const std::string& name) {
  return eventually([&] {
    auto p = table::read_process(pid);
    return p && p->name == name;
  });
}

class PtySessions : public hm_test::TempHomeTest {
 protected:
  hm_test::pty::Pool pool;
  common::pty::session::SharedRegistry registry = common::pty::session::new_registry();
  PtySessionManager manager = PtySessionManager::from_registry(registry, pool.executor());

  ~PtySessions() override { pool.run(manager.stop()); }

  static SessionId id(const std::string& text) { return *SessionId::parse(text); }

  std::optional<PtySessionSummary> row(const std::string& session_id) const {
    for (auto& r : manager.list_sessions())
      if (r.session_id == session_id) return r;
    return std::nullopt;
  }

  static bool shows(const AttachHandles& handles, const std::string& text) {
    return screen(handles).find(text) != std::string::npos;
  }

  // Living processes (zombies aside) of a terminal session.
  static std::vector<table::ProcessInfo> members(pid_t sid) {
    std::vector<table::ProcessInfo> out;
    for (auto& [pid, p] : table::snapshot())
      if (p.session == sid && !p.zombie) out.push_back(p);
    return out;
  }

  // The shell's own process id, which is its session's id, as it says it.
  static pid_t shell_pid(const AttachHandles& handles) { return typed_pid(handles, "echo \"sid:$$:\"", "sid"); }
};

// Every notice with the listing read right after it.
class Notices {
 public:
  Notices(PtySessionManager& manager, hm_test::pty::Pool& pool)
      : pool_(pool), seen_(std::make_shared<Seen>()), tasks_(pool.executor(), "notices") {
    tasks_.spawn(asio::make_strand(pool.io()), follow(seen_, manager, manager.subscribe_changes()));
  }
  // A cancelled wait loses no notice, unlike one raced against a timer.
  ~Notices() { pool_.run(tasks_.stop(0ms)); }
  std::size_t count() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->rows.size();
  }
  std::vector<PtySessionSummary> at(std::size_t i) const {
    std::lock_guard lock(seen_->mutex);
    return seen_->rows.at(i);
  }
  bool reach(std::size_t n) const {
    return eventually([&] { return count() >= n; });
  }

 private:
  struct Seen {
    std::mutex mutex;
    std::vector<std::vector<PtySessionSummary>> rows;
  };
  // Holds its own copies: it may run on while the test's objects go.
  static asio::awaitable<void> follow(std::shared_ptr<Seen> seen, PtySessionManager manager,
                                      common::sync::BroadcastReceiver<ChangeNotice> rx) {
    for (;;) {
      auto got = co_await rx.recv();
      if (std::holds_alternative<common::sync::Closed>(got)) co_return;
      auto rows = manager.list_sessions();
      std::lock_guard lock(seen->mutex);
      seen->rows.push_back(std::move(rows));
    }
  }
  hm_test::pty::Pool& pool_;
  std::shared_ptr<Seen> seen_;
  common::TaskGroup tasks_;
};

TEST_F(PtySessions, GenericSessionHasItsSizeTermAndNoNoColor) {
  hm_test::ScopedEnv no_color("NO_COLOR", "1");
  auto created = manager.create_session(PtyTool::Generic, std::nullopt, std::nullopt, std::nullopt, PtySize{100, 30});
  auto handles = manager.attach_handles(id(created.session_id));
  ASSERT_TRUE(handles);
  handles->writer->write("stty size; echo $TERM; echo \"nc:${NO_COLOR-unset}:\"\n");
  EXPECT_TRUE(eventually([&] { return shows(*handles, "nc:unset:"); })) << screen(*handles);
  EXPECT_TRUE(shows(*handles, "30 100\r\n")) << screen(*handles);
  EXPECT_TRUE(shows(*handles, "\nxterm-256color\r\n")) << screen(*handles);
}

TEST_F(PtySessions, ListingAndCreatedRecordsCarryTheMetadata) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto plain =
      manager.create_session(PtyTool::Generic, home().string(), std::nullopt, std::string("dark"), std::nullopt);
  CommandSessionRequest request;
  request.tool = PtyTool::Codex;
  request.command = "sleep 30";
  request.profile_id = "p1";
  request.profile_label = "Profile one";
  request.launch_target = "terminal";
  request.project_path = home().string();
  auto command = manager.create_command_session(request);

  EXPECT_NE(plain.session_id, command.session_id);
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(plain.session_id, form));
  EXPECT_EQ(plain.tool, PtyTool::Generic);
  EXPECT_EQ(plain.project_path, home().string());
  EXPECT_EQ(plain.profile_id, std::nullopt);
  EXPECT_GE(plain.created_at, before);
  EXPECT_LE(plain.created_at, before + 5);
  EXPECT_EQ(command.tool, PtyTool::Codex);
  EXPECT_EQ(command.profile_id, "p1");
  EXPECT_EQ(command.profile_label, "Profile one");
  EXPECT_EQ(command.launch_target, "terminal");

  ASSERT_TRUE(eventually([&] { return manager.list_sessions().size() == 2; }));
  auto listed = row(command.session_id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->tool, PtyTool::Codex);
  EXPECT_EQ(listed->status, PtyRunState::running(PtyTool::Codex));
  EXPECT_EQ(listed->created_at, command.created_at);
  EXPECT_EQ(listed->project_path, home().string());
  EXPECT_EQ(listed->profile_id, "p1");
  EXPECT_EQ(listed->profile_label, "Profile one");
  EXPECT_EQ(listed->launch_target, "terminal");
  EXPECT_EQ(listed->tmux_session, std::nullopt);

  EXPECT_FALSE(manager.attach_handles(SessionId::random()));
  EXPECT_FALSE(manager.delete_session(SessionId::random()));
}

TEST_F(PtySessions, ExitedSessionIsListedThenForgottenWithNoticesInOrder) {
  Notices notices(manager, pool);
  auto created = manager.create_session(PtyTool::Generic, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(notices.reach(2));  // registered, then Running
  EXPECT_EQ(row(created.session_id)->status, PtyRunState::running(PtyTool::Generic));
  auto handles = manager.attach_handles(id(created.session_id));
  ASSERT_TRUE(handles);
  // The background job keeps the terminal open for a moment after the shell
  // has gone, so the exited state can be seen before the session is dropped.
  handles->writer->write("sleep 1 & exit 3\n");
  ASSERT_TRUE(notices.reach(4)) << screen(*handles);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(notices.count(), 4u);

  ASSERT_EQ(notices.at(0).size(), 1u);
  EXPECT_EQ(notices.at(0)[0].session_id, created.session_id);
  ASSERT_EQ(notices.at(2).size(), 1u);
  EXPECT_EQ(notices.at(2)[0].status, PtyRunState::exited(PtyTool::Generic, 3));
  EXPECT_TRUE(notices.at(3).empty());
  EXPECT_TRUE(manager.list_sessions().empty());
  EXPECT_EQ(handles->state.get(), PtyRunState::exited(PtyTool::Generic, 3));
}

TEST_F(PtySessions, ScrollbackKeepsTheLastTwoMebibytesOfOutput) {
  std::string data(3 * 1024 * 1024, ' ');
  std::mt19937 random(7);
  for (auto& c : data) c = static_cast<char>('a' + random() % 26);
  const fs::path file = home() / "output.txt";
  hm_test::write_file(file, data);

  Notices notices(manager, pool);
  CommandSessionRequest request;
  // Output processing off, so the bytes arrive as the file holds them.
  request.command =
      "bash -c " + common::pty::runtime::shell_quote(
                       "stty -opost; cat " + common::pty::runtime::shell_quote(file.string()) + "; exec sleep 300");
  auto created = manager.create_command_session(request);
  auto handles = manager.attach_handles(id(created.session_id));
  ASSERT_TRUE(handles);
  const std::string tail = data.substr(data.size() - 2'097'152);
  ASSERT_TRUE(eventually([&] { return screen(*handles).ends_with(tail.substr(tail.size() - 4096)); }));
  EXPECT_TRUE(screen(*handles) == tail);
  ASSERT_TRUE(notices.reach(2));

  EXPECT_TRUE(manager.delete_session(id(created.session_id)));
  EXPECT_FALSE(manager.delete_session(id(created.session_id)));
  EXPECT_FALSE(manager.attach_handles(id(created.session_id)));
  // The delete's notice, then the killed child's state; the clean-up finds
  // the session gone and says nothing more.
  ASSERT_TRUE(notices.reach(4));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(notices.count(), 4u);
  EXPECT_TRUE(notices.at(2).empty());
  EXPECT_EQ(handles->state.get(), PtyRunState::exited(PtyTool::Generic, 128 + SIGHUP));
}

TEST_F(PtySessions, DeleteStopsTheWholeTerminalSession) {
  auto created = manager.create_session(PtyTool::Generic, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto handles = manager.attach_handles(id(created.session_id));
  ASSERT_TRUE(handles);
  const pid_t sid = shell_pid(*handles);
  ASSERT_GT(sid, 0);
  // A plain background job, and one that ignores the hang-up.
  handles->writer->write("sleep 300 & (trap '' HUP; exec sleep 301) &\n");
  ASSERT_TRUE(eventually([&] {
    auto m = members(sid);
    return std::count_if(m.begin(), m.end(), [](const auto& p) { return p.name == "sleep"; }) == 2;
  }));

  ASSERT_TRUE(manager.delete_session(id(created.session_id)));
  EXPECT_TRUE(eventually([&] { return members(sid).empty(); }, 5s));
  for (const auto& p : members(sid)) ADD_FAILURE() << "left: " << p.pid << " " << p.name;
}

TEST_F(PtySessions, DeleteReleasesATerminalThatAJobOfAnotherSessionHolds) {
  auto created = manager.create_session(PtyTool::Generic, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto handles = manager.attach_handles(id(created.session_id));
  ASSERT_TRUE(handles);
  ASSERT_GT(shell_pid(*handles), 0);
  ASSERT_GT(hm_test::pty::master_descriptors(), 0u);
  // The job leaves the terminal's session, so the hang-up misses it, and it
  // keeps the terminal open.
  const pid_t job = typed_pid(*handles, "setsid sh -c 'echo job:$$:; exec sleep 300' &", "job");
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      if (auto p = pid > 0 ? table::read_process(pid) : std::nullopt) table::signal_checked(*p, SIGKILL);
    }
  } kill_job{job};
  ASSERT_TRUE(runs(job, "sleep"));

  ASSERT_TRUE(manager.delete_session(id(created.session_id)));
  EXPECT_TRUE(eventually([] { return hm_test::pty::master_descriptors() == 0; }));
  // The session's tasks have ended: its state is closed.
  EXPECT_TRUE(hm_test::pty::closes(pool, handles->state));
}

TEST_F(PtySessions, KillAllOfTheChildRegistryShowsInTheState) {
  // The registry's handle reaps a killed child at once; several sessions, so
  // that losing that race anywhere shows.
  std::vector<AttachHandles> sessions;
  for (int i = 0; i < 6; ++i) {
    CommandSessionRequest request;
    request.command = "sleep 300";
    auto created = manager.create_command_session(request);
    ASSERT_TRUE(runs(registry->find(id(created.session_id))->bridge.child->pid(), "sleep"));
    sessions.push_back(*manager.attach_handles(id(created.session_id)));
  }
  common::process::registry::ChildRegistry::global()->kill_all();
  for (auto& handles : sessions) {
    EXPECT_TRUE(eventually([&] { return handles.state.get().kind == PtyRunState::Kind::Exited; }));
    EXPECT_EQ(handles.state.get(), PtyRunState::exited(PtyTool::Generic, 128 + SIGKILL));
  }
}

TEST_F(PtySessions, SpawnFailureRegistersNothing) {
  Notices notices(manager, pool);
  CommandSessionRequest request;
  request.command = "true";
  request.extra_env = {{"PATH", "/nonexistent"}};
  try {
    manager.create_command_session(request);
    FAIL() << "created";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "Failed to spawn command PTY");
    EXPECT_NE(std::string(e.what()).find("Failed to spawn PTY child process"), std::string::npos) << e.what();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(notices.count(), 0u);
  EXPECT_TRUE(manager.list_sessions().empty());
}

// ---------------------------------------------------------------------------
// Real tmux, with a server of the test's own.

class TmuxSessions : public PtySessions {
 protected:
  void SetUp() override {
    if (!hm_test::find_on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
  }
  ~TmuxSessions() override {
    if (hm_test::find_on_path("tmux")) tmux({"kill-server"});
  }

  static hm_test::RunResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), hm_test::find_on_path("tmux")->string());
    return hm_test::run(args);
  }

  hm_test::TempDir sockets;
  hm_test::ScopedEnv tmpdir{"TMUX_TMPDIR", sockets.path().c_str()};
  hm_test::ScopedEnv outer{"TMUX", nullptr};

  bool tmux_has(const std::string& name) {
    auto names = pool.run(common::pty::runtime::list_tmux_sessions());
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

TEST_F(TmuxSessions, NamedSessionIsInTmuxsOwnList) {
  EXPECT_TRUE(pool.run(common::pty::runtime::tmux_available()));
  const std::string name = "it's \"here\"";
  auto created = manager.create_session(PtyTool::Generic, home().string(), name, std::nullopt, PtySize{100, 30});
  EXPECT_TRUE(eventually([&] { return tmux_has(name); }));
  auto listed = row(created.session_id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->tmux_session, name);
  EXPECT_EQ(listed->project_path, home().string());

  // The tmux session outlives the terminal session that started it.
  ASSERT_TRUE(manager.delete_session(id(created.session_id)));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(tmux_has(name));
}

TEST_F(TmuxSessions, SecondAttachDetachesTheFirst) {
  auto first = manager.create_session(PtyTool::Generic, std::nullopt, std::string("work"), std::nullopt, std::nullopt);
  auto first_handles = manager.attach_handles(id(first.session_id));
  ASSERT_TRUE(first_handles);
  ASSERT_TRUE(eventually([&] {
    auto clients = tmux({"list-clients", "-t", "work"});
    return clients.exit_code == 0 && !clients.out.empty();
  }));

  auto second = manager.create_session(PtyTool::Generic, std::nullopt, std::string("work"), std::nullopt, std::nullopt);
  EXPECT_TRUE(eventually([&] { return !row(first.session_id); })) << screen(*first_handles);
  EXPECT_TRUE(shows(*first_handles, "[detached")) << screen(*first_handles);
  EXPECT_EQ(first_handles->state.get(), PtyRunState::exited(PtyTool::Generic, 0));
  auto still = row(second.session_id);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, PtyRunState::running(PtyTool::Generic));
  auto clients = tmux({"list-clients", "-t", "work"});
  EXPECT_EQ(std::count(clients.out.begin(), clients.out.end(), '\n'), 1) << clients.out;
}

TEST_F(TmuxSessions, ListGivesUpOnAServerThatDoesNotAnswer) {
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "stuck", "sleep 300"}).exit_code, 0);
  const pid_t server = std::stoi(tmux({"display-message", "-p", "-t", "stuck", "#{pid}"}).out);
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  auto listing = asio::co_spawn(pool.io(), common::pty::runtime::list_tmux_sessions(300ms), asio::use_future);
  const bool answered = listing.wait_for(20s) == std::future_status::ready;
  ::kill(server, SIGCONT);
  ASSERT_TRUE(answered) << "still waiting for the stopped server";
  EXPECT_TRUE(listing.get().empty());
  // The query's client is gone and reaped: nothing of ours runs or waits to be reaped.
  for (const auto& [pid, p] : table::snapshot())
    if (p.parent == ::getpid()) ADD_FAILURE() << "left: " << pid << " " << p.name << (p.zombie ? " (zombie)" : "");
}

// ---------------------------------------------------------------------------
// Stopping the service.

class ServiceStop : public hm_test::TempHomeTest {};

// A supervised child's session: keeps the lines its child prints until the
// output ends or its generation is stopped.
class LineBridge : public supervisor::ProcessBridge {
 public:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  explicit LineBridge(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}

  asio::awaitable<supervisor::BridgeExit> run(supervisor::ChildStdio stdio) override {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, stdio.out.release());
    std::string buffer;
    for (;;) {
      auto [ec, n] =
          co_await asio::async_read_until(out, asio::dynamic_buffer(buffer), '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::lock_guard lock(lines_->mutex);
      lines_->lines.push_back(buffer.substr(0, n - 1));
      buffer.erase(0, n);
    }
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none ? supervisor::BridgeExit::Exited
                                                                 : supervisor::BridgeExit::Cancelled;
  }

 private:
  std::shared_ptr<Lines> lines_;
};

// Once the stops have returned, nothing of ours is left: no child, no thread
// and no descriptor beyond those of the runtime, and no job of a terminal or
// of a supervised child.
TEST_F(ServiceStop, LeavesNothingOfOursBehind) {
  hm_test::pty::Pool pool;
  // The runtime's reactor and the blocking pool, made on first use and kept
  // for the life of the program, are there before the service starts.
  pool.run(hm_test::async_sleep(0ms));
  pool.run(common::blocking::run([] { return 0; }));
  const auto before = hm_test::pty::Footprint::now();

  // The terminals, each shell with a background job.
  auto terminals = PtySessionManager::from_registry(common::pty::session::new_registry(), pool.executor());
  std::vector<AttachHandles> viewers;
  std::vector<table::ProcessInfo> jobs;
  for (int i = 0; i < 5; ++i) {
    auto created = terminals.create_session(PtyTool::Generic, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    viewers.push_back(*terminals.attach_handles(*SessionId::parse(created.session_id)));
    const pid_t job = typed_pid(viewers.back(), "sleep 300 & echo job:$!:", "job");
    ASSERT_TRUE(runs(job, "sleep"));
    jobs.push_back(*table::read_process(job));
  }

  // The supervised children, each with a background job of its own; some
  // respawn by policy, some do not, and two ignore SIGTERM, so their tree
  // kill takes its grace period.
  auto children = supervisor::Supervisor::create(pool.executor(), std::make_shared<supervisor::ChildRegistry>());
  supervisor::Supervisor::spawn_tick_loop(children);
  auto lines = std::make_shared<LineBridge::Lines>();
  constexpr int kChildren = 20;
  for (int i = 0; i < kChildren; ++i) {
    const std::string deaf = i < 2 ? "trap '' TERM; " : "";
    auto spec = std::move(supervisor::SpawnSpec("/bin/sh").add_args({"-c", deaf + "sleep 300 & echo $!; exec cat"}));
    supervisor::RestartPolicy policy = supervisor::Never{};
    if (i % 2) policy = supervisor::Backoff{std::chrono::seconds(5), std::nullopt};
    pool.run(children->register_process("child " + std::to_string(i), supervisor::ProcessKind::ChannelPlugin,
                                        std::move(spec), std::move(policy),
                                        [lines] { return std::make_unique<LineBridge>(lines); }));
  }
  const auto running = [](const supervisor::ProcessSnapshot& row) {
    return row.phase == supervisor::ProcessPhase::Running;
  };
  ASSERT_TRUE(eventually([&] {
    auto rows = children->snapshots();
    std::lock_guard lock(lines->mutex);
    return lines->lines.size() == kChildren && std::all_of(rows.begin(), rows.end(), running);
  }));
  const auto printed = [&] {
    std::lock_guard lock(lines->mutex);
    return lines->lines;
  }();
  for (const auto& line : printed) {
    const pid_t job = std::stoi(line);
    ASSERT_TRUE(runs(job, "sleep"));
    jobs.push_back(*table::read_process(job));
  }

  // Both stops at once, as the service stops; each returns once all of its
  // own has ended. What ignores the first signal is killed by the stop's own
  // steps (the hang-up's grace, the tree kill's), well within a stop's grace:
  // each is given one longer than any loaded machine makes those steps, so
  // a stop that returns only as its grace runs out waited on something it
  // should have cut off.
  constexpr std::chrono::milliseconds kGrace{60000};
  const auto started = std::chrono::steady_clock::now();
  auto ms_since = [&started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
  auto terminals_stopped = asio::co_spawn(pool.io(), terminals.stop(kGrace), asio::use_future);
  auto children_stopped = asio::co_spawn(pool.io(), children->stop(kGrace), asio::use_future);
  terminals_stopped.get();
  const auto terminals_ms = ms_since();
  RecordProperty("terminals_stop_ms", static_cast<int>(terminals_ms.count()));
  children_stopped.get();
  const auto children_ms = ms_since();
  RecordProperty("children_stop_ms", static_cast<int>(children_ms.count()));
  EXPECT_LT(terminals_ms, kGrace);
  EXPECT_LT(children_ms, kGrace);

  for (const auto& job : jobs) {
    auto now = table::read_process(job.pid);
    EXPECT_FALSE(now && !now->zombie && now->start_time == job.start_time) << "job " << job.pid << " still runs";
  }
  // The viewers and the supervisor's handle are still held: nothing may
  // depend on them going.
  for (const auto& left : before.grown(hm_test::pty::Footprint::now())) ADD_FAILURE() << left;
}

}  // namespace

}  // namespace common::pty::manager
