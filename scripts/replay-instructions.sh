#!/usr/bin/env bash
# User-space instructions per device event along the library's receive road, counted by
# valgrind's callgrind on the fixed replay bench/vesklib/receive_replay.cpp: the replay
# runs twice (a small and a large count of events) and the difference of instructions is
# divided by the difference of events, so start-up and the last flush fall out. The
# count does not move with the machine's load.
#
# Usage: scripts/replay-instructions.sh <Release build dir> [--vs REV] [small large]
#   small, large   the two counts of events (default 2000 and 12000)
#   --vs REV       also counts the replay on the library of revision REV: the replay of
#                  this tree is compiled against REV's headers and libraries, built in the
#                  worktree <build dir>/../vs-<sha> (the one run-benchmarks.sh --vs uses).
set -euo pipefail
dir="${1:?Release build dir}"; shift
vs=""
counts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --vs) vs="${2:?--vs needs a revision}"; shift 2 ;;
    *) counts+=("$1"); shift ;;
  esac
done
small="${counts[0]:-2000}"
large="${counts[1]:-12000}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

# Instructions of one run of `replay N` (all threads).
instructions() {
  local exe="$1" n="$2" out
  out="$(mktemp)"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$exe" "$n" >/dev/null 2>&1 || {
    echo "replay $exe $n failed" >&2; rm -f "$out"; return 1; }
  sed -n 's/^\(totals\|summary\): *\([0-9]*\).*/\2/p' "$out" | head -n 1
  rm -f "$out"
}

# Prints "<instructions per event>  (<small>: I1, <large>: I2)" for replay executable $1.
per_event() {
  local a b
  a="$(instructions "$1" "$small")"
  b="$(instructions "$1" "$large")"
  awk -v a="$a" -v b="$b" -v s="$small" -v l="$large" \
    'BEGIN { printf "%10.0f  (%d events: %d, %d events: %d)\n", (b - a) / (l - s), s, a, l, b }'
}

cmake --build "$dir" --target receive_replay >/dev/null
echo "instructions per event (valgrind --tool=callgrind, ($large - $small) events)"
printf '  %-22s %s\n' "this tree" "$(per_event "$dir/bench/vesklib/receive_replay")"

if [ -n "$vs" ]; then
  sha="$(git -C "$root" rev-parse --verify --quiet "$vs^{commit}")" || { echo "unknown revision: $vs" >&2; exit 1; }
  tree="$(cd "$dir/.." && pwd)/vs-${sha:0:12}"
  [ -d "$tree" ] || git -C "$root" worktree add --detach "$tree" "$sha" >&2
  cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tree/build" --target vesklib vesk_transport >/dev/null
  exe="$tree/build/receive_replay"
  b="$tree/build/vesklib"
  extra=()
  [ -f "$tree/vesklib/tsan_suppressions.cpp" ] && extra+=("$tree/vesklib/tsan_suppressions.cpp")
  c++ -O3 -DNDEBUG -std=c++23 -DSIMDJSON_THREADS_ENABLED=1 -I"$tree" \
    "$root/bench/vesklib/receive_replay.cpp" "${extra[@]}" -o "$exe" \
    "$b/libvesklib.a" "$b/transport/libvesk_transport.a" -lmosquitto -lssl -lcrypto "$b/libvesk_protocol.a" \
    "$b/log/libvesk_log.a" "$b/json/libvesk_json.a" "$b/utils/libvesk_utils.a" -lsimdjson -lz -pthread
  printf '  %-22s %s\n' "$vs (${sha:0:12})" "$(per_event "$exe")"
fi
