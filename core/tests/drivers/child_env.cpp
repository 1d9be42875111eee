// Writes the environment that a child started with common::process::env::command
// gets, as "env -0" prints it, to the file named by argv[1]; and the
// environment of a second child, started after this process set
// HM_LATE_VARIABLE, to argv[2]. With argv[3] and argv[4], that of a third
// child, started after this process moved its HOME to argv[4], to argv[3].
// No standard stream is a terminal here, so the login-shell probe runs
// ($SHELL is the fixture's).
#include "common/process/env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string child_environment() {
  auto child = common::process::env::command("env").arg("-0").set_stdout(common::process::spawn::Stdio::Pipe).spawn();
  auto out = child.take_stdout();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  child.wait();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 2;
  int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 2);
  std::ofstream(argv[1], std::ios::binary) << child_environment();
  ::setenv("HM_LATE_VARIABLE", "1", 1);
  std::ofstream(argv[2], std::ios::binary) << child_environment();
  if (argc == 5) {
    ::setenv("HOME", argv[4], 1);
    std::ofstream(argv[3], std::ios::binary) << child_environment();
  }
  return 0;
}
