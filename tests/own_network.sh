#!/bin/sh
# own_network.sh <command> [<argument>...]: the command in a network namespace
# of its own, whose only interface is its loopback, up. Tests of a program
# with fixed ports (the desktop program's service on 12358, the page's preview
# on 5181) can then run side by side instead of taking turns. Needs the right
# to make a network namespace (root); desktop/CMakeLists.txt checks for it.
set -eu
exec unshare -n sh -c 'ip link set lo up && exec "$@"' own_network "$@"
