# The same check as on macOS: both are POSIX shells with the same tools.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
exec /bin/sh "$here/../macos/detect-program.sh" "$@"
