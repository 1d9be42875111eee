#include "common/process/table.hpp"

#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/process/spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace common::process::table {

namespace {

std::optional<std::string> slurp(const std::string& path) {
  try {
    return file_read::read_all(path);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

struct Stat {
  std::string comm;
  char state = '?';
  pid_t ppid = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned flags = 0;
  std::uint64_t start_time = 0;
};

// The kernel's PF_KTHREAD and PF_EXITING in a process's flags.
constexpr unsigned kKernelThreadFlag = 0x00200000;
constexpr unsigned kExitingFlag = 0x00000004;

// /proc/<pid>/stat: "pid (comm) state ppid ...", comm may itself hold ") ".
std::optional<Stat> read_stat(pid_t pid) {
  auto text = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto open = text->find('(');
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat st;
  st.comm = text->substr(open + 1, close - open - 1);
  std::vector<std::string_view> fields;  // from field 3 (state) on
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    if (end > 0) fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
    if (!rest.empty()) rest.remove_prefix(1);
  }
  // state is field 3, ppid 4, pgrp 5, session 6, flags 9, starttime 22.
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  st.state = fields[0][0];
  if (!parse_number(fields[1], st.ppid) || !parse_number(fields[2], st.group) || !parse_number(fields[3], st.session) ||
      !parse_number(fields[6], st.flags) || !parse_number(fields[19], st.start_time))
    return std::nullopt;
  return st;
}

std::optional<uid_t> read_uid(pid_t pid) {
  auto text = slurp("/proc/" + std::to_string(pid) + "/status");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      uid_t uid;
      if (fields >> uid) return uid;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::string> read_args(pid_t pid) {
  std::vector<std::string> args;
  auto text = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text || text->empty()) return args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

ProcessInfo from_stat(pid_t pid, Stat st) {
  ProcessInfo info;
  info.pid = pid;
  if (st.ppid != 0) info.parent = st.ppid;
  info.group = st.group;
  info.session = st.session;
  info.uid = kNoUser;
  info.start_time = st.start_time;
  info.zombie = st.state == 'Z' || st.state == 'X';
  info.stopped = st.state == 'T' || st.state == 't';
  info.kernel = (st.flags & kKernelThreadFlag) != 0;
  info.exiting = (st.flags & kExitingFlag) != 0;
  info.name = std::move(st.comm);
  return info;
}

void read_args_into(ProcessInfo& info) {
  info.args = read_args(info.pid);
  // The kernel keeps 15 bytes of the name; the program's own path has it whole.
  if (info.name.size() == 15 && !info.args.empty()) {
    std::string base = std::filesystem::path(info.args.front()).filename().string();
    if (base.size() > info.name.size() && base.compare(0, info.name.size(), info.name) == 0) info.name = base;
  }
}

// Whether the /proc entry of `pid` is owned by `user` or by root: the kernel
// gives it the process's effective user, or root when the process may not
// be inspected (not dumpable), so a process whose real user is `user` always
// has one of the two. False when the process is gone.
bool entry_owned_by(pid_t pid, uid_t user) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
  return st.st_uid == user || st.st_uid == 0;
}

template <class Read>
Snapshot read_all(Read read) {
  Snapshot out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid;
    std::string_view name(entry->d_name);
    if (!parse_number(name, pid) || pid <= 0) continue;
    if (auto info = read(pid)) out.emplace(pid, std::move(*info));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::optional<ProcessInfo> read_process(pid_t pid) {
  auto st = read_stat(pid);
  if (!st) return std::nullopt;
  auto uid = read_uid(pid);
  if (!uid) return std::nullopt;
  ProcessInfo info = from_stat(pid, std::move(*st));
  info.uid = *uid;
  read_args_into(info);
  return info;
}

Snapshot snapshot() { return read_all(read_process); }

Snapshot snapshot_of(uid_t user) {
  return read_all([user](pid_t pid) -> std::optional<ProcessInfo> {
    auto st = read_stat(pid);
    if (!st) return std::nullopt;
    ProcessInfo info = from_stat(pid, std::move(*st));
    if (info.kernel || !entry_owned_by(pid, user)) return info;
    auto uid = read_uid(pid);
    if (!uid) return std::nullopt;
    info.uid = *uid;
    if (info.uid == user) read_args_into(info);
    return info;
  });
}

void signal_checked(const ProcessInfo& expected, int sig) {
  spawn::Fd pidfd(::pidfd_open(expected.pid, 0));
  if (!pidfd) throw OsError(errno);
  // With the pidfd held the id cannot pass to another process, so a matching
  // start time now means the signal reaches the process that was examined.
  auto now = read_stat(expected.pid);
  if (!now || now->start_time != expected.start_time) throw OsError(ESRCH);
  if (::pidfd_send_signal(pidfd.get(), sig, nullptr, 0) != 0) throw OsError(errno);
}

}  // namespace common::process::table
