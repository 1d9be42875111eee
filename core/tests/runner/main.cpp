// The main of every GoogleTest program of ours.
//
// Without --hm_suite it is GoogleTest's own main. With --hm_suite=<suite>
// (how CTest starts a suite with HM_TEST_SUITE_RUNS) each case of it runs in a
// process of its own, forked from this one before any case ran: every case
// still starts with the process state of a fresh start (no cache filled, no
// signal disposition changed, the environment as given), while the program's
// loading and relocations are paid once per suite instead of once per case.
//
//   --hm_suite=<name>        the suite whose enabled cases run, one process each;
//                            with --hm_together also several, "<a>,<b>,...",
//                            whose cases run in their order in the program
//   --hm_chunk=<k>/<n>       only the k-th of n equal shares of them (1-based)
//   --hm_case_timeout=<s>    a case still running after s seconds is killed
//                            and counts as failed (default 300)
//   --hm_case=<suite.case>   runs that one case here (what a forked case does;
//                            started afresh where the program has threads)
//   --hm_together            with --hm_suite: the cases run one after another
//                            in this one process, as GoogleTest runs them, for
//                            suites whose cases share no process state; a case
//                            still running after the case limit ends the
//                            process, which names it
//
// Exit status: 0 when every case passed (or some were skipped), 77 when every
// case was skipped, 1 otherwise.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kSkippedExit = 77;

struct Options {
  std::string suite;
  std::string one_case;
  int chunk = 1;
  int chunks = 1;
  int case_timeout_s = 300;
  bool together = false;
};

bool take_flag(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

// Takes our flags out of argv, so that GoogleTest sees only its own.
bool parse_options(int& argc, char** argv, Options& options) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    std::string value;
    if (take_flag(arg, "--hm_suite", value)) {
      options.suite = value;
    } else if (take_flag(arg, "--hm_case", value)) {
      options.one_case = value;
    } else if (take_flag(arg, "--hm_chunk", value)) {
      if (std::sscanf(value.c_str(), "%d/%d", &options.chunk, &options.chunks) != 2 || options.chunks < 1 ||
          options.chunk < 1 || options.chunk > options.chunks) {
        std::fprintf(stderr, "bad --hm_chunk: %s (want k/n with 1 <= k <= n)\n", value.c_str());
        return false;
      }
    } else if (arg == "--hm_together") {
      options.together = true;
    } else if (take_flag(arg, "--hm_case_timeout", value)) {
      options.case_timeout_s = std::atoi(value.c_str());
      if (options.case_timeout_s < 1) {
        std::fprintf(stderr, "bad --hm_case_timeout: %s\n", value.c_str());
        return false;
      }
    } else {
      argv[out++] = argv[i];
    }
  }
  argv[out] = nullptr;
  argc = out;
  return true;
}

// A fork copies only the calling thread: a program whose start made threads
// cannot hand its state to a case that way, and each case starts afresh.
bool single_threaded() {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
  if (ec) return false;
  int threads = 0;
  for (const auto& entry : it) {
    (void)entry;
    ++threads;
  }
  return threads == 1;
}

// Waits for the case's process, at most until the deadline; returns false
// when it is still running then.
bool wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

struct Outcome {
  std::string name;
  std::string what;  // empty when passed
  bool skipped = false;
};

int run_case_in_child(const std::string& name) {
  GTEST_FLAG_SET(filter, name);
  int result = RUN_ALL_TESTS();
  if (result == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) result = kSkippedExit;
  return result;
}

