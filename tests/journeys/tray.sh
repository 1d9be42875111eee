#!/usr/bin/env bash
# The tray of a person's desktop, after a first run as first_run.sh makes it
# (the wizard's defaults, Claude Code and Codex CLI installed by npm from the
# person's mirror): the program started as the README says, the window
# closed, and the program reached through its tray alone.
#
# With "notifier" the desktop has a panel that hosts StatusNotifier items
# (xfce4-panel, started as a session starts it): the tray's menu is read and
# clicked over D-Bus as the panel does it. With "xembed" it has only an
# XEmbed system tray (trayer) and no StatusNotifier watcher on the bus: the
# icon is found embedded in it, a click on it opens its menu, and its
# entries are chosen with the keys. Either way "Show Window" brings the
# closed window back, "Quick Launch" opens the default agent and "Launch
# Without Profile" the other one, each in a terminal (xterm) in its
# workspace. Screenshots and logs go to <out>.
# Usage: tray.sh <tree root> <out folder> <x11 driver> <preset> notifier|xembed
set -euo pipefail
# shellcheck source=session.sh
source "$(dirname "$0")/session.sh"
# shellcheck source=wizard.sh
source "$(dirname "$0")/wizard.sh"

journey_start "tray" "notifier|xembed" "$@"

bus() { gdbus call --session "$@"; }
watcher() {
  bus --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher "$1"
}
watcher_on_bus() {
  [[ $(bus --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher) == "(true,)" ]]
}

journey_registry

# ---- The person's desktop: a window manager and the tray of the case.
desktop_session_home "$home"
export HOLLOWMERE_NPM_REGISTRY=$registry
desktop_session_window_manager "$out/openbox.log" || fail "the window manager did not start"
if [[ $case == notifier ]]; then
  # Its first start with the panel's own default layout, which holds a
  # notification area.
  xfce4-panel >"$out/panel.log" 2>&1 &
  tray_pid=$!
  host_registered() { [[ $(watcher IsStatusNotifierHostRegistered 2>/dev/null) == "(<true>,)" ]]; }
  wait_for 60 host_registered || fail "the panel registered no StatusNotifier host: $(cat "$out/panel.log")"
else
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true >"$out/trayer.log" 2>&1 &
  tray_pid=$!
  wait_for 60 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null && xdotool search --class trayer >/dev/null' ||
    fail "trayer did not start: $(cat "$out/trayer.log")"
  watcher_on_bus && fail "a StatusNotifier watcher is on the bus of an XEmbed-only desktop"
fi

HM_RUN_PRESET=$preset "$root/scripts/run.sh" hollowmere-desktop >"$out/program.log" 2>&1 &
program_pid=$!
journey_wizard_install
for agent in "Codex CLI (agents.codex.cli)" "Claude Code (agents.claude.cli)"; do
  grep -qF "[dadudari] $agent: ok: " "$out/outcomes.txt" || fail "$agent was not installed: $(cat "$out/outcomes.txt")"
done
journey_wizard_finish

# ---- The tray of the case, and its menu as the service's state gives it.
menu_layout() {
  bus --dest dev.hollowmere.Desktop --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' \
    >"$out/tray-menu.txt"
}
entry() { python3 "$root/tests/journeys/dbusmenu.py" "$out/tray-menu.txt" "$@"; }
# After the wizard the launch entries are on.
launch_enabled() {
  menu_layout && ! grep -qF "'label': <'Quick Launch'>, 'enabled': <false>" "$out/tray-menu.txt" &&
    ! grep -qE "'enabled': <false>, 'label': <'Quick Launch'>" "$out/tray-menu.txt"
}
wait_for 60 launch_enabled || fail "the tray's launch entries stay off: $(cat "$out/tray-menu.txt")"
if [[ $case == notifier ]]; then
  watcher RegisteredStatusNotifierItems >"$out/registered.txt" || fail "the watcher cannot be read"
  grep -qE "'[^']+'" "$out/registered.txt" || fail "the watcher holds no item: $(cat "$out/registered.txt")"
  bus --dest dev.hollowmere.Desktop --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem Menu >"$out/item-menu.txt" || fail "the item names no menu"
  grep -qF "objectpath '/MenuBar'" "$out/item-menu.txt" || fail "the item's menu is $(cat "$out/item-menu.txt")"
else
  wait_for 30 log_has "[tray] no StatusNotifier host on the session bus; the tray icon is an XEmbed one" ||
    fail "the program did not turn to an XEmbed icon"
  # The icon is a window of the program's (it carries the XEmbed
  # protocol's property) inside one of trayer's.
  embedded_icon() {
    local window
    icon=
    for window in $(xdotool search --pid "$tray_pid" 2>/dev/null); do
      icon=$(xwininfo -tree -id "$window" 2>/dev/null | awk '/^ +0x/ {print $1}' | while read -r child; do
        xprop -id "$child" _XEMBED_INFO 2>/dev/null | grep -q '=' && echo "$child"
      done | head -n 1)
      [[ -n $icon ]] && tray_window=$window && return 0
    done
    return 1
  }
  wait_for 60 embedded_icon || fail "no icon embedded in trayer: $(xwininfo -root -tree)"
  xwininfo -tree -id "$tray_window" >"$out/trayer-tree.txt"
fi
shot 8-tray

