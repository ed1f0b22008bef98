#!/usr/bin/env bash
# Runs every benchmark executable of a Release build and prints its figures.
# Usage: scripts/run-benchmarks.sh <build dir> [name filter]
set -euo pipefail
dir="${1:?build dir}"; filter="${2:-}"
status=0
while IFS= read -r exe; do
  name="$(basename "$exe")"
  if [ -n "$filter" ] && [[ "$name" != *"$filter"* ]]; then continue; fi
  echo "=== $name"
  "$exe" --benchmark_repetitions="${BENCH_REPETITIONS:-3}" --benchmark_report_aggregates_only=true || status=1
done < <(find "$dir/bench" -type f -name '*_bench' -perm -u+x | sort)
exit $status
