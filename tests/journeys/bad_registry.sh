#!/usr/bin/env bash
# A person's first run when their npm mirror hangs: the program started as
# the README says, the wizard's defaults taken, and the mirror (verdaccio
# behind a gate of the tests' own, tests/journeys/gate.py) accepting npm's
# connections and never answering.
#
# With "cancel" the person waits, then presses Cancel: npm ends, nothing of
# either package is left in Hollowmere's npm folder, and once the mirror
# answers again the next installs (each agent's Install on the main view's
# rail) install both. With "twice" the person
# reloads the window mid-install (its context menu's Reload) and presses
# Install again: the second run is refused with the program's own words, read
# off the screen, and the first goes on. Screenshots and logs go to <out>.
# Usage: bad_registry.sh <tree root> <out folder> <x11 driver> <preset> cancel|twice
set -euo pipefail
# shellcheck source=session.sh
source "$(dirname "$0")/session.sh"
# shellcheck source=wizard.sh
source "$(dirname "$0")/wizard.sh"

journey_start "bad registry" "cancel|twice" "$@"

journey_registry
# The gate in front of it, hanging from the start.
hang=$work/hang
touch "$hang"
python3 "$root/tests/journeys/gate.py" "${registry##*:}" "$hang" >"$out/gate.log" 2>&1 &
gate_pid=$!
wait_for 30 sh -c "head -n 1 '$out/gate.log' | grep -qx '[0-9]*'" || fail "the gate did not start: $(cat "$out/gate.log")"
mirror=http://127.0.0.1:$(head -n 1 "$out/gate.log")

desktop_session_home "$home"
export HOLLOWMERE_NPM_REGISTRY=$mirror
desktop_session_window_manager "$out/openbox.log" || fail "the window manager did not start"
HM_RUN_PRESET=$preset "$root/scripts/run.sh" hollowmere-desktop >"$out/program.log" 2>&1 &
program_pid=$!

# npm processes of this person's (their home in the environment).
our_npm() {
  local proc
  for proc in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -q 'npm' || continue
    tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qx "HOME=$home" && echo "${proc#/proc/}"
  done
}
held() { grep -q '^held ' "$out/gate.log"; }
npm_hangs() {
  journey_install_start
  wait_for 120 held || fail "npm never reached the mirror"
  # It waits there, whatever the program's own limit is (many minutes).
  sleep 3
  [[ -n $(our_npm) ]] || fail "npm ended while the mirror hangs: $(tail -n 5 "$out/program.log")"
}
plugins=$home/.hollowmere/plugins

journey_wizard_to_install
npm_hangs
shot 5-hanging

if [[ $case == cancel ]]; then
  click 869 697 # the footer's Cancel, left of the primary button while a run installs
  npm_gone() { [[ -z $(our_npm) ]]; }
  wait_for 30 npm_gone || fail "npm still runs after Cancel: $(our_npm)"
  shot 6-cancelled
  for left in node_modules/@openai/codex node_modules/@anthropic-ai/claude-code node_modules/journey-agent-helper \
    node_modules/.bin/codex node_modules/.bin/claude; do
    [[ ! -e $plugins/$left ]] || fail "the cancelled install left $left behind"
  done
  # The mirror answers again. The wizard goes on (its run is over), and on
  # the main view the person installs each agent from the rail, under its
  # name.
  rm "$hang"
  journey_wizard_finish
  # One install at a time: each ends (its row's outcome in the log) before
  # the next Install is pressed.
  click 40 193 # Claude Code's Install
  wait_for 300 log_has "[dadudari] Claude Code (agents.claude.cli): ok: " ||
    fail "Claude Code's Install on the rail did not install it: $(tail -n 20 "$out/program.log")"
  click 40 119 # Codex CLI's Install
  wait_for 300 log_has "[dadudari] Codex CLI (agents.codex.cli): ok: " ||
    fail "Codex CLI's Install on the rail did not install it: $(tail -n 20 "$out/program.log")"
  [[ -x $plugins/node_modules/.bin/claude && -x $plugins/node_modules/.bin/codex ]] ||
    fail "the agents' programs are not in Hollowmere's npm folder"
  shot 7-installed
  echo "$journey: Cancel ended npm with nothing left of either package, and the next run installed both"
  exit 0
fi

# The window's context menu (a right click on the page), its Reload: the
# page starts over while the run goes on.
before=$(primary_pixels)
xdotool mousemove $((ox + 700)) $((oy + 600)) click 3
sleep 1
shot 6-context-menu
xdotool key Down Return
reloaded() { (($(primary_pixels) < before)); }
wait_for 60 reloaded || fail "Reload did not start the page over"
journey_wizard_to_install again-
# The step checks the agents first, then its button starts a run, which is
# refused while the first goes on; the refusal is read off the screen.
refusal="Another install is already running. Wait for it to finish or cancel it, then start again."
letters() { tr -cd '[:alpha:]' <<<"$1" | tr '[:upper:]' '[:lower:]'; }
refused_on_screen() {
  click "${primary[@]}"
  sleep 2
  shot 7-refused
  python3 "$root/tests/journeys/read_screen.py" "$out/7-refused.png" $((ox + 250)) $((oy + 60)) 774 640 >"$out/screen.txt"
  [[ $(letters "$(cat "$out/screen.txt")") == *"$(letters "$refusal")"* ]]
}
refused=
for _ in 1 2 3 4 5; do
  refused_on_screen && refused=1 && break
done
[[ -n $refused ]] || fail "no refusal on the screen; it reads: $(cat "$out/screen.txt")"
[[ -n $(our_npm) ]] || fail "the first run ended when the second was refused"
echo "$journey: the second run was refused with the program's words while the first went on"
