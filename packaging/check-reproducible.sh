#!/usr/bin/env bash
# Builds the package twice from the committed HEAD, in two fresh clones in different
# folders, and compares the two .deb files byte for byte: the build must depend on
# nothing but the commit (SOURCE_DATE_EPOCH is the commit's time, dpkg-buildflags maps the
# source folder away, dpkg-deb clamps the files' times). Slow (two Release builds, about
# ten minutes each on two cores), so not part of CI's run.
#
# Usage: packaging/check-reproducible.sh [amd64|arm64|armhf]   (default amd64)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ARCH="${1:-amd64}"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

for side in a b; do
  # Different depths too, so a path that leaks into the package shows.
  dir="$TMP/$side"
  [ "$side" = a ] || dir="$TMP/$side/deeper/folder"
  git clone -q "$ROOT" "$dir"
  echo "== build $side in $dir"
  (cd "$dir" && packaging/build-deb.sh "$ARCH" "$dir/out" > "$TMP/$side.log" 2>&1) || {
    tail -20 "$TMP/$side.log" >&2
    exit 1
  }
done
a="$(ls "$TMP"/a/out/*.deb)"
b="$(ls "$TMP"/b/deeper/folder/out/*.deb)"
if cmp -s "$a" "$b"; then
  echo "reproducible: both builds of $(git -C "$ROOT" rev-parse --short=12 HEAD) give $(sha256sum < "$a" | cut -c1-16)…"
else
  echo "NOT reproducible: $(basename "$a") differs between the two folders" >&2
  exit 1
fi
