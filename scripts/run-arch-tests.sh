#!/usr/bin/env bash
# Cross-builds, for arm64 or armhf, the test executables that need no broker and no program
# of the build (cmake/BrokerFreeTests.cmake chooses them) and runs each under qemu-user.
#
# Usage: scripts/run-arch-tests.sh arm64|armhf      (`./run test --arch` calls it)
# Ends with "N passed, N failed" over the test cases of all executables.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ARCH="${1:?usage: scripts/run-arch-tests.sh arm64|armhf}"
case "$ARCH" in
  arm64) QEMU=qemu-aarch64 ;;
  armhf) QEMU=qemu-arm ;;
  *) echo "run-arch-tests: unknown architecture $ARCH (arm64 or armhf)" >&2; exit 2 ;;
esac

SECONDS=0
echo "== building the $ARCH tests that need no broker (log in build/pkg-$ARCH.log)"
BUILD="$("$ROOT/scripts/arch-build.sh" "$ARCH" --tests broker_free_tests | tail -n 1)"
echo "   built in $((SECONDS / 60)) min $((SECONDS % 60)) s"

# Death tests fork; the "threadsafe" style also re-executes the test binary, which only works
# when the kernel hands the target's executables to qemu (binfmt_misc, absent in most
# containers). Without it the fast style is used, and the tests that insist on re-execution
# are left out and named.
FILTER=()
if [ ! -e "/proc/sys/fs/binfmt_misc/$QEMU" ]; then
  NEEDS_REEXEC="LifecycleTest.WaitForUnknownKindNeverMatchesAtOnce"
  FILTER=(--gtest_death_test_style=fast "--gtest_filter=-$NEEDS_REEXEC")
  echo "   no binfmt_misc entry for $QEMU: left out (they re-execute the test binary): $NEEDS_REEXEC"
fi

SECONDS=0
passed=0
failed=0
bad=()
while IFS= read -r exe; do
  [ -n "$exe" ] || continue
  name="${exe#"$BUILD"/}"
  log="$exe.qemu.log"
  status=0
  (cd "$(dirname "$exe")" && "$QEMU" "$exe" --gtest_brief=1 "${FILTER[@]}") > "$log" 2>&1 || status=$?
  p="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -n 1)"
  f="$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -n 1)"
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ $status -ne 0 ]; then
    [ -n "$f" ] || failed=$((failed + 1))
    bad+=("$name")
    echo "  FAIL $name (exit $status; $log)"
    grep -E '^\[  FAILED  \]|Failure|error' "$log" | head -n 10 | sed 's/^/       /'
  else
    echo "  ok   $name (${p:-0} tests)"
  fi
done < "$BUILD/broker-free-tests.txt"

echo "== $ARCH under $QEMU: ran in $((SECONDS / 60)) min $((SECONDS % 60)) s"
echo "$ARCH: $passed passed, $failed failed"
[ ${#bad[@]} -eq 0 ]
