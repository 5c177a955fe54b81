#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # build tools
  g++ cmake ninja-build pkg-config ccache git
  # test and benchmark frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # runtime libraries
  libapr1-dev libaprutil1-dev libaprutil1-dbd-sqlite3
  libexpat1-dev libsqlite3-dev sqlite3
  zlib1g-dev libminizip-dev
  qt6-base-dev libqt6core5compat6-dev
  libpugixml-dev libarchive-dev
  # network namespaces for the multi-node tests
  iproute2 util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
