#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Idempotent: packages
# already present are skipped, and nothing is fetched when nothing is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache mold git clang-format
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev liblzma-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libsimdjson-dev libspdlog-dev libfmt-dev
  libjemalloc-dev
  libutf8proc-dev libhowardhinnant-date-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nodejs npm
  util-linux
  iproute2 python3 openssl
  nginx-light wrk
  tmux
  libcli11-dev
  libncurses-dev
  xterm xvfb
  chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  libx11-dev libxtst-dev dbus-daemon dbus-x11 openbox x11-utils
  xfce4-panel trayer xdotool
  tesseract-ocr
  webkit2gtk-driver
  fonts-wqy-microhei
)

# Node.js may come from another package that also provides npm (and conflicts
# with Debian's npm): a program already on PATH counts as its package.
declare -A provided_by=([nodejs]=node [npm]=npm)

# One query for all of them: every start of scripts/run.sh (each test
# journey starts one or two) runs this, and a query a package took most of a
# CPU-second. A package not installed is left out of the answer.
declare -A installed=()
while read -r name status; do
  [[ $status == "install ok installed" ]] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [[ -n ${provided_by[$p]:-} ]] && command -v "${provided_by[$p]}" >/dev/null; then continue; fi
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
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

# npm packages exactly as a lock file pins them, installed again only when
# they are missing or the lock changed: the packages that tests talk to as
# real peers, and the desktop front end's tool chain. Install scripts are not
# run: nothing here needs what they build, and code from the registry runs
# only where a build or a test starts it.
root=$(cd "$(dirname "$0")/.." && pwd)
install_locked() {
  local what=$1 folder=$2
  local stamp="$folder/node_modules/.hm-lock.sha256"
  local want
  want=$(sha256sum "$folder/package-lock.json" | cut -d' ' -f1)
  if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
    echo "setup: $what present"
  else
    echo "setup: installing $what"
    npm ci --prefix "$folder" --ignore-scripts --no-audit --no-fund
    echo "$want" >"$stamp"
  fi
}
install_locked "test peers" "$root/tests/peers"
install_locked "preview page libraries" "$root/server/assets"
install_locked "desktop test registry" "$root/desktop/tests/peers"
install_locked "desktop front end packages" "$root/desktop/frontend"
# The chat plug-ins' build tools and libraries, for their builds and tests in
# the tree (an install of the program fetches its own).
install_locked "Telegram plug-in packages" "$root/plugins/hm-plugin-channel-telegram"
install_locked "Discord plug-in packages" "$root/plugins/hm-plugin-channel-discord"
install_locked "Slack plug-in packages" "$root/plugins/hm-plugin-channel-slack"
