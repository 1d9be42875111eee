#!/usr/bin/env bash
# hm-tui started as the README says, scripts/run.sh hm-tui, in a terminal
# (tmux) where no local service answers: it starts a headless one of its
# own, hm-tui shows its welcome screen, and after two Ctrl+C nothing the run
# made is left in TMPDIR.
# Usage: run_script.sh <tree root> [preset]
set -euo pipefail
root=$(cd "$1" && pwd)
preset=${2:-ci}

work=$(mktemp -d "${TMPDIR:-/tmp}/hm-run-script.XXXXXX")
cleanup() {
  tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "run script: $*" >&2
  echo "--- the pane" >&2
  tmux -S "$work/tmux.sock" capture-pane -p -t tui 2>/dev/null >&2 || true
  exit 1
}

# A person's own home and temporary folder, nothing of the test's.
mkdir -p "$work/home" "$work/tmp"
printf 'set -g default-terminal tmux-256color\nset -g escape-time 0\n' >"$work/home/.tmux.conf"
unset HOLLOWMERE_DATA_DIR TMUX
tmux -S "$work/tmux.sock" -f "$work/home/.tmux.conf" new-session -d -s tui -x 100 -y 30 \
  "env HOME='$work/home' TMPDIR='$work/tmp' LANG=C.UTF-8 HM_RUN_PRESET='$preset' '$root/scripts/run.sh' hm-tui; echo EXIT:\$?; exec sleep 600"

pane() { tmux -S "$work/tmux.sock" capture-pane -p -t tui; }
# shellcheck source=tui/tests/shell/tui_pane.sh
source "$root/tui/tests/shell/tui_pane.sh"

wait_pane "› type a message, or /command" 600 || fail "no welcome screen"
keys C-c
keys C-c
wait_pane "EXIT:0" 60 || fail "hm-tui did not end after two Ctrl+C"
left=$(ls -A "$work/tmp")
[[ -z $left ]] || fail "left in TMPDIR: $left"
echo "run script: the welcome screen showed and TMPDIR is empty again"
