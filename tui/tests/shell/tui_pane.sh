# Sourced: hm-tui in the tmux session "tui" on the socket $work/tmux.sock,
# read through the sourcing script's own pane() (how it captures differs).
# keys <tmux keys...>, type_text <text>: what the person presses and types.
# wait_pane <text> <seconds>: until the pane shows <text>; false at once
# when hm-tui has ended (its "EXIT:<status>" line), unless that is awaited.
keys() { tmux -S "$work/tmux.sock" send-keys -t tui "$@"; }
type_text() { tmux -S "$work/tmux.sock" send-keys -t tui -l "$1"; }
wait_pane() {
  local text=$1 limit=$2 shown
  for ((i = 0; i < limit * 4; i++)); do
    shown=$(pane)
    grep -qF -- "$text" <<<"$shown" && return 0
    [[ $text != EXIT:* ]] && grep -q '^EXIT:' <<<"$shown" && return 1
    sleep 0.25
  done
  return 1
}
