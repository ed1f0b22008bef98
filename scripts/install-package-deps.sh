#!/usr/bin/env bash
# Installs what building and testing the Debian package needs, and nothing of the tests or
# benchmarks (GoogleTest, Google Benchmark, Paho): the compiler and the libraries the service
# and the simulators link, the broker the packaging tests run, dpkg's development tools
# (dpkg-shlibdeps, dpkg-architecture), lintian, systemd-analyze, mmdebstrap for the clean
# Debian root the packaging tests install into, util-linux's setpriv/unshare for running
# the service under its unit's settings without systemd, and unshare/nsenter for booting
# systemd on such a root and working inside it.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  libmosquitto-dev zlib1g-dev libsimdjson-dev libssl-dev libsystemd-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  mosquitto mosquitto-clients openssl gzip procps file python3
  dpkg-dev lintian systemd mmdebstrap util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
