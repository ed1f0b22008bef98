#!/usr/bin/env bash
# Runs every benchmark executable of a Release build and prints its figures.
# Usage: scripts/run-benchmarks.sh <build dir> [--vs REV] [name filter]
#   --vs REV   also builds the service of an earlier revision (a commit, tag or branch)
#              in a worktree under <build dir>/.. and measures it beside this build
#              ("before" and "after" in the same run of the end-to-end benchmark).
#              LUMETRA_BENCH_VS=REV in the environment does the same.
set -euo pipefail
dir="${1:?build dir}"; shift
vs="${LUMETRA_BENCH_VS:-}"
filter=""
while [ $# -gt 0 ]; do
  case "$1" in
    --vs) vs="${2:?--vs needs a revision}"; shift 2 ;;
    --vs=*) vs="${1#--vs=}"; shift ;;
    *) filter="$1"; shift ;;
  esac
done

# Builds the service of revision $1 once per commit; prints the executable's path.
build_revision() {
  local rev sha tree
  rev="$1"
  sha="$(git rev-parse --verify --quiet "$rev^{commit}")" || { echo "unknown revision: $rev" >&2; return 1; }
  tree="$(cd "$dir/.." && pwd)/vs-${sha:0:12}"
  if [ ! -d "$tree" ]; then
    git worktree add --detach "$tree" "$sha" >&2
  fi
  echo "Building lumetra of $rev (${sha:0:12}) in $tree (log in $tree.log) ..." >&2
  if ! { cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release &&
         cmake --build "$tree/build" -j "${JOBS:-$(nproc)}" --target lumetra; } >"$tree.log" 2>&1; then
    tail -40 "$tree.log" >&2
    return 1
  fi
  echo "$tree/build/src/lumetra"
}

if [ -n "$vs" ]; then
  E2E_LUMETRA_VS="$(build_revision "$vs")"
  export E2E_LUMETRA_VS
fi

status=0
while IFS= read -r exe; do
  name="$(basename "$exe")"
  if [ -n "$filter" ] && [[ "$name" != *"$filter"* ]]; then continue; fi
  echo "=== $name"
  "$exe" --benchmark_repetitions="${BENCH_REPETITIONS:-3}" --benchmark_report_aggregates_only=true || status=1
done < <(find "$dir/bench" -type f -name '*_bench' -perm -u+x | sort)
exit $status
