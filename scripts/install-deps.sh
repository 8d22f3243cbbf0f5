#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running VASKOR need.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  zlib1g-dev libicu-dev
  qt6-base-dev
  pxlib-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libsqlite3-dev
  lld
  ninja-build
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
