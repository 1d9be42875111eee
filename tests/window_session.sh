#!/bin/sh
# window_session.sh <command> [<argument>...]: the command with an X server
# (Xvfb, 1280x1024) and a session bus of its own.
#
# xvfb-run -a takes the first display number from its start whose lock file
# (/tmp/.X<n>-lock) is free, and two started at the same moment can both take
# it, so that one X server fails to start. Each session starts its search at a
# number of its own, from its process id, for the tests that run side by side.
# The server does not reset when its last client leaves, as a person's
# display, which always has the session's clients, never does.
#
# The session bus starts the accessibility bus on demand with the bus's own
# environment, which has no display yet, and that bus puts its socket in the
# runtime folder or, without one, in the home's cache folder: the same path
# for every session of one home, where a second session's bus replaced the
# first's socket. The session bus gets a runtime folder of its own; the
# command keeps the environment it was given.
set -eu
own=$(mktemp -d "${TMPDIR:-/tmp}/hm-session.XXXXXX")
if [ "${XDG_RUNTIME_DIR+set}" = set ]; then
  set -- env "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" "$@"
else
  set -- env -u XDG_RUNTIME_DIR "$@"
fi
status=0
XDG_RUNTIME_DIR=$own dbus-run-session -- xvfb-run -a -n "$((100 + $$ % 10000))" -s "-noreset -screen 0 1280x1024x24" "$@" ||
  status=$?
rm -rf "$own"
exit "$status"
