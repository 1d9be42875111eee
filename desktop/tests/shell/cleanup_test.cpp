// However the program ends, nothing it started stays: a closed terminal
// (SIGHUP), SIGTERM, the end of its X server, and SIGKILL followed by a new
// start, whose sweep ends what the killed run left. The run holds a channel
// plug-in (the test chat plug-in on node), the host agent of its chat (a
// stand-in "gemini" that runs the scripted agent, with a child of its own,
// in the middle of a turn), a tunnel (a stand-in "cloudflared" with a child
// of its own) and a terminal session whose login shell starts two jobs that
// ignore SIGHUP. What is left is judged from
// outside: each process of the run by its id and start time, and every
// process of the groups and sessions the run made.

#include "shell/support.hpp"

#include "common/auth/token.hpp"
#include "common/process/table.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace hm_desktop_test {
namespace {

namespace fs = std::filesystem;
namespace table = common::process::table;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// One request on its own connection; the whole answer as it came.
std::string http_post(const std::string& target, const std::string& token, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = hm_test::ipv4_address("127.0.0.1", kServicePort);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request =
      "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kServicePort) + "\r\nAuthorization: Bearer " +
      token +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

struct Seen {
  table::ProcessInfo info;
  std::string command;
};

std::string describe(const table::ProcessInfo& p) {
  std::string args;
  for (const auto& a : p.args) args += (args.empty() ? "" : " ") + a;
  return std::to_string(p.pid) + " (group " + std::to_string(p.group) + ", session " + std::to_string(p.session) +
         "): " + args;
}

// Whether the program `pid` runs has a handler of its own for `signo`
// (before it has one, the signal ends it as the kernel's default does); not
// yet while the test's own fork has still to become the program.
bool catches(pid_t pid, int signo) {
  std::error_code ec;
  if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() != "hollowmere-desktop") return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1u;
  return false;
}

// The program's processes: every descendant, by the parent chain.
std::vector<table::ProcessInfo> descendants(pid_t root) {
  const table::Snapshot now = table::snapshot();
  std::set<pid_t> family{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : now)
      if (!family.count(pid) && info.parent && family.count(*info.parent) && !info.zombie) {
        family.insert(pid);
        grew = true;
      }
  }
  std::vector<table::ProcessInfo> out;
  for (pid_t pid : family)
    if (pid != root) out.push_back(now.at(pid));
  return out;
}

// The processes of the earlier run still there: those seen, by id and start
// time, and anything in a process group or session one of them led.
std::vector<std::string> left_over(const std::vector<table::ProcessInfo>& seen) {
  const auto self = table::read_process(::getpid());
  std::map<pid_t, std::uint64_t> seen_start;
  for (const auto& p : seen) seen_start[p.pid] = p.start_time;
  std::set<pid_t> groups;
  for (const auto& p : seen) {
    if (p.group == p.pid) groups.insert(p.group);
    if (p.session == p.pid) groups.insert(p.session);
  }
  // The test's own group and session are not the run's.
  if (self) {
    groups.erase(self->group);
    groups.erase(self->session);
  }
  std::vector<std::string> out;
  for (const auto& [pid, info] : table::snapshot()) {
    if (info.zombie || pid == ::getpid()) continue;
    auto started = seen_start.find(pid);
    const bool same = started != seen_start.end() && started->second == info.start_time;
    if (same || groups.count(info.group) || groups.count(info.session)) out.push_back(describe(info));
  }
  return out;
}

class DesktopCleanUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hm_test::find_on_path("node")) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(fs::is_directory(hm_test::source_path("tests/peers/node_modules/@agentclientprotocol/sdk")))
        << "run scripts/setup.sh to install the test peers";
    ASSERT_FALSE(hm_test::accepts(kServicePort)) << "something else holds the service's port";
    const fs::path home = session_.root() / "home";
    const fs::path bin = session_.root() / "bin";
    fs::create_directories(bin);
    // A tunnel program that stays, with a child of its own.
    hm_test::write_file(bin / "cloudflared",
                        "#!/bin/sh\nsleep 100000 &\necho $$ >> '" + tunnel_pids().string() + "'\nwait\n");
    fs::permissions(bin / "cloudflared", fs::perms::owner_all);
    // The chat's host agent: the scripted agent, whose turn never ends, with
    // a child of its own.
    hm_test::write_file(bin / "gemini",
                        "#!/bin/sh\ncase \"$1\" in --version) echo 0.61.0; exit 0;; esac\n"
                        "sleep 100003 &\necho $$ >> '" +
                            agent_pids().string() + "'\nexec '" + hm_test::find_on_path("node")->string() + "' '" +
                            hm_test::source_path("tests/peers/scripted_acp_agent.mjs").string() + "' --record='" +
                            (session_.root() / "agent.jsonl").string() + "' --prompt=never\n");
    fs::permissions(bin / "gemini", fs::perms::owner_all);
    // The terminal's login shell starts two jobs that outlive a hang-up;
    // the environment probe (no terminal) starts none.
    hm_test::write_file(home / ".bash_profile", "export PATH='" + bin.string() +
                                                    "':$PATH\nif [ -t 0 ]; then\n"
                                                    "  (trap '' HUP; exec sleep 100001) &\n  echo $! >> '" +
                                                    job_pids().string() +
                                                    "'\n  (trap '' HUP; exec sleep 100002) &\n  echo $! >> '" +
                                                    job_pids().string() + "'\nfi\n");
    const fs::path plugin = session_.data() / "plugins" / "testchat";
    fs::create_directories(plugin);
    hm_test::write_file(plugin / "plugin.json",
                        R"({"id":"testchat","name":"Test chat","version":"0.1.0","kind":"channel",)"
                        R"("runtime":"node","entry":"index.mjs"})");
    hm_test::write_file(plugin / "package.json", R"({"name":"testchat","version":"1.2.3"})");
    fs::create_symlink(hm_test::source_path("tests/peers/test_chat_plugin.mjs"), plugin / "index.mjs");
    // The plug-in sends one message as soon as it is up, which starts the host.
    const std::string prompt =
        R"({"prompt":{"sessionId":"c1","prompt":[{"type":"text","text":"work"}],"_meta":{"hm.channel":)"
        R"({"channelInstanceId":"testchat","actorId":"bot","chatId":"c1","scope":"dm","addressedBy":"dm",)"
        R"("platformMessageId":"m1"}}},"label":"m1","async":true})";
    hm_test::write_file(
        session_.data() / "settings.json",
        R"({"onboarded":true,"default_agent":"gemini","channels":{"testchat":{"script":[)" + prompt +
            R"(]}},"dadudari":{"toolchain_mode":"system"},)"
            R"("tunnel":{"provider":"cloudflare","cloudflare":{"tunnel_token":"t","hostname":"hm.example"}}})");
    path_ = std::make_unique<hm_test::ScopedEnv>("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
    shell_ = std::make_unique<hm_test::ScopedEnv>("SHELL", "/bin/bash");
  }

  fs::path tunnel_pids() const { return session_.root() / "tunnel.pids"; }
  fs::path job_pids() const { return session_.root() / "jobs.pids"; }
  fs::path agent_pids() const { return session_.root() / "agent.pids"; }

  // A run with its plug-in, tunnel and terminal jobs up; its processes.
  std::vector<table::ProcessInfo> start(Program& program) {
    const std::size_t tunnels = lines_of(tunnel_pids()).size();
    const std::size_t jobs = lines_of(job_pids()).size();
    const std::size_t agents = lines_of(agent_pids()).size();
    const fs::path events = session_.data() / "state/channels/instance-testchat/events.jsonl";
    const std::size_t initialized = initialized_count(events);
    EXPECT_TRUE(hm_test::eventually([] { return hm_test::accepts(kServicePort); }, kLimit)) << program.log();
    EXPECT_TRUE(hm_test::eventually([&] { return initialized_count(events) > initialized; }, kLimit))
        << "the plug-in never started\n"
        << program.log();
    EXPECT_TRUE(hm_test::eventually([&] { return lines_of(agent_pids()).size() > agents; }, kLimit))
        << "the chat's host agent never started\n"
        << program.log();
    EXPECT_TRUE(hm_test::eventually([&] { return lines_of(tunnel_pids()).size() > tunnels; }, kLimit))
        << "the tunnel never started\n"
        << program.log();
    const auto auth = common::auth::token::read_auth_file(session_.data() / "auth.json");
    EXPECT_TRUE(auth.has_value());
    if (auth) {
      const std::string answer =
          http_post("/hm/api/sessions", auth->token, R"({"tool":"generic","cols":80,"rows":24})");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
    EXPECT_TRUE(hm_test::eventually([&] { return lines_of(job_pids()).size() >= jobs + 2; }, kLimit))
        << "the terminal's jobs never started\n"
        << program.log();
    // The tunnel's child may start a moment after its pid file is written.
    decltype(descendants(program.pid())) seen;
    std::set<std::string> kinds;
    EXPECT_TRUE(hm_test::eventually(
        [&] {
          seen = descendants(program.pid());
          kinds.clear();
          for (const auto& p : seen) {
            const std::string args = p.args.empty() ? "" : p.args.back();
            if (args == "100000" || args == "100001" || args == "100002" || args == "100003") kinds.insert(args);
          }
          return kinds.size() == 4u;
        },
        kLimit))
        << "the tunnel's child, the agent's child and both jobs belong to the run: " << kinds.size();
    return seen;
  }

  static std::size_t initialized_count(const fs::path& events) {
    std::size_t n = 0;
    for (const auto& line : lines_of(events)) n += line.find("\"initialized\"") != std::string::npos;
    return n;
  }

  // `log`: what the program that should have ended them wrote, shown on a failure.
  void expect_nothing_left(const std::vector<table::ProcessInfo>& seen, const std::string& way,
                           const std::string& log = {}) {
    std::vector<std::string> left;
    const bool gone = hm_test::eventually(
        [&] {
          left = left_over(seen);
          return left.empty();
        },
        20s);
    std::string shown;
    for (const auto& l : left) shown += "\n  " + l;
    EXPECT_TRUE(gone) << "left after " << way << ":" << shown << (log.empty() ? "" : "\n" + log);
  }

  Session session_;
  std::unique_ptr<hm_test::ScopedEnv> path_;
  std::unique_ptr<hm_test::ScopedEnv> shell_;
};

