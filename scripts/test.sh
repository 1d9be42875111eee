#!/usr/bin/env bash
# Set-up, build and the whole test suite, from any state of the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/format.sh --check
python3 scripts/check_coroutines.py
jobs=$(nproc)
cmake --preset ci
cmake --build --preset ci -j "$jobs"
# Most of a test's time is spent waiting (timers, child programs, real peers),
# not computing: twice as many tests as cores keep the cores busy. A large test
# program holds about 1 GB under the sanitizers, so the available memory caps
# the count.
memory_gb=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
test_jobs=$((2 * jobs))
if ((memory_gb >= 2 && memory_gb < test_jobs)); then test_jobs=$memory_gb; fi
ctest --preset ci -j "$test_jobs"