# The window closed as a person closes it (its window manager's Alt+F4):
# only the tray leads back.
# On a busy machine the window manager may not have the window in focus yet
# when the keys come: a person presses them again.
window_id=$(xdotool search --name '^Hollowmere$' | head -n 1)
window_mapped() { xwininfo -id "$window_id" 2>/dev/null | grep -q 'Map State: IsViewable'; }
window_closed() { ! window_mapped; }
closed=false
for _ in 1 2 3; do
  xdotool windowactivate --sync "$window_id" key --clearmodifiers alt+F4 || true
  if wait_for 10 window_closed; then closed=true && break; fi
done
$closed || fail "Alt+F4 did not close the window"
kill -0 "$program_pid" 2>/dev/null || fail "closing the window ended the program"

# choose <label> [<label of a submenu's entry>]: the entry chosen as the
# case's tray lets a person choose it.
menu_window() {
  xwininfo -root -children | awk '/^ +0x/ {print $1}' | while read -r window; do
    xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    xprop -id "$window" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_POPUP_MENU && echo "$window"
  done
}
choose() {
  menu_layout || fail "the tray's menu cannot be read"
  local found id
  found=$(entry "$@") || fail "the tray's menu has no $*"
  read -r id _ <<<"$found"
  if [[ $case == notifier ]]; then
    # As the panel does: the menu is told it opens, then the entry is clicked.
    bus --dest dev.hollowmere.Desktop --object-path /MenuBar --method com.canonical.dbusmenu.AboutToShow 0 >/dev/null
    bus --dest dev.hollowmere.Desktop --object-path /MenuBar --method com.canonical.dbusmenu.Event \
      "$id" clicked '<0>' 0 >/dev/null || fail "clicking $* failed"
    return
  fi
  xdotool mousemove --window "$icon" 4 4 click 1
  local opened=
  for _ in $(seq 40); do
    [[ -n $(menu_window) ]] && opened=1 && break
    sleep 0.25
  done
  [[ -n $opened ]] || fail "a click on the tray icon opened no menu"
  shot "menu-$(tr -c 'A-Za-z0-9' '-' <<<"$*")"
  # The pointer off the menu, so that no entry is under it; then the keys.
  xdotool mousemove 20 1000
  local top sub
  read -r _ top <<<"$(entry "$1")"
  xdotool key --repeat $((top + 1)) --delay 80 Down
  if (($# > 1)); then
    read -r _ sub <<<"$(entry "$1" "$2")"
    xdotool key Right
    ((sub == 0)) || xdotool key --repeat "$sub" --delay 80 Down
  fi
  sleep 0.3
  xdotool key Return
}

choose "Show Window"
wait_for 30 window_mapped || fail "Show Window did not bring the window back"
shot 9-shown

# ---- The launches: each opens its agent in a terminal of its own.
runs=$home/agent-runs
# run_of <package>: the run file of its start.
run_of() { grep -l "\"package\":\"$1\"" "$runs"/*.json 2>/dev/null | head -n 1; }
package_of() {
  case $1 in
    codex) echo @openai/codex ;;
    claude) echo @anthropic-ai/claude-code ;;
    *) fail "no package for the agent $1" ;;
  esac
}
launched() {
  local package=$1 what=$2 file workspace
  wait_for 120 sh -c "grep -ql '\"package\":\"$package\"' '$runs'/*.json 2>/dev/null" || fail "$what opened no $package"
  file=$(run_of "$package")
  cp "$file" "$out/run-$(basename "$file")"
  service_up || fail "the service stopped answering"
  workspace=$(python3 - "$out/preferences.json" "$3" <<'EOF'
import json, sys
prefs = json.load(open(sys.argv[1]))
entry = prefs.get("agentPreferences", {}).get(sys.argv[2], {})
print(entry.get("workspace") or prefs.get("workspace") or "")
EOF
)
  local cwd
  cwd=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["cwd"])' "$file")
  [[ -z $workspace || $(realpath "$cwd") == $(realpath "$workspace") ]] ||
    fail "$what: the agent runs in $cwd, not in the workspace $workspace"
  # Its terminal: an xterm among the agent's ancestors.
  local pid chain=''
  pid=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["pid"])' "$file")
  while ((pid > 1)); do
    chain+="$(ps -o comm= -p "$pid") "
    pid=$(ps -o ppid= -p "$pid" | tr -d ' ') || break
    [[ -n $pid ]] || break
  done
  [[ " $chain" == *" xterm "* ]] || fail "$what: the agent runs in no terminal (its ancestors: $chain)"
  echo "tray ($case): $what opened $package in $cwd"
}

service_up || fail "the service does not answer"
default=$(python3 -c 'import json, sys; p = json.load(open(sys.argv[1])); print(p.get("defaultAgent") or p["selectedAgent"])' \
  "$out/preferences.json")
other=codex
[[ $default == codex ]] && other=claude
rm -rf "$runs"
choose "Quick Launch"
launched "$(package_of "$default")" "Quick Launch" "$default"
shot 10-quick-launch

case $other in
  codex) other_label="Codex CLI" ;;
  claude) other_label="Claude Code" ;;
esac
choose "Launch Without Profile" "$other_label"
launched "$(package_of "$other")" "Launch Without Profile > $other_label" "$other"
shot 11-without-profile
