#!/usr/bin/env bash
# hm-tui as a person with Gemini CLI uses it: `gemini` on their login
# shell's PATH with its key and model address (the pinned Gemini CLI of the
# tests' peers; its model API is a loopback server of ours, as Google's cloud
# cannot run here), hm-tui started as the README says (scripts/run.sh hm-tui)
# in a terminal (tmux) with the headless service it starts. `/agent` and
# Gemini chosen, a message: the footer names gemini, and the answer is the one
# the model API gave Gemini CLI for that message.
# Usage: gemini_journey.sh <tree root> [preset]
set -euo pipefail
root=$(cd "$1" && pwd)
preset=${2:-ci}

work=$(mktemp -d "${TMPDIR:-/tmp}/hm-tui-gemini.XXXXXX")
model_pid=
cleanup() {
  tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true
  [[ -n $model_pid ]] && kill "$model_pid" 2>/dev/null && { wait "$model_pid" 2>/dev/null || true; }
  rm -rf "$work" 2>/dev/null || rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
pane() { tmux -S "$work/tmux.sock" capture-pane -p -t tui; }
fail() {
  echo "hm-tui with Gemini CLI: $*" >&2
  echo "--- the pane" >&2
  pane >&2 2>/dev/null || true
  echo "--- the service's log (last lines)" >&2
  tail -n 40 "$work/home/.hollowmere/desktop.log" >&2 2>/dev/null || true
  exit 1
}
# shellcheck source=tui/tests/shell/tui_pane.sh
source "$root/tui/tests/shell/tui_pane.sh"

# shellcheck source=tui/tests/shell/gemini_person.sh
source "$root/tui/tests/shell/gemini_person.sh"
gemini_person "$root" "$work" 2>"$work/why" || fail "$(cat "$work/why")"
unset HOLLOWMERE_DATA_DIR TMUX HOLLOWMERE_LAUNCH_TARGET
tmux -S "$work/tmux.sock" -f "$home/.tmux.conf" new-session -d -s tui -x 120 -y 36 -c "$work/project" \
  "env HOME='$home' SHELL=/bin/bash TMPDIR='$work/tmp' LANG=C.UTF-8 HM_RUN_PRESET='$preset' '$root/scripts/run.sh' hm-tui; echo EXIT:\$?; exec sleep 600"

wait_pane "› type a message, or /command" 600 || fail "no welcome screen"
type_text "/agent"
keys Enter
wait_pane "settings / agents" 60 || fail "/agent opened no list"
wait_pane "Gemini CLI" 60 || fail "the agents' list has no Gemini CLI"
type_text "/gem"
wait_pane "settings / agents  ·  /gem" 30 || fail "the list was not filtered"
keys Enter
keys Enter
wait_pane "agent gemini" 60 || fail "the footer does not name gemini after choosing it"

type_text "hello from the journey"
keys Enter
wait_pane "You said: hello from the journey (end)" 240 || fail "no answer from Gemini CLI"
grep -qxF "hello from the journey" "$work/asked" || fail "the model API was not asked by Gemini CLI: $(cat "$work/asked")"
footer=$(pane | grep -F "agent " | tail -n 1)
grep -qF "agent gemini" <<<"$footer" || fail "after the answer the footer reads: $footer"
echo "hm-tui with Gemini CLI: the footer names gemini and Gemini CLI answered through the model API"
keys C-c
keys C-c
wait_pane "EXIT:0" 60 || fail "hm-tui did not end after two Ctrl+C"
