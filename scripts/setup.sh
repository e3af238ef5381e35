#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages, then builds.
# Idempotent: when everything is present it only (re)builds. Arguments are
# handed to CMake's configure step (scripts/test.sh builds its sanitized
# trees through them). TARGETS, when set, names the only targets to build
# (scripts/demo.sh builds just the programs it runs).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(
  build-essential cmake pkg-config
  libnng-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libwxgtk3.2-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  git openssh-server openssh-client util-linux
)

have_all() {
  local pkg
  for pkg in "${packages[@]}" libgit2-dev; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || return 1
  done
  [[ "$(dpkg-query -W -f='${Version}' libgit2-dev)" == 1.8* ]]
}

# The backports suite lives beside the machine's own Debian suites, so its
# address is read from the existing apt sources rather than written here.
enable_backports() {
  local list=/etc/apt/sources.list.d/bookworm-backports.sources
  [ -f "$list" ] && return 0
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri="$(awk '
      /^URIs:/ { u=$2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") { print u; exit } }
    ' /etc/apt/sources.list.d/debian.sources)"
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri="$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)"
  fi
  if [ -z "$uri" ]; then
    echo "setup: cannot find the Debian bookworm apt source to derive backports from" >&2
    exit 1
  fi
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "Types: deb"
    echo "URIs: $uri"
    echo "Suites: bookworm-backports"
    echo "Components: main"
    [ -f "$keyring" ] && echo "Signed-By: $keyring"
  } | "${sudo_cmd[@]}" tee "$list" >/dev/null
}

if ! have_all; then
  enable_backports
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends -t bookworm-backports libgit2-dev
fi

# ccache, where present, lets a second build folder and a rebuild after a
# small change reuse what was compiled before.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  "${launcher[@]}" "$@" >/dev/null
targets=()
for target in ${TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build_dir" -j"${JOBS:-$(nproc)}" "${targets[@]}"
