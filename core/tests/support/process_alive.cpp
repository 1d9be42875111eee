#include "common/process/table.hpp"
#include "support/process.hpp"

// Apart from process.cpp: it needs the process area, which tests of the lower
// areas do not link.
namespace hm_test {

bool alive(pid_t pid) {
  auto info = common::process::table::read_process(pid);
  return info && !info->zombie;
}

}  // namespace hm_test
