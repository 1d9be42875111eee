# Whether Node.js (with npm) is on PATH and at least DADUDARI_MIN_VERSION.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
. "$here/lib.sh"

minimum=${DADUDARI_MIN_VERSION:-22.0.0}
node=$(dadudari_find_program node) || node=""
if [ -z "$node" ]; then
  dadudari_emit missing "" "" "Node.js was not found on PATH."
  exit 0
fi
output=$("$node" --version 2>&1 </dev/null)
code=$?
version=$(dadudari_version_in "$output")
if [ "$code" -ne 0 ] || [ -z "$version" ]; then
  dadudari_emit broken "" "$node" "$node --version failed: $(dadudari_first_lines "$output")"
  exit 0
fi
if dadudari_version_at_least "$version" "$minimum"; then
  dadudari_emit ok "$version" "$node" "Node.js $version"
else
  dadudari_emit outdated "$version" "$node" "Node.js $version is older than $minimum."
fi
