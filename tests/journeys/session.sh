# Sourced by the scripts that run the programs on a desktop as a person has
# it: an X server and a session bus of their own, a home of a person's own
# and a window manager.

# desktop_session_enter <script> <tree root> <out folder> [arguments...]:
# runs <script> again inside an X server (Xvfb, 1280x1024) and a session bus
# of its own, as `<script> --inside <root> <out> [arguments...]`, with both
# folders made absolute and the out folder's old screenshots, texts and logs
# removed. The display number is searched from one of the session's own (see
# tests/window_session.sh), and the server does not reset when its last
# client leaves: a person's display always has the session's clients, where
# here the first probe's end could reset it under the window manager's
# connection.
desktop_session_enter() {
  local script=$1 root out
  root=$(cd "$2" && pwd)
  mkdir -p "$3"
  out=$(cd "$3" && pwd)
  shift 3
  rm -f "$out"/*.png "$out"/*.txt "$out"/*.log
  exec xvfb-run -a -n "$((100 + $$ % 10000))" -s "-noreset -screen 0 1280x1024x24" \
    dbus-run-session -- bash "$script" --inside "$root" "$out" "$@"
}

# desktop_session_home <folder>: a person's own session with that home
# (made, with its runtime folder) and nothing of the test's.
desktop_session_home() {
  local home=$1
  mkdir -p "$home"
  mkdir -m 0700 "$home/run"
  export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
  export XDG_CACHE_HOME=$home/.cache
  unset HOLLOWMERE_DATA_DIR WAYLAND_DISPLAY
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
}

# desktop_session_window_manager <log file>: starts openbox (its id in
# wm_pid) and waits until it manages the screen; fails when it does not.
# Up to a minute: on a loaded two-core machine openbox took longer than the
# 10 s this once waited. A window manager that ended will not come.
desktop_session_window_manager() {
  openbox >"$1" 2>&1 &
  wm_pid=$!
  local _
  for _ in $(seq 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    if ! kill -0 "$wm_pid" 2>/dev/null; then
      echo "openbox ended on DISPLAY=${DISPLAY:-} (XAUTHORITY=${XAUTHORITY:-}):" >&2
      cat "$1" >&2
      return 1
    fi
    sleep 0.1
  done
  return 1
}
