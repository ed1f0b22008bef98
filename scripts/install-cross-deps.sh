#!/usr/bin/env bash
# Installs what a cross build for one ARM architecture needs, from Debian's own archive with
# multiarch: the cross compiler, the target's -dev libraries (:arm64 or :armhf, the same
# versions as the native ones) and qemu-user to run the target's tests on this machine.
#
# Usage: scripts/install-cross-deps.sh arm64|armhf
# Idempotent: when everything is present it only checks and returns.
#
# simdjson's -dev package cannot be installed for two architectures at once (its headers and
# CMake files are not marked co-installable), so only its runtime library is taken for the
# target; the headers come from the native -dev package and cmake/cross/ describes the
# library to CMake.
set -euo pipefail

ARCH="${1:?usage: scripts/install-cross-deps.sh arm64|armhf}"
case "$ARCH" in
  arm64|armhf) ;;
  *) echo "install-cross-deps: unknown architecture $ARCH (arm64 or armhf)" >&2; exit 2 ;;
esac

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  "crossbuild-essential-$ARCH" qemu-user dpkg-dev file binutils-multiarch
  "libpaho-mqttpp-dev:$ARCH" "libpaho-mqtt-dev:$ARCH" "libmosquitto-dev:$ARCH"
  "zlib1g-dev:$ARCH" "libssl-dev:$ARCH" "libcurl4-openssl-dev:$ARCH" "libsystemd-dev:$ARCH"
  "libsimdjson14:$ARCH"
  "libgtest-dev:$ARCH" "libgmock-dev:$ARCH" "libbenchmark-dev:$ARCH"
  "libcpp-httplib-dev:$ARCH"
)

added=0
if ! dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
  $SUDO dpkg --add-architecture "$ARCH"
  added=1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  name="${p%%:*}"
  arch="${p#*:}"; [ "$arch" != "$p" ] || arch=""
  query="$name"; [ -z "$arch" ] || query="$name:$arch"
  if ! dpkg-query -W -f='${Status}' "$query" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing for $ARCH: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