TEST_F(DesktopCleanUp, AClosedTerminalStopsTheProgramAndEverythingItStarted) {
  Program program(program_path("hollowmere-desktop"), session_.root() / "hup.log");
  const auto seen = start(program);
  program.signal(SIGHUP);
  EXPECT_EQ(program.wait_exit(), 0) << program.log();
  expect_nothing_left(seen, "SIGHUP");
}

TEST_F(DesktopCleanUp, SigtermStopsTheProgramAndEverythingItStarted) {
  Program program(program_path("hollowmere-desktop"), session_.root() / "term.log");
  const auto seen = start(program);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.log();
  expect_nothing_left(seen, "SIGTERM");
}

// A SIGTERM while the program is still starting: before its service
// answers, while its plug-in, tunnel and window come up, and once the window
// has loaded. What it starts in that time (WebKit's processes among them) is
// seen by watching its descendants until it has ended.
TEST_F(DesktopCleanUp, SigtermAtAnyMomentOfAStartStopsTheProgramAndEverythingItStarted) {
  const fs::path events = session_.data() / "state/channels/instance-testchat/events.jsonl";
  struct Moment {
    std::string name;
    std::function<bool(Program&)> reached;
  };
  const auto after = [](std::chrono::milliseconds pause) {
    return [pause](Program&) {
      std::this_thread::sleep_for(pause);
      return true;
    };
  };
  const std::vector<Moment> moments{
      {"as soon as it catches SIGTERM",
       [](Program& p) { return hm_test::eventually([&] { return catches(p.pid(), SIGTERM); }, kLimit, 1ms); }},
      {"once it logs", [](Program& p) { return p.wait_for("[", kLimit); }},
      {"once its service answers",
       [](Program&) { return hm_test::eventually([] { return hm_test::accepts(kServicePort); }, kLimit); }},
      {"once its tray is up", [](Program& p) { return p.wait_for("[tray]", kLimit); }},
      {"once its plug-in started",
       [&](Program&) { return hm_test::eventually([&] { return initialized_count(events) > 0; }, kLimit); }},
      {"a while into it", after(3s)},
      {"once everything it starts is up",
       [&](Program& p) {
         (void)start(p);
         return true;
       }},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.name);
    Program program(program_path("hollowmere-desktop"), session_.root() / "moment.log");
    std::map<pid_t, table::ProcessInfo> seen;
    const auto look = [&] {
      for (auto& p : descendants(program.pid())) seen.emplace(p.pid, p);
    };
    ASSERT_TRUE(moment.reached(program)) << program.log();
    look();
    program.signal(SIGTERM);
    int status = -1;
    hm_test::eventually(
        [&] {
          look();
          status = program.wait_exit(0s);
          return program.pid() == -1;
        },
        kLimit, 20ms);
    EXPECT_EQ(status, 0) << program.log();
    std::vector<table::ProcessInfo> all;
    for (auto& [pid, p] : seen) all.push_back(p);
    expect_nothing_left(all, "SIGTERM " + moment.name, program.log());
    // The next start finds the port free and no plug-in events of this one.
    ASSERT_TRUE(hm_test::eventually([] { return !hm_test::accepts(kServicePort); }, kLimit));
    fs::remove(events);
  }
}