Outcome run_case(const std::string& name, bool can_fork, char* self, int argc, char** argv, const Options& options) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return {name, std::string("fork failed: ") + std::strerror(errno)};
  if (pid == 0) {
    if (can_fork) std::exit(run_case_in_child(name));
    // A program with threads starts again, with only this case selected.
    std::string filter = "--hm_case=" + name;
    std::vector<char*> args{self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(filter.data());
    args.push_back(nullptr);
    ::execv(self, args.data());
    std::fprintf(stderr, "exec %s failed: %s\n", self, std::strerror(errno));
    std::_Exit(127);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.case_timeout_s);
  if (!wait_until(pid, deadline, status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    std::printf("[ TIMEOUT  ] %s still ran after %d s and was killed\n", name.c_str(), options.case_timeout_s);
    return {name, "timed out after " + std::to_string(options.case_timeout_s) + " s"};
  }
  if (status == -1) return {name, "lost its process"};
  if (WIFSIGNALED(status)) return {name, std::string("killed by signal ") + std::to_string(WTERMSIG(status))};
  int code = WEXITSTATUS(status);
  if (code == 0) return {name, ""};
  if (code == kSkippedExit) return {name, "", true};
  return {name, "exit status " + std::to_string(code)};
}

// The enabled cases of the suite in this run's share, in their order;
// empty (with a message) when there is none.
std::vector<std::string> cases_of_share(const Options& options) {
  const auto* unit = ::testing::UnitTest::GetInstance();
  std::vector<std::string_view> wanted;
  for (std::string_view rest = options.suite; !rest.empty();) {
    auto comma = rest.find(',');
    wanted.push_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  std::vector<std::string> cases;
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    if (std::find(wanted.begin(), wanted.end(), std::string_view(suite->name())) == wanted.end()) continue;
    for (int j = 0; j < suite->total_test_count(); ++j) {
      std::string_view test = suite->GetTestInfo(j)->name();
      if (test.starts_with("DISABLED_")) continue;
      cases.push_back(std::string(suite->name()) + "." + std::string(test));
    }
  }
  // A list written before the program changed must not pass by running less.
  for (auto name : wanted) {
    std::string prefix = std::string(name) + ".";
    if (std::none_of(cases.begin(), cases.end(), [&](const std::string& c) { return c.starts_with(prefix); })) {
      std::fprintf(stderr, "no enabled case in suite %.*s\n", static_cast<int>(name.size()), name.data());
      return {};
    }
  }
  // Shares by position, so that the n shares of a suite together run each
  // case exactly once.
  std::vector<std::string> mine;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (static_cast<int>(i * options.chunks / cases.size()) == options.chunk - 1) mine.push_back(cases[i]);
  return mine;
}

// Ends the process when one case of an in-process run outlives the case
// limit: the alarm is set as each case starts and cleared as it ends, and
// its handler names the case (a signal handler may only write and exit).
class CaseLimit : public ::testing::EmptyTestEventListener {
 public:
  explicit CaseLimit(int seconds) : seconds_(seconds) {
    struct sigaction action {};
    action.sa_handler = &CaseLimit::expired;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::snprintf(message_, sizeof message_, "\n[ TIMEOUT  ] %s.%s still ran after %d s and was stopped\n",
                  info.test_suite_name(), info.name(), seconds_);
    ::alarm(static_cast<unsigned>(seconds_));
  }
  void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }

 private:
  static void expired(int) {
    ssize_t written = ::write(STDOUT_FILENO, message_, std::strlen(message_));
    (void)written;
    std::_Exit(1);
  }

  int seconds_;
  static inline char message_[512] = {};
};

// The share's cases one after another in this process.
int run_together(const Options& options) {
  std::vector<std::string> mine = cases_of_share(options);
  if (mine.empty()) return 1;
  std::string filter;
  for (const auto& name : mine) filter += (filter.empty() ? "" : ":") + name;
  GTEST_FLAG_SET(filter, filter);
  ::testing::UnitTest::GetInstance()->listeners().Append(new CaseLimit(options.case_timeout_s));
  int result = RUN_ALL_TESTS();
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (result == 0 && unit->skipped_test_count() == unit->test_to_run_count()) result = kSkippedExit;
  return result;
}

int run_suite(const Options& options, char* self, int argc, char** argv) {
  std::vector<std::string> mine = cases_of_share(options);
  if (mine.empty()) return 1;
  bool can_fork = single_threaded();
  if (!can_fork) std::printf("[hm] the program has threads before any case: each case starts afresh\n");
  std::vector<Outcome> failed;
  std::vector<std::string> skipped;
  for (const auto& name : mine) {
    Outcome outcome = run_case(name, can_fork, self, argc, argv, options);
    if (outcome.skipped) skipped.push_back(name);
    else if (!outcome.what.empty()) failed.push_back(outcome);
  }
  std::printf("[hm] %zu cases of %s, each in its own process: %zu passed, %zu skipped, %zu failed\n", mine.size(),
              options.suite.c_str(), mine.size() - skipped.size() - failed.size(), skipped.size(), failed.size());
  for (const auto& name : skipped) std::printf("[hm] skipped: %s\n", name.c_str());
  for (const auto& f : failed) std::printf("[hm] FAILED: %s (%s)\n", f.name.c_str(), f.what.c_str());
  std::fflush(stdout);
  if (!failed.empty()) return 1;
  return skipped.size() == mine.size() ? kSkippedExit : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  if (!options.one_case.empty()) return run_case_in_child(options.one_case);
  if (options.suite.empty()) return RUN_ALL_TESTS();
  if (options.together) return run_together(options);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return run_suite(options, self.data(), argc, argv);
}
