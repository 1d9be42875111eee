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
status=0
ctest --preset ci -j "$test_jobs" || status=$?
# A failed test's output stands where it ended, among hundreds of others:
# the end of the run says why each failed, short enough to be read where
# only the end of the output is shown.
if ((status != 0)); then python3 scripts/failure_digest.py build/ci/Testing/Temporary/LastTest.log || true; fi
exit "$status"
