#!/usr/bin/env bash
# A person's first run with the npm registry reachable: a desktop of their own
# (an X server, a window manager, a session bus, a fresh home), the program
# started as the README says (scripts/run.sh hollowmere-desktop, DISPLAY set),
# and the wizard clicked through with its defaults. Its Install step installs
# the chosen agents (Claude Code and Codex CLI) with npm from a local registry
# (verdaccio, tests' peers) that holds packages under their real names whose
# program is an agent of the tests' own (tests/journeys/agent). Then LAUNCH
# opens the selected agent in a real terminal (xterm) in its workspace; and
# after Codex and a model profile for it are chosen and the program is quit
# from its tray and started again, LAUNCH opens Codex with that profile.
#
# With "refused" the registry refuses Claude Code's package: its row fails
# with npm's cause, Codex CLI installs, and the log holds both outcomes.
#
# The registry is the person's own mirror, named by HOLLOWMERE_NPM_REGISTRY
# as the README tells a person behind one. Screenshots and logs go to <out>.
# Usage: first_run.sh <tree root> <out folder> <x11 driver> <preset> installs|refused
set -euo pipefail
# shellcheck source=session.sh
source "$(dirname "$0")/session.sh"
# shellcheck source=wizard.sh
source "$(dirname "$0")/wizard.sh"

journey_start "first run" "installs|refused" "$@"

# ---- The registry, with Claude Code's package refused in that case.
if [[ $case == refused ]]; then
  journey_registry @anthropic-ai/claude-code
else
  journey_registry
fi

# ---- A person's own session, who uses that registry as their mirror.
desktop_session_home "$home"
export HOLLOWMERE_NPM_REGISTRY=$registry
desktop_session_window_manager "$out/openbox.log" || fail "the window manager did not start"

HM_RUN_PRESET=$preset "$root/scripts/run.sh" hollowmere-desktop >"$out/program.log" 2>&1 &
program_pid=$!

journey_wizard_install

plugins=$home/.hollowmere/plugins
log_has "[dadudari] Codex CLI (agents.codex.cli): ok: Codex CLI selected from " ||
  fail "Codex CLI was not installed: $(cat "$out/outcomes.txt")"
[[ -x $plugins/node_modules/.bin/codex ]] || fail "no codex in Hollowmere's npm folder"
# The agent's own install script ran, a dependency's did not.
[[ -e $home/install-scripts/_openai_codex ]] || fail "Codex CLI's own install script did not run"
[[ ! -e $home/install-scripts/journey-agent-helper ]] || fail "a dependency's install script ran"
[[ -d $plugins/node_modules/journey-agent-helper ]] || fail "the agent's dependency was not installed"
if [[ $case == refused ]]; then
  grep -qE "\[dadudari\] Claude Code \(agents.claude.cli\): error: npm install @anthropic-ai/claude-code failed: .*(E401|E403)" \
    "$out/outcomes.txt" || fail "Claude Code's row does not say npm's cause: $(cat "$out/outcomes.txt")"
  grep -qF "tester" "$out/outcomes.txt" && fail "the row shows the registry's user: $(cat "$out/outcomes.txt")"
  [[ ! -e $plugins/node_modules/@anthropic-ai/claude-code ]] || fail "the refused package was half installed"
  echo "first run (refused): Codex CLI installed, Claude Code's row says $(grep -F 'Claude Code' "$out/outcomes.txt")"
  exit 0
fi
log_has "[dadudari] Claude Code (agents.claude.cli): ok: Claude Code selected from " ||
  fail "Claude Code was not installed: $(cat "$out/outcomes.txt")"

journey_wizard_finish

