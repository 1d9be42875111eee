#!/usr/bin/env bash
# Formats the C++ sources with the tree's .clang-format; with --check, changes
# nothing and fails listing the files that are not formatted.
#
# clang-format is started once per batch of files, a batch per core: started
# once per file, its start-up was nearly all of the check's time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
if [[ ${1:-} == --check ]]; then
  # Each file not formatted shows as "<file>:<line>:<col>: error: ..." on the
  # standard error; anything else failing (a bad style file, a file that cannot
  # be read) is printed as it came. Each batch writes a file of its own, so
  # that the lines of parallel batches never interleave.
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  status=0
  git ls-files -z '*.cpp' '*.hpp' |
    xargs -0 -r -n 64 -P "$jobs" bash -c \
      'exec clang-format --dry-run --Werror --ferror-limit=1 "$@" >/dev/null 2>"$(mktemp -p "$0")"' "$out" ||
    status=$?
  count=$(git ls-files '*.cpp' '*.hpp' | wc -l)
  if ((status != 0)); then
    mapfile -t bad < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$out"/* | sort -u)
    if ((${#bad[@]})); then
      printf 'format: not formatted (run scripts/format.sh): %s\n' "${bad[@]}" >&2
    else
      cat "$out"/* >&2
      echo "format: clang-format failed" >&2
    fi
    exit 1
  fi
  echo "format: $count files formatted"
else
  git ls-files -z '*.cpp' '*.hpp' | xargs -0 -r -n 64 -P "$jobs" clang-format -i
fi
