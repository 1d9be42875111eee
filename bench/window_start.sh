#!/usr/bin/env bash
# Benchmark, run by hand (never by ctest): the desktop window's start.
#   bench/window_start.sh <build folder> [runs]
# e.g. bench/window_start.sh build/release 5, after building hollowmere-desktop
# there. The screen is read by hm_desktop_x11_driver, a test tool: a build
# without tests (release) takes it from the ci build beside it, or from
# HM_BENCH_DRIVER.
# - The entry chunk of the embedded front end, gzip -9 (goal 150 KB), alone and
#   with what it preloads.
# - The time from the program's start to its main view drawn in a real window
#   under Xvfb (goal 2 s), beside a reference measured in the same X server
#   between the program's runs: WebKit's MiniBrowser drawing a page of the same
#   colour, which is what starting any WebKit view costs on this machine now.
# The machine's load is printed before and after.
set -euo pipefail

# One X server and session bus for all runs; each run has a fresh data folder.
# The main view's tab strip (#f5f5f5) is the first large area of it drawn.
inner() {
  set -euo pipefail
  threshold=5000
  drawn_after() { # command... ; prints milliseconds until the marker colour covers the threshold
    local start end pid data
    data=$(mktemp -d)
    printf '{\n  "onboarded": true\n}\n' >"$data/settings.json"
    start=$(date +%s%N)
    HOME=$data HOLLOWMERE_DATA_DIR=$data WEBKIT_DISABLE_COMPOSITING_MODE=1 "$@" >"$data/log" 2>&1 &
    pid=$!
    end=
    for _ in $(seq 1 1500); do
      if (($("$HM_BENCH_DRIVER" count 245 245 245) > threshold)); then
        end=$(date +%s%N)
        break
      fi
      sleep 0.01
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # The service's port is fixed: the next run waits for it to be free.
    for _ in $(seq 1 500); do
      (exec 3<>/dev/tcp/127.0.0.1/12358) 2>/dev/null || break
      sleep 0.02
    done
    rm -rf "$data"
    if [[ -z $end ]]; then echo "never drawn"; else echo $(((end - start) / 1000000)); fi
  }
  page="data:text/html,<body style='margin:0;background:%23f5f5f5'></body>"
  program_ms=()
  reference_ms=()
  for i in $(seq 1 "$HM_BENCH_RUNS"); do
    r=$(drawn_after "$HM_BENCH_REFERENCE" --geometry=1024x720 "$page")
    p=$(drawn_after "$HM_BENCH_PROGRAM")
    echo "run $i: program $p ms, reference $r ms"
    program_ms+=("$p")
    reference_ms+=("$r")
  done
  median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
  p=$(median "${program_ms[@]}")
  r=$(median "${reference_ms[@]}")
  echo "start to drawn main view: median $p ms (goal 2000 ms); reference median $r ms; ratio $(awk -v p="$p" -v r="$r" 'BEGIN {printf "%.2f", p / r}')"
}
if [[ ${1:-} == --inner ]]; then
  inner
  exit 0
fi

build=$(cd "$1" && pwd)
runs=${2:-5}
desktop=$build/desktop
dist=$desktop/frontend-dist
load() { echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"; }
load

gz() { gzip -9 -c | wc -c; }
entry=$(grep -o 'src="/assets/index-[^"]*\.js"' "$dist/index.html" | sed 's/^src="\/\(.*\)"$/\1/')
preloads=$(grep -o 'modulepreload" crossorigin href="/assets/[^"]*"' "$dist/index.html" | sed 's/.*href="\/\(.*\)"$/\1/')
entry_gz=$(gz <"$dist/$entry")
# shellcheck disable=SC2086
with_gz=$(cd "$dist" && cat "$entry" $preloads assets/index-*.css | gz)
echo "entry chunk $entry: $(wc -c <"$dist/$entry") bytes, $entry_gz gzip ($(((entry_gz * 100 + 76800) / 153600))% of 150 KB)"
echo "entry with its preloaded libraries and style sheet: $with_gz gzip ($(((with_gz * 100 + 76800) / 153600))% of 150 KB)"

driver=$desktop/drivers/hm_desktop_x11_driver
[[ -x $driver ]] || driver=$(dirname "$build")/ci/desktop/drivers/hm_desktop_x11_driver
export HM_BENCH_DRIVER=${HM_BENCH_DRIVER:-$driver}
export HM_BENCH_PROGRAM=${HM_BENCH_PROGRAM:-$desktop/hollowmere-desktop}
export HM_BENCH_REFERENCE=${HM_BENCH_REFERENCE:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
export HM_BENCH_RUNS=$runs
[[ -x $HM_BENCH_DRIVER ]] || {
  echo "missing $HM_BENCH_DRIVER (cmake --build --preset ci --target hm_desktop_x11_driver)" >&2
  exit 1
}
for f in "$HM_BENCH_PROGRAM" "$HM_BENCH_REFERENCE"; do
  [[ -x $f ]] || { echo "missing $f" >&2; exit 1; }
done

flock /tmp/hm-fixed-ports.lock dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inner
load
