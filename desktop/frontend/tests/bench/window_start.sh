#!/usr/bin/env bash
# Benchmark, not part of ctest: the entry chunk's size and the time from the
# program's start to its drawn main view in a real window under Xvfb.
#   window_start.sh <build folder of the desktop> [runs]
# e.g. window_start.sh build/release/desktop 5 (after building hollowmere-desktop
# and hm_desktop_x11_driver there). Goals: 150 KB gzip, 2 s.
set -euo pipefail
build=$(cd "$1" && pwd)
runs=${2:-3}
dist=$build/frontend-dist
entry=$(grep -o 'src="/assets/index-[^"]*\.js"' "$dist/index.html" | sed 's/^src="\/\(.*\)"$/\1/')
preloads=$(grep -o 'modulepreload" crossorigin href="/assets/[^"]*"' "$dist/index.html" | sed 's/.*href="\/\(.*\)"$/\1/')
gz() { gzip -9 -c "$@" | wc -c; }
echo "entry chunk $entry: $(wc -c <"$dist/$entry") bytes, $(gz "$dist/$entry") gzip"
(cd "$dist" && echo "entry with its preloaded libraries and style sheet: $(cat "$entry" $preloads assets/index-*.css | gzip -9 | wc -c) gzip")

driver=$build/drivers/hm_desktop_x11_driver
program=${HM_BENCH_PROGRAM:-$build/hollowmere-desktop}
# The main view's tab strip is the first thing of it drawn in this colour.
marker=${HM_BENCH_MARKER:-"245 245 245"}
threshold=${HM_BENCH_PIXELS:-5000}
measure() {
  local data
  data=$(mktemp -d)
  printf '{\n  "onboarded": true\n}\n' >"$data/settings.json"
  local start end
  start=$(date +%s%N)
  HOME=$data HOLLOWMERE_DATA_DIR=$data WEBKIT_DISABLE_COMPOSITING_MODE=1 "$program" >"$data/log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 600); do
    # shellcheck disable=SC2086
    if (($("$driver" count $marker) > threshold)); then break; fi
    sleep 0.02
  done
  end=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" || true
  rm -rf "$data"
  echo "start to drawn main view: $(((end - start) / 1000000)) ms"
}
export -f measure
export program driver marker threshold
for _ in $(seq 1 "$runs"); do
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" bash -c measure
done
