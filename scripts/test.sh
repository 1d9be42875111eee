#!/usr/bin/env bash
# Set-up, build and the whole test suite, from any state of the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/format.sh --check
python3 scripts/check_coroutines.py
python3 scripts/check_structure.py
python3 scripts/check_structure_test.py
python3 scripts/failure_digest_test.py
python3 cmake/hm_unity_groups_test.py
jobs=$(nproc)
# shellcheck source=scripts/build_jobs.sh
source scripts/build_jobs.sh
memory_gb=$(memory_gb)
cmake --preset ci
cmake --build --preset ci -j "$(build_jobs)"
# Most of a test's time is spent waiting (timers, child programs, real peers),
# not computing: three tests a core keep the cores busy beside the desktop
# tests' chain, and more slow that chain down until it ends last (measured on
# two cores, docs/stack.md). A large test program holds about 1 GB under the
# sanitizers, so the available memory caps the count.
test_jobs=$((3 * jobs))
if ((memory_gb >= 2 && memory_gb < test_jobs)); then test_jobs=$memory_gb; fi
# CTest starts the tests it knows to be long first, from the times it keeps of
# earlier runs; a fresh tree has none and would go by test number, leaving long
# tests for the end with the cores idle beside them. It starts from the times of
# a two-core run instead, and keeps its own from then on.
costs=build/ci/Testing/Temporary/CTestCostData.txt
if [[ ! -e $costs ]]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/ctest-costs.txt "$costs"
fi
# The sanitizers' leak check at a test program's exit takes a thread that has
# the number of an earlier thread of the same program for that one and skips
# it, so that what only the live thread holds is reported as leaked. Numbers
# come round again once the machine has made pid_max processes: at the
# kernel's own 32,768 a loaded run wraps within minutes. Debian's systemd sets
# 4,194,304 (/usr/lib/sysctl.d/50-pid-max.conf); a machine that booted
# without it (a container) is given that here.
wanted_pid_max=4194304
if (($(cat /proc/sys/kernel/pid_max) < wanted_pid_max)); then
  if [[ -w /proc/sys/kernel/pid_max ]]; then
    echo "$wanted_pid_max" >/proc/sys/kernel/pid_max
  elif ! sudo -n sysctl -q kernel.pid_max="$wanted_pid_max" 2>/dev/null; then
    echo "test: kernel.pid_max is $(cat /proc/sys/kernel/pid_max); under $wanted_pid_max a loaded run can report leaks that are not there (sudo sysctl kernel.pid_max=$wanted_pid_max)" >&2
  fi
fi
status=0
ctest --preset ci -j "$test_jobs" || status=$?
# A failed test's output stands where it ended, among hundreds of others:
# the end of the run says why each failed, short enough to be read where
# only the end of the output is shown.
if ((status != 0)); then python3 scripts/failure_digest.py build/ci/Testing/Temporary/LastTest.log || true; fi
exit "$status"
