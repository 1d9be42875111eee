#!/usr/bin/env bash
# loaded_run.sh [--cores <list>] [--busy <n>] [--warm] [--cache <dir>] [--keep] [--min-free <GB>] [<commit>]
#
# The README's test command as a new developer's small machine runs it: a
# fresh clone of <commit> (default HEAD) in a folder of its own, on two cores
# taken with taskset (--cores, default the machine's last two), an empty
# compiler cache of its own (--warm: the cache of the previous run of this
# script, kept in ~/.cache/hm-loaded-run), and <n> busy loops on the other
# cores beside it (--busy, default 4), as other programs of a busy machine
# would be: they share the machine's memory and caches with the run, not its
# two cores. Two runs side by side (on other cores) each need a folder of
# their own for the cache (--cache, default ~/.cache/hm-loaded-run): a cold
# run empties its cache first. Its output is scripts/test.sh's, with the time
# and the machine's load at each step; it ends with the whole time and
# ctest's summary. The clone is removed afterwards unless --keep.
#
# The clone's build, packages and cache take about 12 GB: the run does not
# start with less than --min-free GB (default 14) free where it clones, and
# it is stopped when the disk's free space falls below 2 GB meanwhile, so
# that it does not fill a disk that others use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
last=$(($(nproc --all) - 1))
cores="$((last - 1)),$last"
busy=4
min_free=14
warm=false
keep=false
cache_root=
commit=HEAD
while (($#)); do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --min-free) min_free=$2; shift 2 ;;
    --warm) warm=true; shift ;;
    --keep) keep=true; shift ;;
    --cache) cache_root=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "loaded_run.sh: unknown option $1" >&2; exit 2 ;;
    *) commit=$1; shift ;;
  esac
done

free_gb() { df -Pk "$1" | awk 'NR == 2 { print int($4 / 1048576) }'; }
if (($(free_gb "${TMPDIR:-/tmp}") < min_free)); then
  echo "loaded_run.sh: $(free_gb "${TMPDIR:-/tmp}") GB free in ${TMPDIR:-/tmp}, the run needs $min_free" >&2
  exit 2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/hm-loaded-run.XXXXXX")
cache_root=${cache_root:-${XDG_CACHE_HOME:-$HOME/.cache}/hm-loaded-run}
if $warm; then
  export CCACHE_DIR=$cache_root/ccache
else
  # Cold, but kept for a --warm run after this one.
  rm -rf "$cache_root/ccache"
  export CCACHE_DIR=$cache_root/ccache
fi
mkdir -p "$CCACHE_DIR"

loops=()
watcher=
finish() {
  for pid in "${loops[@]}" $watcher; do kill "$pid" 2>/dev/null || true; done
  if ! $keep; then rm -rf "$work"; fi
}
trap finish EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }
start=$(date +%s)
stamp() {
  local now=$(($(date +%s) - start))
  printf '[loaded-run %02d:%02d, load %s] %s\n' $((now / 60)) $((now % 60)) "$(load)" "$*"
}

sha=$(git -C "$root" rev-parse "$commit")
stamp "cloning $sha into $work/hollowmere"
git clone --quiet --no-local "$root" "$work/hollowmere"
git -C "$work/hollowmere" checkout --quiet "$sha"

# The machine's other cores, for the busy loops.
declare -A taken=()
IFS=, read -ra parts <<<"$cores"
for part in "${parts[@]}"; do
  if [[ $part == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do taken[$c]=1; done
  else
    taken[$part]=1
  fi
done
others=
for ((c = 0; c <= last; c++)); do [[ ${taken[$c]:-} ]] || others+=${others:+,}$c; done
if [[ -z $others ]]; then
  echo "loaded_run.sh: no core is left beside $cores for the busy loops" >&2
  exit 2
fi
for ((i = 0; i < busy; i++)); do
  taskset -c "$others" sh -c 'while :; do :; done' &
  loops+=($!)
done
# Ends every process working in the clone once the disk is nearly full.
(
  while sleep 10; do
    if (($(free_gb "$work") < 2)); then
      echo "loaded_run.sh: less than 2 GB left on the disk; stopping the run" >&2
      for proc in /proc/[0-9]*; do
        pid=${proc#/proc/}
        ((pid == $$ || pid == BASHPID)) && continue
        case $(readlink "$proc/cwd" 2>/dev/null) in "$work"/*) kill "$pid" 2>/dev/null ;; esac
      done
    fi
  done
) &
watcher=$!
stamp "cores $cores, $busy busy loops beside the run on cores $others, compiler cache $CCACHE_DIR ($($warm && echo warm || echo empty))"

cd "$work/hollowmere"
log=$work/run.log
# Each line of the run as it comes, the steps' with the time they came at.
set +e
taskset -c "$cores" bash scripts/test.sh 2>&1 | tee "$log" |
  while IFS= read -r line; do
    case $line in
      *"Build files have been written"*|*"Test project"*|"[1/"*|*"% tests passed"*) stamp "$line" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
status=${PIPESTATUS[0]}
set -e

whole=$(($(date +%s) - start))
echo
stamp "scripts/test.sh ended with status $status"
echo "ctest's summary:"
sed -n '/% tests passed/,$p' "$log"
printf 'whole time: %dm%02ds on cores %s beside %d busy loops (%s cache); load at the end %s\n' \
  $((whole / 60)) $((whole % 60)) "$cores" "$busy" "$($warm && echo warm || echo cold)" "$(load)"
exit "$status"