TEST_F(DesktopCleanUp, TheEndOfTheDisplayStopsTheProgramAndEverythingItStarted) {
  const auto xvfb = hm_test::find_on_path("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  int out = -1;
  const pid_t server =
      hm_test::spawn({xvfb->string(), "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, &out);
  std::string display;
  ASSERT_TRUE(hm_test::read_line(out, display, 20000)) << "Xvfb gave no display";
  ::close(out);
  std::optional<Program> program;
  {
    hm_test::ScopedEnv own_display("DISPLAY", (":" + display).c_str());
    program.emplace(program_path("hollowmere-desktop"), session_.root() / "display.log");
  }
  const auto seen = start(*program);
  ::kill(server, SIGTERM);
  (void)hm_test::end_signal(server);
  EXPECT_EQ(program->wait_exit(), 1) << program->log();
  EXPECT_TRUE(program->wait_for("the display is gone", 0s)) << program->log();
  expect_nothing_left(seen, "the end of the X server");
}

TEST_F(DesktopCleanUp, AStartAfterSigkillEndsWhatTheKilledRunLeft) {
  std::vector<table::ProcessInfo> seen;
  {
    Program killed(program_path("hollowmere-desktop"), session_.root() / "killed.log");
    seen = start(killed);
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait_exit(), -1);
  }
  // The tunnel outlives a killed program of its own accord; the next start sweeps it.
  ASSERT_FALSE(left_over(seen).empty()) << "nothing of the killed run was left to sweep";
  Program next(program_path("hollowmere-desktop"), session_.root() / "next.log");
  const auto seen_next = start(next);
  expect_nothing_left(seen, "SIGKILL and a new start", next.log());
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_exit(), 0) << next.log();
  expect_nothing_left(seen_next, "SIGTERM after the sweep");
}

}  // namespace
}  // namespace hm_desktop_test
