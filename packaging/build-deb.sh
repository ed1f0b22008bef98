#!/usr/bin/env bash
# Builds the Debian package of lumetra for one architecture: a Release build of the service
# alone, configured without tests and benchmarks so their libraries need not be installed
# (cross-compiled for ARM with cmake/toolchains/), staged with `cmake --install`, the
# package's own files added, and packed with dpkg-deb.
#
# Usage: packaging/build-deb.sh amd64|arm64|armhf [output dir]   (default build/packages)
# Environment: LUMETRA_PKG_VERSION overrides the version (default: the CMake project's),
#   JOBS the parallel compile jobs.
#
# dpkg-deb from a staged tree rather than CPack: the maintainer scripts, the file modes and
# owners, dpkg-shlibdeps with the target architecture and the documentation lintian expects
# are each one plain line here, where CPack needs a variable or a work-around for each and
# runs its shlibdeps for the build machine's architecture.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ARCH="${1:?usage: packaging/build-deb.sh amd64|arm64|armhf [output dir]}"
OUT="${2:-$ROOT/build/packages}"

BUILD="$ROOT/build/pkg-$ARCH"
STAGE="$BUILD/stage"
PKG="$ROOT/packaging"
VERSION="${LUMETRA_PKG_VERSION:-$(sed -n 's/^project(lumetra VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")}"
[ -n "$VERSION" ] || { echo "build-deb: no version in CMakeLists.txt" >&2; exit 1; }
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)}"

echo "== lumetra $VERSION for $ARCH: build (log in $BUILD.log)"
mkdir -p "$OUT"
"$ROOT/scripts/arch-build.sh" "$ARCH" lumetra > /dev/null

echo "== stage"
rm -rf "$STAGE"
DESTDIR="$STAGE" cmake --install "$BUILD" --strip > /dev/null
# As dh_strip does: the compiler's version notes are of no use in the package.
"$(dpkg-architecture -a"$ARCH" -qDEB_HOST_GNU_TYPE 2>/dev/null)-strip" --remove-section=.comment --remove-section=.note "$STAGE/usr/bin/lumetra"

# The package's seed settings: the sample's keys and values, except that a fresh hub is not
# yet configured for any partner (the hub's app screen or the owner sets the partner and the
# meter) and logs to the log directory the unit allows.
python3 - "$ROOT/defaults/config.json" "$STAGE/usr/share/lumetra/defaults/config.json" <<'PY'
import json, sys
src, dst = sys.argv[1:]
with open(src) as f:
    config = json.load(f)
for key in ("partner_id", "meter_id", "log_file"):
    if key not in config:
        sys.exit("build-deb: %s has no key %s" % (src, key))
config.update({"partner_id": "", "meter_id": "", "log_file": "/var/log/lumetra/lumetra.log"})
with open(dst, "w") as f:
    json.dump(config, f, indent=2, ensure_ascii=False)
    f.write("\n")
PY

DOC="$STAGE/usr/share/doc/lumetra"
install -d "$DOC" "$STAGE/usr/share/man/man8" "$STAGE/DEBIAN"
install -m 0644 "$PKG/debian/copyright" "$DOC/copyright"
sed -e "s/@VERSION@/$VERSION/" -e "s/@DATE@/$(date -R -u -d "@$SOURCE_DATE_EPOCH")/" "$PKG/debian/changelog" |
  gzip -9n > "$DOC/changelog.gz"
gzip -9n < "$PKG/lumetra.8" > "$STAGE/usr/share/man/man8/lumetra.8.gz"
install -m 0755 "$PKG/prepare-workdir" "$STAGE/usr/libexec/lumetra/prepare-workdir"
for script in postinst prerm postrm; do
  install -m 0755 "$PKG/debian/$script" "$STAGE/DEBIAN/$script"
done

# Modes independent of the umask of whoever builds.
find "$STAGE" -type d -exec chmod 0755 {} +
find "$STAGE" -type f ! -path "$STAGE/DEBIAN/*" -exec chmod 0644 {} +
chmod 0755 "$STAGE/usr/bin/lumetra" "$STAGE/usr/libexec/lumetra/restart-pause" "$STAGE/usr/libexec/lumetra/prepare-workdir"

# Dependencies from the shared libraries the executable actually links, for the target.
META="$BUILD/shlibdeps"
rm -rf "$META"; mkdir -p "$META/debian"
printf 'Source: lumetra\n\nPackage: lumetra\nArchitecture: any\n' > "$META/debian/control"
SHLIBS="$(cd "$META" && dpkg-architecture -a"$ARCH" -f -c dpkg-shlibdeps -O -e"$STAGE/usr/bin/lumetra" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
[ -n "$SHLIBS" ] || { echo "build-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

SIZE="$(du -s -k --exclude=DEBIAN "$STAGE" | cut -f1)"
cat > "$STAGE/DEBIAN/control" <<CONTROL
Package: lumetra
Version: $VERSION
Architecture: $ARCH
Maintainer: lumetra developers <support@lumetra.example>
Installed-Size: $SIZE
Depends: $SHLIBS, ca-certificates, adduser
Section: net
Priority: optional
Description: shares a smart-home hub's data with an energy partner
 lumetra runs on a smart-home hub beside the hub's own services. It talks to
 the hub only through the hub's local MQTT broker, batches the events of the
 hub's meters, switches and sensors and posts them gzip-compressed over HTTPS
 to the partner's endpoint, together with the home's site structure.
 .
 The package runs it as the systemd service lumetra under its own system
 user, with its settings and state in /var/lib/lumetra.
CONTROL
(cd "$STAGE" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) > "$STAGE/DEBIAN/md5sums"
chmod 0644 "$STAGE/DEBIAN/control" "$STAGE/DEBIAN/md5sums"

DEB="$OUT/lumetra_${VERSION}_${ARCH}.deb"
dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$DEB" > /dev/null
echo "== $DEB ($(du -k "$DEB" | cut -f1) KiB; executable $(stat -c %s "$STAGE/usr/bin/lumetra") bytes stripped)"
echo "   Depends: $SHLIBS, ca-certificates, adduser"
