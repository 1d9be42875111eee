#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Idempotent: packages
# already present are skipped, and nothing is fetched when nothing is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libutf8proc-dev libhowardhinnant-date-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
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
