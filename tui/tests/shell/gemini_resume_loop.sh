#!/usr/bin/env bash
# hm-tui with the pinned Gemini CLI, round after round for a given time, as
# a person starts it (scripts/run.sh hm-tui in tmux, Gemini CLI set up in
# the login shell on a loopback model API, gemini_person.sh), on a
# machine that is busy. Each round: `/agent` and Gemini chosen with a
# command typed at once after the choice, a message answered, hm-tui quit;
# started again (with a new headless service: its data folder is new each
# time), Gemini chosen again and the session resumed by its id (`/resume`)
# with a command typed at once after it, a message answered in the resumed
# session, quit.
# A round fails when a command typed right after a choice is not taken
# within 10 s, when hm-tui ends other than by its two Ctrl+C (a signal
# shows as EXIT:128+n in the pane), or when an answer does not come. Each
# round's line: its number, its outcome, the seconds the commands after the
# choices took, hm-tui's peak memory, the load average. A failed round keeps
# its pane, the logs of the services it started and the kernel's out-of-memory
# lines under <out>/round-N.
# Usage: gemini_resume_loop.sh <tree root> <minutes> <out> [preset]
# Run it inside a network namespace of its own (tests/own_network.sh): the
# service listens on its fixed port.
set -uo pipefail
root=$(cd "$1" && pwd)
minutes=$2
out=$3
preset=${4:-ci}
mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/hm-tui-loop.XXXXXX")
model_pid=
keeper=
cleanup() {
  tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true
  [[ -n $keeper ]] && kill "$keeper" 2>/dev/null && { wait "$keeper" 2>/dev/null || true; }
  [[ -n $model_pid ]] && kill "$model_pid" 2>/dev/null && { wait "$model_pid" 2>/dev/null || true; }
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
pane() { tmux -S "$work/tmux.sock" capture-pane -p -t tui 2>/dev/null; }
keys() { tmux -S "$work/tmux.sock" send-keys -t tui "$@"; }
type_text() { tmux -S "$work/tmux.sock" send-keys -t tui -l "$1"; }
# Waits up to <seconds> for <text>; false at once when hm-tui has ended.
wait_pane() {
  local text=$1 limit=$2 shown
  for ((i = 0; i < limit * 10; i++)); do
    shown=$(pane) || return 1
    grep -qF -- "$text" <<<"$shown" && return 0
    [[ $text != EXIT:* ]] && grep -q '^EXIT:' <<<"$shown" && return 1
    sleep 0.1
  done
  return 1
}

# shellcheck source=tui/tests/shell/gemini_person.sh
source "$root/tui/tests/shell/gemini_person.sh"
if ! gemini_person "$root" "$work"; then
  exit 2
fi
unset HOLLOWMERE_DATA_DIR TMUX HOLLOWMERE_LAUNCH_TARGET

# run.sh removes a headless service's data folder, its log with it, as soon
# as hm-tui ends, however it ends: a copy is kept while it runs.
mkdir -p "$work/logs"
keep_logs() {
  local d
  while :; do
    for d in "$work"/tmp/hollowmere-run.*; do
      [[ -f $d/desktop.log ]] && cp -f "$d/desktop.log" "$work/logs/${d##*/}.log" 2>/dev/null
    done
    sleep 0.5
  done
}
keep_logs &
keeper=$!

peak=0
start_tui() {
  tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true
  # A tmux server that a busy machine lets die at its start is started again.
  for _ in 1 2 3; do
    tmux -S "$work/tmux.sock" -f "$home/.tmux.conf" new-session -d -s tui -x 120 -y 36 -c "$work/project" \
      "env HOME='$home' SHELL=/bin/bash TMPDIR='$work/tmp' LANG=C.UTF-8 HM_RUN_PRESET='$preset' '$root/scripts/run.sh' hm-tui; echo EXIT:\$?; exec sleep 600" &&
      tmux -S "$work/tmux.sock" has-session -t tui 2>/dev/null && break
    sleep 1
  done
  wait_pane "› type a message, or /command" 600
}
# hm-tui's peak resident memory in KiB, kept while it runs.
note_peak() {
  local pid hwm
  pid=$(pgrep -n -f "$root/build/$preset/tui/hm-tui" 2>/dev/null) || return 0
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 0
  [[ -n $hwm && $hwm -gt $peak ]] && peak=$hwm
  return 0
}
# Seconds until <text> shows, or the limit and false.
timed() {
  local text=$1 limit=$2 t0 t1
  t0=$(date +%s.%N)
  wait_pane "$text" "$limit" || return 1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}'
}
# Esc until the status popup has gone (a key can come while it still loads).
close_status() {
  for _ in 1 2 3; do
    keys Escape
    for _ in $(seq 30); do
      pane | grep -qF "runtime status" || return 0
      sleep 0.1
    done
  done
  return 1
}
# `/agent`, Gemini chosen, and `/status` typed at once after the choice.
choose_gemini() {
  type_text "/agent"
  keys Enter
  wait_pane "Gemini CLI" 60 || return 1
  type_text "/gem"
  keys Enter
  keys Enter
  type_text "/status"
  keys Enter
}
quit_tui() {
  keys C-c
  keys C-c
  wait_pane "EXIT:" 60 || return 1
  pane | grep -q '^EXIT:0' || return 1
}

