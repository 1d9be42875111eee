#!/usr/bin/env bash
# A person's first run on a desktop: an X server with a window manager
# (openbox) and a session bus, a fresh home, and the program started the way
# the README says, scripts/run.sh hollowmere-desktop, with DISPLAY set. The
# onboarding window must show, then the tray is read over D-Bus as a panel
# reads it (identifier, tooltip, menu) and quit through its menu.
# Screenshots and the tray's answers go to <out>.
# Usage: person_run.sh <tree root> <out folder> <x11 driver> [preset]
set -euo pipefail
# shellcheck source=../../../tests/journeys/session.sh
source "$(dirname "$0")/../../../tests/journeys/session.sh"

if [[ ${1:-} != --inside ]]; then
  desktop_session_enter "$0" "$1" "$2" "$3" "${4:-ci}"
fi
root=$2 out=$3 driver=$4 preset=$5

fail() {
  echo "person run: $*" >&2
  echo "--- program log (last lines)" >&2
  tail -n 40 "$out/program.log" >&2 || true
  exit 1
}

home=$(mktemp -d "${TMPDIR:-/tmp}/hm-person.XXXXXX")
program_pid=
wm_pid=
cleanup() {
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  [[ -n $wm_pid ]] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT

desktop_session_home "$home"
desktop_session_window_manager "$out/openbox.log" || fail "the window manager did not start"

HM_RUN_PRESET=$preset "$root/scripts/run.sh" hollowmere-desktop >"$out/program.log" 2>&1 &
program_pid=$!

# The first-run wizard's step dot and its Continue button are drawn in this
# colour (as the first-run test finds them).
shown=
for _ in $(seq 600); do
  kill -0 "$program_pid" 2>/dev/null || fail "the program ended before its window showed"
  count=$("$driver" count 0 144 118 2>/dev/null || echo 0)
  if ((count > 1500)); then
    shown=1
    break
  fi
  sleep 0.5
done
[[ -n $shown ]] || fail "no onboarding window within 300 s"
sleep 1
"$driver" shot "$out/onboarding.png" || fail "no screenshot"
xwininfo -root -tree >"$out/windows.txt"
grep -q '"Hollowmere"' "$out/windows.txt" || fail "no window titled Hollowmere"
# The window manager framed it: the window has a parent of openbox's.
xprop -name Hollowmere _NET_FRAME_EXTENTS >"$out/frame.txt" || true
grep -q '=' "$out/frame.txt" || fail "the window manager did not frame the window"

call() {
  gdbus call --session --dest dev.hollowmere.Desktop "$@"
}
item() {
  call --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
{
  for property in Id Title Status Category ToolTip ItemIsMenu Menu IconName IconThemePath; do
    echo "$property: $(item "$property")"
  done
} >"$out/tray-item.txt" || fail "the tray item cannot be read"
grep -qx "Id: (<'main'>,)" "$out/tray-item.txt" || fail "the tray's identifier is not main: $(cat "$out/tray-item.txt")"
grep -qF "ToolTip: (<('', @a(iiay) [], 'Hollowmere', '')>,)" "$out/tray-item.txt" ||
  fail "the tray's tooltip is not Hollowmere: $(cat "$out/tray-item.txt")"
call --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' >"$out/tray-menu.txt" ||
  fail "the tray's menu cannot be read"
for label in "Show Window" "Quick Launch" "Launch Without Profile" "Open Dashboard" "Open Tunnel" "Quit"; do
  grep -qF "'label': <'$label'>" "$out/tray-menu.txt" || fail "the tray's menu has no '$label'"
done

quit_id=$(grep -oP "\(\K[0-9]+(?=, \{'label': <'Quit'>)" "$out/tray-menu.txt")
call --object-path /MenuBar --method com.canonical.dbusmenu.Event "$quit_id" clicked '<0>' 0 >/dev/null
status=0
wait "$program_pid" || status=$?
program_pid=
((status == 0)) || fail "Quit ended the program with status $status"
echo "person run: onboarding shown, tray read, quit; screenshots in $out"
