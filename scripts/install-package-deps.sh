#!/usr/bin/env bash
# Installs what building and testing the Debian package needs beyond scripts/install-deps.sh:
# dpkg's development tools (dpkg-shlibdeps, dpkg-architecture), lintian, systemd-analyze,
# mmdebstrap for the clean Debian roots the packaging tests install into, and util-linux's
# setpriv/unshare for running the service under its unit's settings without systemd, and
# unshare/nsenter for booting systemd on such a root and working inside it.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"

PACKAGES=(dpkg-dev lintian systemd mmdebstrap util-linux python3)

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