# LAUNCH: the selected agent in a terminal, in its workspace.
selected=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["selectedAgent"])' "$out/preferences.json")
workspace=$(python3 - "$out/preferences.json" "$selected" <<'EOF'
import json, sys
prefs = json.load(open(sys.argv[1]))
entry = prefs.get("agentPreferences", {}).get(sys.argv[2], {})
print(entry.get("workspace") or prefs.get("workspace") or "")
EOF
)
click "${launch[@]}"
agent_ran() { compgen -G "$home/agent-runs/*.json" >/dev/null; }
wait_for 120 agent_ran || fail "LAUNCH opened no agent"
shot 8-launched
run=$(cat "$home"/agent-runs/*.json)
echo "$run" >"$out/agent-run.json"
package=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["package"])' "$run")
cwd=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["cwd"])' "$run")
case $selected in
  codex) [[ $package == @openai/codex ]] ;;
  claude) [[ $package == @anthropic-ai/claude-code ]] ;;
  *) false ;;
esac || fail "the selected agent is $selected, and $package answered"
[[ -z $workspace || $(realpath "$cwd") == $(realpath "$workspace") ]] ||
  fail "the agent runs in $cwd, not in the workspace $workspace"
xwininfo -root -tree >"$out/windows.txt"
grep -qi "xterm\|$selected" "$out/windows.txt" || fail "no terminal window: $(cat "$out/windows.txt")"
echo "first run: wizard, $selected and its neighbour installed from the registry, LAUNCH opened $package in $cwd"

# ---- A restart keeps the choice: Codex chosen in the rail and a model
# profile saved for it, the program quit from its tray menu and started
# again, LAUNCH opens Codex with that profile.
chose_codex() { service_up && [[ $(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["selectedAgent"])' "$out/preferences.json") == codex ]]; }
# A click the window was too busy to take (the terminal it just opened) is
# one a person would make again.
# shellcheck disable=SC2317 # called by wait_for
pick_codex() {
  click 39 83
  wait_for 5 chose_codex
}
wait_for 60 pick_codex || fail "choosing Codex in the rail was not saved"
# The profile as the window's editor saves it (an xAI key, its responses
# endpoint at an address of the person's own), chosen for Codex as its card does.
provider_url=http://127.0.0.1:9/journey/v1
service -X POST http://127.0.0.1:12358/hm/api/model-profiles -o "$out/profile.json" -d '{"label": "Journey provider",
  "provider": "xai", "auth_mode": "api_key", "credentials": {"api_key": "sk-journey"},
  "api_configs": {"openai-responses": {"enabled": true, "base_url": "'"$provider_url"'"}}}' ||
  fail "the profile was not saved"
profile=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$out/profile.json")
service -X PUT http://127.0.0.1:12358/hm/api/launcher/agent-profile -o /dev/null \
  -d '{"agentId": "codex", "profileId": "'"$profile"'"}' || fail "the profile was not chosen for Codex"
tray_call() { gdbus call --session --dest dev.hollowmere.Desktop "$@"; }
tray_call --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' >"$out/tray-menu.txt" ||
  fail "the tray's menu cannot be read"
quit_id=$(grep -oP "\(\K[0-9]+(?=, \{'label': <'Quit'>)" "$out/tray-menu.txt") || fail "the tray's menu has no Quit"
tray_call --object-path /MenuBar --method com.canonical.dbusmenu.Event "$quit_id" clicked '<0>' 0 >/dev/null
status=0
wait "$program_pid" || status=$?
program_pid=
((status == 0)) || fail "Quit ended the program with status $status"
rm -f "$home"/agent-runs/*.json
HM_RUN_PRESET=$preset "$root/scripts/run.sh" hollowmere-desktop >"$out/program-again.log" 2>&1 &
program_pid=$!
window_again() { journey_window && main_view; }
wait_for 300 window_again || fail "no main view after the restart"
shot 9-restarted
click "${launch[@]}"
wait_for 120 agent_ran || fail "LAUNCH opened no agent after the restart"
again=$(cat "$home"/agent-runs/*.json)
echo "$again" >"$out/agent-run-again.json"
[[ $(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["package"])' "$again") == @openai/codex ]] ||
  fail "after the restart LAUNCH opened $again, not the saved Codex"
python3 - "$again" "$profile" "$provider_url" <<'EOF' || fail "after the restart Codex did not get the saved profile: $again"
import json, sys
run, profile, url = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
assert run["profile"] == profile, run["profile"]
assert f"model_providers.xai.base_url='{url}'" in run["argv"], run["argv"]
EOF
echo "first run: after a restart LAUNCH opened the saved Codex with the saved profile $profile"
