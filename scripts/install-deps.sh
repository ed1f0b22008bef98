#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Idempotent: when everything is present it only checks and returns.
# With --fuzz it also installs what ./run fuzz needs: clang 19 (whose C++ library support
# covers std::expected) and its compiler-rt, which holds libFuzzer (libclang_rt.fuzzer).
# With --lockcheck it also installs that clang alone, for ./run lockcheck.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  libpaho-mqttpp-dev libpaho-mqtt-dev libmosquitto-dev
  zlib1g-dev libsimdjson-dev libssl-dev libsystemd-dev
  libcurl4-openssl-dev ca-certificates
  libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients openssl
  nodejs python3 gzip procps util-linux mount
)

case "${1:-}" in
  --fuzz) PACKAGES+=(clang-19 libclang-rt-19-dev) ;;
  --lockcheck) PACKAGES+=(clang-19) ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
