#!/usr/bin/env bash
# Tests the package built for one architecture (packaging/build-deb.sh ran first):
#   amd64: the packaging tests in a clean Debian root (packaging/test-deb.sh), then under a
#     real systemd booted on such a root (packaging/test-systemd.sh);
#   arm64, armhf: the tests that need no broker under qemu-user (`./run test --arch`), then
#     the end-to-end smoke with the packaged executable under qemu-user and the broker and
#     the simulators native; prints the executable's size and its resident memory under
#     qemu beside that of qemu running an idle program of the same architecture.
#
# Usage: packaging/test-arch.sh amd64|arm64|armhf
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ARCH="${1:?usage: packaging/test-arch.sh amd64|arm64|armhf}"
VERSION="${LUMETRA_PKG_VERSION:-$(sed -n 's/^project(lumetra VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")}"
DEB="$ROOT/build/packages/lumetra_${VERSION}_${ARCH}.deb"
[ -s "$DEB" ] || { echo "test-arch: $DEB is missing; run packaging/build-deb.sh $ARCH first" >&2; exit 1; }

# The broker's peers always run natively.
echo "== native simulators (hub-sim, partner-endpoint)"
TOOLS="$("$ROOT/scripts/arch-build.sh" amd64 hub-sim partner-endpoint | tail -n 1)"

if [ "$ARCH" = amd64 ]; then
  status=0
  "$ROOT/packaging/test-deb.sh" "$DEB" "$TOOLS" || status=1
  "$ROOT/packaging/test-systemd.sh" "$DEB" "$TOOLS" || status=1
  exit $status
fi

case "$ARCH" in
  arm64) QEMU=qemu-aarch64; TRIPLET=aarch64-linux-gnu ;;
  armhf) QEMU=qemu-arm; TRIPLET=arm-linux-gnueabihf ;;
  *) echo "test-arch: unknown architecture $ARCH" >&2; exit 2 ;;
esac

"$ROOT/scripts/run-arch-tests.sh" "$ARCH"

echo "== $ARCH end-to-end smoke: the packaged executable under $QEMU"
TMP="$(mktemp -d "${TMPDIR:-/tmp}/lumetra-$ARCH.XXXXXX")"
trap 'rm -rf "$TMP"' EXIT
dpkg-deb -x "$DEB" "$TMP/root"
EXE="$TMP/root/usr/bin/lumetra"
echo "   $(file -b "$EXE" | cut -d, -f1-2); stripped size $(stat -c %s "$EXE") bytes"
WORK="$TMP/work"
mkdir -p "$WORK/data"
cp -r "$TMP/root/usr/share/lumetra/defaults" "$WORK/defaults"
SMOKE_START_TIMEOUT="${SMOKE_START_TIMEOUT:-180}" \
  "$ROOT/packaging/smoke.sh" "$TOOLS" "$WORK" "$WORK/defaults/config.json" -- "$QEMU" "$EXE" -c "$WORK"

# What qemu itself takes: an idle program of the same architecture.
printf '#include <unistd.h>\nint main(void) { sleep(3); return 0; }\n' > "$TMP/idle.c"
"$TRIPLET-gcc" -O2 -o "$TMP/idle" "$TMP/idle.c"
"$QEMU" "$TMP/idle" & pid=$!
sleep 2
echo "   qemu running an idle $ARCH program: $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status") kB resident"
wait "$pid"
