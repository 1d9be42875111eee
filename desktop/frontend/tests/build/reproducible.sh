#!/usr/bin/env bash
# Two clean builds of the window's front end give the same files, the second
# with no network at all; and each screen is a chunk of its own.
#   reproducible.sh <cmake> <desktop/frontend> <scratch folder> <version>
set -euo pipefail
cmake=$1 frontend=$2 scratch=$3 version=$4
rm -rf "$scratch"
mkdir -p "$scratch"
# build <name> [wrapper...]: a clean build into $scratch/<name>.
build() {
  local name=$1
  shift
  "$@" "$cmake" "-DHM_FRONTEND=$frontend" "-DHM_DIST=$scratch/$name" "-DHM_STAMP=$scratch/$name.stamp" \
    "-DHM_VERSION=$version" -P "$frontend/build.cmake"
}
offline=(unshare --net)
if [[ $(id -u) -ne 0 ]]; then offline+=(--map-root-user); fi

build first
build second "${offline[@]}"
diff -r "$scratch/first" "$scratch/second"

assets=$scratch/first/assets
status=0
for chunk in Previews RemoteDashboard LocalApiWorkbench launchModel; do
  if ! compgen -G "$assets/$chunk-????????.js" >/dev/null; then
    echo "no chunk of its own for $chunk" >&2
    status=1
  fi
done
# The entry chunk and the screen groups named after their folders' index
# files: onboarding, Launch and Settings.
indexes=$(find "$assets" -name 'index-????????.js' | wc -l)
if ((indexes != 4)); then
  echo "expected 4 index chunks, found $indexes" >&2
  status=1
fi
if grep -q '<script>' "$scratch/first/index.html"; then
  echo "the page shell has an inline script" >&2
  status=1
fi
exit "$status"
