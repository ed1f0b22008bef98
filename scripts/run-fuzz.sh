#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in their own build directory and runs
# each for a given time, starting from the seed inputs in fuzz/corpus/<target>/. New
# inputs go to <build>/corpus/<target>/ (kept between runs), crashes to
# <build>/artifacts/<target>/. Prints executions per second and in total per target;
# exits non-zero when a target found a fault.
#   scripts/run-fuzz.sh <build dir> [seconds per target]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
dir="${1:?build dir}"
seconds="${2:-60}"
JOBS="${JOBS:-$(nproc)}"
CLANG_VERSION="${CLANG_VERSION:-19}"
TARGETS=(envelope envelope_unread address json_reader site_records notify_records config_file manifest_file)

CC="clang-$CLANG_VERSION" CXX="clang++-$CLANG_VERSION" \
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETRA_FUZZ=ON >/dev/null
cmake --build "$dir" -j "$JOBS" --target "${TARGETS[@]/#/fuzz_}"

# Stack traces with function names and lines.
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-$CLANG_VERSION/bin/llvm-symbolizer}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

summary=()
failed=0
for t in "${TARGETS[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t"
  log="$dir/fuzz-$t.log"
  echo "== fuzz_$t for ${seconds} s (log: $log)"
  status=0
  "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -dict=fuzz/json.dict -artifact_prefix="$dir/artifacts/$t/" \
    "$dir/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  if [ "$status" -ne 0 ]; then
    failed=1
    result="FAULT (exit $status): $(ls "$dir/artifacts/$t" | head -1)"
    grep -E "ERROR|runtime error|property broken" "$log" | head -5 || true
  else
    result="no fault"
  fi
  summary+=("$(printf '%-16s %10s exec/s %14s executions   %s' "$t" "${rate:-?}" "${execs:-?}" "$result")")
done

echo
echo "fuzz summary (${seconds} s per target):"
printf '  %s\n' "${summary[@]}"
exit "$failed"
