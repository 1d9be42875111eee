#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm_test {

struct RunResult {
  int exit_code;  // -1 when the program did not exit normally
  std::string out;
};

// The executable `name` in a folder of PATH, as a shell would find it.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Runs a program to its end with this process's environment and returns its
// exit status and standard output.
RunResult run(const std::vector<std::string>& argv);

// Starts a program in the background and returns once it has been exec'd
// (so it holds no descriptor of ours beyond those without close-on-exec);
// standard output goes to a pipe whose
// read end is returned in `out_fd` (or is inherited when out_fd is nullptr).
pid_t spawn(const std::vector<std::string>& argv, int* out_fd = nullptr);

// Waits for a child started with spawn; its exit status or -1.
int wait_exit(pid_t pid);

// Whether `pid` runs: in the process table and not a zombie (a process that
// ends while it is read has ended).
bool alive(pid_t pid);

// Sends `sig` to `pid` only while it is still the process whose arguments
// hold `argument` (a unique path of the test's): an id read from a file
// names another process once that one has ended and its id has been reused.
// Whether the signal was sent.
bool signal_if_still(pid_t pid, const std::string& argument, int sig);

// A process's arguments, NUL-separated as /proc has them; empty when it has
// ended, even while being read (which a stream reports as a read error).
std::string command_line_of(pid_t pid);

// Whether some process of the machine runs with an argument holding
// `needle` (a unique path or address of the test's).
bool process_running_with(std::string_view needle);

// How a child of ours (or one adopted as subreaper) ended, reaping it: its
// signal, 0 for an exit, or -1 if it still runs after `limit`.
int end_signal(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Starts the programs side by side and expects each to print "done" and
// exit 0, within a minute each: for drivers that race each other on a file.
void run_side_by_side(const std::vector<std::vector<std::string>>& programs);

// Reads one line from a descriptor, waiting at most `timeout_ms`; false on
// time-out or end of file.
bool read_line(int fd, std::string& line, int timeout_ms);

}  // namespace hm_test
