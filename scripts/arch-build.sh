#!/usr/bin/env bash
# Configures and builds the Release tree of one Debian architecture in build/pkg-<arch>, with
# Debian's hardening flags and, for ARM, the multiarch cross toolchain in cmake/toolchains/.
# The package (packaging/build-deb.sh) and the emulated tests (`./run test --arch`) share it,
# so the libraries are compiled once.
#
# Usage: scripts/arch-build.sh amd64|arm64|armhf [--tests] <target>...
#   --tests   configure with the tests (GoogleTest for the target); without it the tree has
#             no tests, so the package and the simulators build without the test libraries.
#             The benchmarks are never configured here. Switching between the two only
#             regenerates the build files: the libraries are not compiled again.
# Prints the build directory on its last line; the build's output goes to build/pkg-<arch>.log.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
USAGE="usage: scripts/arch-build.sh amd64|arm64|armhf [--tests] <target>..."
ARCH="${1:?$USAGE}"
shift
TESTS=OFF
if [ "${1:-}" = "--tests" ]; then TESTS=ON; shift; fi
[ $# -gt 0 ] || { echo "arch-build: no target ($USAGE)" >&2; exit 2; }
JOBS="${JOBS:-$(nproc)}"

case "$ARCH" in
  amd64) TOOLCHAIN="" ;;
  arm64) TOOLCHAIN="$ROOT/cmake/toolchains/linux-arm64.cmake" ;;
  armhf) TOOLCHAIN="$ROOT/cmake/toolchains/linux-armhf.cmake" ;;
  *) echo "arch-build: unknown architecture $ARCH (amd64, arm64 or armhf)" >&2; exit 2 ;;
esac
BUILD="$ROOT/build/pkg-$ARCH"

# Debian's hardening flags for the target (fortified functions, stack protector, full RELRO,
# immediate binding); the Release build type keeps its own optimisation level.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() {
  (cd "$ROOT" && dpkg-architecture -a"$ARCH" -f -c dpkg-buildflags --get "$1" 2>/dev/null) |
    tr ' ' '\n' | grep -v -x -e -g -e -O2 -e '' | tr '\n' ' '
}
# 32-bit ARM: 64-bit file offsets and inode numbers (large-file support), else directory
# listings and stat() fail with EOVERFLOW on file systems with 64-bit inodes or directory
# offsets, and the log rotation stops deleting old files (Debian makes it the default from
# trixie on).
cxxflags="$(flags CPPFLAGS) $(flags CXXFLAGS)"
[ "$ARCH" != armhf ] || cxxflags+=" -D_FILE_OFFSET_BITS=64"
args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
  -DLUMETRA_SYSTEMD_UNIT_DIR=/lib/systemd/system
  -DLUMETRA_BUILD_TESTS=$TESTS -DLUMETRA_BUILD_BENCHMARKS=OFF
  "-DCMAKE_CXX_FLAGS=$cxxflags"
  "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)")
[ -z "$TOOLCHAIN" ] || args+=("-DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN")

mkdir -p "$BUILD"
if ! { cmake -S "$ROOT" -B "$BUILD" "${args[@]}" && cmake --build "$BUILD" -j "$JOBS" --target "$@"; } >> "$BUILD.log" 2>&1; then
  tail -40 "$BUILD.log" >&2
  exit 1
fi
echo "$BUILD"
