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
ctest --preset ci -j "$jobs"
