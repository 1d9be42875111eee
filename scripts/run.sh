#!/usr/bin/env bash
# Set-up, build and one run of a program, from any state of a Debian 12
# machine: scripts/run.sh <program> [arguments...]. The arguments go to the
# program unchanged; it runs in the caller's directory. Set-up and build
# report on standard error, so standard output is the program's alone.
# HM_RUN_PRESET=dev builds the debug build with sanitizers instead of release
# (ci: the same with warnings as errors, the tree the tests use).
# hollowmere-desktop runs on the caller's display when there is one (DISPLAY
# or WAYLAND_DISPLAY set), with the caller's session bus and data directory,
# as a desktop session starts it (a first run shows the onboarding). Without
# a display it runs headless: on an X server of its own (Xvfb), with a
# session bus of its own and a fresh data directory that counts as
# onboarded, so its local service starts at once on 127.0.0.1:12358; the
# data directory is removed when it exits (Ctrl-C or SIGTERM end it cleanly).
# hm-tui talks to the local service that answers it (as `hm-tui --once` finds
# it); when none does, it gets that headless service of its own, started in
# the background with its own data directory and ended and removed when
# hm-tui exits.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if (($# == 0)); then
  echo "usage: scripts/run.sh <program> [arguments...] (programs: hm-launch, hm-tui, hollowmere-desktop)" >&2
  exit 2
fi
program=$1
shift
case $program in
  hm-launch) folder=launcher ;;
  hm-tui) folder=tui ;;
  hollowmere-desktop) folder=desktop ;;
  *)
    echo "run: unknown program '$program' (programs: hm-launch, hm-tui, hollowmere-desktop)" >&2
    exit 2
    ;;
esac
preset=${HM_RUN_PRESET:-release}
case $preset in
  release | dev | ci) ;;
  *)
    echo "run: HM_RUN_PRESET must be release, dev or ci, not '$preset'" >&2
    exit 2
    ;;
esac

# Runs started at once (two programs, or the test suite's journeys side by
# side) take turns for set-up and build alone: two builds of one tree would
# write the same files. The programs then run side by side.
# shellcheck source=scripts/build_jobs.sh
source "$root/scripts/build_jobs.sh"
mkdir -p "$root/build"
lock="$root/build/.run-$preset.lock"
# The desktop program launches agents through the other two, from its own
# resource folder, where the build copies them.
targets=("$program")
[[ $program == hollowmere-desktop ]] && targets+=(hm-launch hm-tui)
# A configured tree is configured again by its build when a CMake file has
# changed (the build's own rule); only the presets' settings are not seen
# there. A configure that would change nothing takes seconds of CPU, and each
# test journey starts one or two runs.
tree="$root/build/$preset"
(
  flock 9
  "$root/scripts/setup.sh" >&2
  cd "$root"
  if [[ ! -e $tree/build.ninja || ! -e $tree/CMakeCache.txt || CMakePresets.json -nt $tree/CMakeCache.txt ]]; then
    cmake --preset "$preset" >&2
  fi
  cmake --build --preset "$preset" -j "$(build_jobs)" --target "${targets[@]}" >&2
) 9>"$lock"
binary="$root/build/$preset/$folder/$program"
if [[ $program == hm-tui ]]; then
  if "$binary" --once "$@" >/dev/null 2>&1; then exec "$binary" "$@"; fi
  (
    flock 9
    cd "$root" && cmake --build --preset "$preset" -j "$(build_jobs)" --target hollowmere-desktop >&2
  ) 9>"$lock"
  data=$(mktemp -d "${TMPDIR:-/tmp}/hollowmere-run.XXXXXX")
  service=
  # shellcheck disable=SC2317 # called by the trap
  stop_service() {
    if [[ -n $service ]]; then
      kill -TERM -- "-$service" 2>/dev/null || true
      wait "$service" 2>/dev/null || true
    fi
    rm -rf "$data"
  }
  trap stop_service EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  printf '{\n  "onboarded": true\n}\n' >"$data/settings.json"
  echo "run: no local service answers; starting a headless one (log: $data/desktop.log)" >&2
  # A session of its own, so the whole group (bus, X server, program) ends
  # together. Its temporary files go into the data directory: xvfb-run, ended
  # by a signal, leaves its own folder behind.
  mkdir "$data/tmp"
  TMPDIR="$data/tmp" HOLLOWMERE_DATA_DIR="$data" WEBKIT_DISABLE_COMPOSITING_MODE=1 setsid \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$root/build/$preset/desktop/hollowmere-desktop" \
    </dev/null >"$data/desktop.log" 2>&1 &
  service=$!
  answered=
  for ((i = 0; i < 240; i++)); do
    if HOLLOWMERE_DATA_DIR="$data" "$binary" --once >/dev/null 2>&1; then
      answered=1
      break
    fi
    if ! kill -0 "$service" 2>/dev/null; then
      echo "run: the headless service ended before it answered; its log:" >&2
      cat "$data/desktop.log" >&2
      exit 1
    fi
    sleep 0.25
  done
  if [[ -z $answered ]]; then
    echo "run: the headless service did not answer within a minute; its log is $data/desktop.log:" >&2
    cat "$data/desktop.log" >&2
    exit 1
  fi
  status=0
  HOLLOWMERE_DATA_DIR="$data" "$binary" "$@" || status=$?
  exit "$status"
fi
if [[ $program != hollowmere-desktop || -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  exec "$binary" "$@"
fi

data=$(mktemp -d "${TMPDIR:-/tmp}/hollowmere-run.XXXXXX")
trap 'rm -rf "$data"' EXIT
printf '{\n  "onboarded": true\n}\n' >"$data/settings.json"
# WebKit draws in software: Xvfb has no GPU. Temporary files go into the
# data directory, which is removed whatever ends the run.
mkdir "$data/tmp"
status=0
TMPDIR="$data/tmp" HOLLOWMERE_DATA_DIR="$data" WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$binary" "$@" || status=$?
exit "$status"
