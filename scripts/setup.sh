#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
#   scripts/setup.sh           installs what is missing (nothing to do: one
#                              line, no network access)
#   scripts/setup.sh --check   names what is missing, installs nothing;
#                              exit status 1 when something is missing
#   scripts/setup.sh --list    the package names, one per line
# Every name below must be a real package, not a virtual one that another
# package provides: dpkg-query never reports a virtual name as installed,
# so the check would find it missing on every call.
set -euo pipefail

PACKAGES=(
  # build tools
  g++ cmake ninja-build pkg-config ccache git
  # the fuzz build (scripts/fuzz.sh): clang and libFuzzer's runtime
  clang libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the tests list and read the zip archives the persistence layer writes
  unzip
  # runtime libraries
  libapr1-dev libaprutil1-dev libaprutil1-dbd-sqlite3
  libexpat1-dev libsqlite3-dev sqlite3
  # the sample users' password digests, made apart from the component
  # (examples/store/deployment/users_digest.sh, also used by its tests)
  openssl
  zlib1g-dev libminizip-dev
  qt6-base-dev qt6-5compat-dev
  libpugixml-dev libarchive-dev
  # network namespaces for the multi-node tests
  iproute2 util-linux
  # the simulated devices' and the monitor's windows under test: an X
  # server without a screen, the X tools the tests look and click with, a
  # font for the keys, and a system tray for the monitor's tray icon
  xvfb xdotool x11-utils fonts-dejavu-core trayer
  # the glyphs the simulated line display builds its dot tables from
  # (/usr/share/unifont/unifont.hex)
  unifont
)

# The listed packages that dpkg does not report as installed.
missing_packages() {
  local p
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$p"
    fi
  done
}

mode=${1:-install}
case "$mode" in
  --list)
    printf '%s\n' "${PACKAGES[@]}"
    exit 0
    ;;
  --check | install) ;;
  *)
    echo "usage: $0 [--check | --list]" >&2
    exit 2
    ;;
esac

mapfile -t missing < <(missing_packages)
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi
if [ "$mode" = --check ]; then
  echo "setup: missing ${missing[*]}"
  exit 1
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get update -qq || ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "setup: could not install ${missing[*]} (apt-get failed, see above); install them and run again" >&2
  exit 1
fi
mapfile -t still < <(missing_packages)
if [ ${#still[@]} -ne 0 ]; then
  echo "setup: ${still[*]} still not installed after apt-get; is each a real package name?" >&2
  exit 1
fi
