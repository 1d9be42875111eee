#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Idempotent: packages
# already present are skipped, and nothing is fetched when nothing is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git clang-format
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev liblzma-dev
  nlohmann-json3-dev libsimdjson-dev libspdlog-dev libfmt-dev
  libutf8proc-dev libhowardhinnant-date-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nodejs npm
  util-linux
  iproute2 python3 openssl
  tmux
  libcli11-dev
  xterm xvfb
  chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev
  libx11-dev libxtst-dev dbus-daemon dbus-x11
)

# Node.js may come from another package that also provides npm (and conflicts
# with Debian's npm): a program already on PATH counts as its package.
declare -A provided_by=([nodejs]=node [npm]=npm)

missing=()
for p in "${packages[@]}"; do
  if [[ -n ${provided_by[$p]:-} ]] && command -v "${provided_by[$p]}" >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# The npm packages that tests talk to as real peers, exactly as the lock file
# pins them. Installed again only when they are missing or the lock changed.
# Their install scripts are not run: no test needs what they build, and code
# from the registry runs only where a test starts it.
root=$(cd "$(dirname "$0")/.." && pwd)
peers="$root/tests/peers"
stamp="$peers/node_modules/.hm-lock.sha256"
want=$(sha256sum "$peers/package-lock.json" | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
  echo "setup: test peers present"
else
  echo "setup: installing test peers"
  npm ci --prefix "$peers" --ignore-scripts --no-audit --no-fund
  echo "$want" >"$stamp"
fi
