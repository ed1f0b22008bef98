#!/usr/bin/env bash
# Builds the library and the service with clang's thread-safety analysis as errors
# (-Wthread-safety -Werror: the CMake option LUMETRA_THREAD_SAFETY) in a build directory
# of its own. A field read or written without the lock that guards it (GUARDED_BY), a
# function called without the lock it requires (REQUIRES), or a lock left held fails the
# build with the line and the lock named. Only the lumetra binary and the libraries it
# links are compiled, without tests, optimisation or debug information: the analysis
# needs none of them, and the check stays a matter of a minute or two.
# Installs what it needs (the build's packages and clang, the version ./run fuzz uses).
#   scripts/check-thread-safety.sh [build dir]   (default build/lockcheck)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
dir="${1:-build/lockcheck}"
JOBS="${JOBS:-$(nproc)}"
CLANG_VERSION="${CLANG_VERSION:-19}"

scripts/install-deps.sh --lockcheck

# Build type None: no -O, no -g (CMake adds nothing of its own).
CC="clang-$CLANG_VERSION" CXX="clang++-$CLANG_VERSION" \
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=None -DLUMETRA_THREAD_SAFETY=ON \
  -DLUMETRA_BUILD_TESTS=OFF -DLUMETRA_BUILD_BENCHMARKS=OFF >/dev/null
if ! cmake --build "$dir" -j "$JOBS" --target lumetra; then
  echo "lock check FAILED: see the errors above (-Wthread-safety: a lock not held, or held, where the code says otherwise)" >&2
  exit 1
fi
echo "lock check: the library and the service pass clang's thread-safety analysis"