deadline=$(($(date +%s) + minutes * 60))
round=0
faults=0
while (($(date +%s) < deadline)); do
  round=$((round + 1))
  peak=0
  why=
  after_choice=- after_resume=- session=
  if ! start_tui; then
    why="no welcome screen"
  else
    note_peak
    if ! choose_gemini; then
      why="the agents' list has no Gemini CLI"
    else
      if ! after_choice=$(timed "runtime status" 10); then
        why="/status right after the agent choice was not taken within 10 s"
      else
        close_status || why="the status popup did not close"
        [[ -z $why ]] && type_text "hello round $round"
        keys Enter
        note_peak
        if [[ -n $why ]]; then
          :
        elif ! wait_pane "You said: hello round $round (end)" 240; then
          why="no answer in round $round"
        elif ! session=$(pane | grep -o "session [0-9a-f-]\{36\}" | head -n 1 | cut -d' ' -f2) || [[ -z $session ]]; then
          why="the header names no session after the answer"
        elif ! quit_tui; then
          why="hm-tui did not end by its two Ctrl+C"
        fi
      fi
    fi
  fi
  if [[ -z $why ]]; then
    if ! start_tui; then
      why="no welcome screen the second time"
    elif ! choose_gemini; then
      why="the agents' list has no Gemini CLI the second time"
    else
      close_status || why="the status popup did not close the second time"
      # By its id: the new service has not registered the folder as a
      # workspace yet, so its sessions list is empty.
      if [[ -z $why ]]; then
        type_text "/resume $session"
        keys Enter
        type_text "/status"
        keys Enter
        note_peak
        if ! after_resume=$(timed "runtime status" 10); then
          why="/status right after the resume was not taken within 10 s"
        else
          close_status || why="the status popup did not close after the resume"
          type_text "again round $round"
          keys Enter
          for _ in $(seq 20); do
            note_peak
            sleep 0.5
          done
          if [[ -n $why ]]; then
            :
          elif ! wait_pane "You said: again round $round (end)" 240; then
            why="no answer in the resumed session of round $round"
          elif ! quit_tui; then
            why="hm-tui did not end by its two Ctrl+C after the resume"
          fi
        fi
      fi
    fi
  fi
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  if [[ -n $why ]]; then
    faults=$((faults + 1))
    mkdir -p "$out/round-$round"
    pane >"$out/round-$round/pane.txt"
    sleep 1
    cp "$work"/logs/*.log "$out/round-$round/" 2>/dev/null || true
    dmesg 2>/dev/null | grep -iE "out of memory|oom-kill|killed process" >"$out/round-$round/oom.txt" || true
    echo "round $round FAILED: $why (after choice ${after_choice}s, after resume ${after_resume}s, peak ${peak} KiB, load $load)"
  else
    echo "round $round ok (after choice ${after_choice}s, after resume ${after_resume}s, peak ${peak} KiB, load $load)"
  fi
  tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true
  sleep 1
  rm -f "$work"/logs/*.log
done
echo "$round rounds, $faults failed"
((faults == 0))
