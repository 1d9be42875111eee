// Drops two running children unreaped, one of them from a static's destructor
// while the program exits, prints their process ids and exits: the reaper's
// thread is joined at exit without waiting for them.

#include "common/process/spawn.hpp"

#include <cstdio>
#include <optional>

namespace {

using namespace common::process::spawn;

Child sleeper() {
  return Command("/bin/sleep")
      .arg("1000")
      .set_stdin(Stdio::Null)
      .set_stdout(Stdio::Null)
      .set_stderr(Stdio::Null)
      .spawn();
}

struct DroppedAtExit {
  std::optional<Child> child;
};

}  // namespace

int main() {
  static DroppedAtExit late;
  late.child.emplace(sleeper());
  Child early = sleeper();
  std::printf("%d %d\n", *early.id(), *late.child->id());
  std::fflush(stdout);
  return 0;
}
