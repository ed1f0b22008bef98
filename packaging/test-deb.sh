#!/usr/bin/env bash
# Packaging tests of the amd64 package, in a clean Debian root made with mmdebstrap:
#   install (apt resolves the declared dependencies from Debian), files, owners and modes,
#   the user; the service started by hand as in its unit (its user, no new privileges, no
#   capabilities, a read-only system but for its two directories, private /tmp) against a
#   private broker, the hub simulator and the partner endpoint; an upgrade over a changed
#   configuration (kept); remove (state and user kept) and purge (both gone); lintian and
#   systemd-analyze on the package's files.
#
# Usage: packaging/test-deb.sh <package.deb> <tools build dir>
#   <tools build dir> holds tools/hubsim/hub-sim and tools/partner/partner-endpoint.
# Environment: LUMETRA_TEST_ROOT_CACHE (default build/pkg-test/root.tar): the clean root is
#   made once and kept there, since mmdebstrap downloads about 40 MB.
# Ends with "N passed, N failed".
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEB="$(realpath "${1:?usage: packaging/test-deb.sh <package.deb> <tools build dir>}")"
TOOLS="$(realpath "${2:?}")"
WORKDIR="$ROOT/build/pkg-test"
CACHE="${LUMETRA_TEST_ROOT_CACHE:-$WORKDIR/root.tar}"
R="$WORKDIR/root"
mkdir -p "$WORKDIR"

passed=0
failed=0
check() {  # description, then a command that must succeed
  local what="$1"; shift
  if "$@"; then passed=$((passed + 1)); echo "  ok   $what"
  else failed=$((failed + 1)); echo "  FAIL $what"; fi
}
MOUNTS=()
cleanup() {
  for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do umount -l "${MOUNTS[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT

in_root() { chroot "$R" "$@"; }
# Owner names as the root's own user database has them.
mode_of() { chroot "$R" stat -c '%U:%G %a' "$1" 2>/dev/null || echo missing; }
expect_mode() {  # path "owner:group mode"
  local got; got="$(mode_of "$1")"
  check "$1 is $2" [ "$got" = "$2" ] || echo "       (found $got)"
}

echo "== clean root"
if [ ! -s "$CACHE" ]; then
  echo "   mmdebstrap bookworm minbase (once; kept in $CACHE)"
  # mmdebstrap picks its output format from the name: a .tar file.
  mmdebstrap --quiet --variant=minbase bookworm "${CACHE%.tar}.part.tar" > "$WORKDIR/mmdebstrap.log" 2>&1 ||
    { tail -20 "$WORKDIR/mmdebstrap.log" >&2; exit 1; }
  mv "${CACHE%.tar}.part.tar" "$CACHE"
fi
rm -rf "$R"; mkdir -p "$R"
tar -C "$R" -xf "$CACHE"
# Name resolution as on a hub: the machine's resolver and hosts file (mmdebstrap leaves out
# /etc/hosts, without which "localhost" does not resolve).
cp /etc/resolv.conf "$R/etc/resolv.conf"
cp /etc/hosts "$R/etc/hosts"
for m in proc dev; do
  if mount --bind "/$m" "$R/$m" 2>/dev/null; then MOUNTS+=("$R/$m"); fi
done
cp "$DEB" "$R/tmp/lumetra.deb"

echo "== install"
if ! in_root sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/lumetra.deb' \
  > "$WORKDIR/install.log" 2>&1; then
  tail -20 "$WORKDIR/install.log"
fi
check "the package installs with apt into a clean root (dependencies from Debian)" \
  sh -c "chroot '$R' dpkg-query -W -f='\${Status}' lumetra | grep -q 'install ok installed'"
expect_mode /usr/bin/lumetra "root:root 755"
expect_mode /usr/libexec/lumetra/restart-pause "root:root 755"
expect_mode /lib/systemd/system/lumetra.service "root:root 644"
expect_mode /usr/share/lumetra/defaults/config.json "root:root 644"
expect_mode /usr/share/lumetra/defaults/app-manifest.json "root:root 644"
expect_mode /usr/share/doc/lumetra/README.md "root:root 644"
expect_mode /var/lib/lumetra "root:lumetra 750"
expect_mode /var/lib/lumetra/defaults "root:lumetra 750"
expect_mode /var/lib/lumetra/defaults/config.json "root:lumetra 640"
expect_mode /var/lib/lumetra/defaults/app-manifest.json "root:lumetra 640"
expect_mode /var/lib/lumetra/data "lumetra:lumetra 700"
expect_mode /var/log/lumetra "lumetra:lumetra 750"
check "the unit is enabled (multi-user.target wants it)" test -L "$R/etc/systemd/system/multi-user.target.wants/lumetra.service"
check "the seed settings are the package's" cmp -s "$R/usr/share/lumetra/defaults/config.json" "$R/var/lib/lumetra/defaults/config.json"
user_line="$(in_root getent passwd lumetra || true)"
check "system user lumetra (uid below 1000, no login shell, home /var/lib/lumetra)" \
  python3 -c 'import sys; f = sys.argv[1].split(":"); sys.exit(not (len(f) == 7 and int(f[2]) < 1000 and f[5] == "/var/lib/lumetra" and f[6].endswith("nologin")))' "$user_line"
check "every library of the executable resolves" \
  sh -c "! chroot '$R' ldd /usr/bin/lumetra | grep -q 'not found'"
check "the executable starts (usage on a wrong option)" \
  sh -c "chroot '$R' /usr/bin/lumetra --no-such-option 2>&1 | grep -qi 'usage'"

echo "== run as the unit does (user lumetra, no new privileges, no capabilities, read-only system)"
# The unit's settings that can be had without systemd: its user and group, umask 0077, no
# new privileges, an empty capability bounding set, the system read-only except the work
# and log directories (ProtectSystem=strict, ReadWritePaths), private /tmp and no /home
# (PrivateTmp, ProtectHome). The unit file must say the same.
UNIT="$R/lib/systemd/system/lumetra.service"
for line in "User=lumetra" "Group=lumetra" "ExecStart=/usr/bin/lumetra -c /var/lib/lumetra" "UMask=0077" \
    "NoNewPrivileges=yes" "ProtectSystem=strict" "ReadWritePaths=/var/lib/lumetra /var/log/lumetra" \
    "ProtectHome=yes" "PrivateTmp=yes" "CapabilityBoundingSet="; do
  check "the unit says $line" grep -qx "$line" "$UNIT"
done
RUNNER=(chroot "$R" setpriv --reuid=lumetra --regid=lumetra --init-groups --no-new-privs
  --inh-caps=-all --bounding-set=-all sh -c 'umask 0077; cd /var/lib/lumetra && exec env -i PATH=/usr/bin:/bin LUMETRA_INTERNET_CHECK_HOST=localhost /usr/bin/lumetra -c /var/lib/lumetra')
if unshare --mount true 2>/dev/null; then
  # A mount namespace of its own: the root bound read-only, the two directories writable.
  cat > "$WORKDIR/protect.sh" <<EOF
set -e
mount --bind "$R" "$R"
mount -o remount,bind,ro "$R"
for d in /var/lib/lumetra /var/log/lumetra; do mount --bind "$R\$d" "$R\$d"; mount -o remount,bind,rw "$R\$d"; done
mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$R/home"
mount -t tmpfs -o mode=0700 tmpfs "$R/root"
mount -t proc proc "$R/proc" 2>/dev/null || true
exec "\$@"
EOF
  RUNNER=(unshare --mount --propagation private sh "$WORKDIR/protect.sh" "${RUNNER[@]}")
  echo "   (in a private mount namespace: read-only root, private /tmp, empty /home and /root)"
else
  echo "   (no mount namespace here: user, privileges and capabilities as in the unit, the system writable)"
fi
if SMOKE_LOG_FILE=/var/log/lumetra/lumetra.log "$ROOT/packaging/smoke.sh" "$TOOLS" "$R/var/lib/lumetra" "$R/var/lib/lumetra/defaults/config.json" \
    -- "${RUNNER[@]}" > "$WORKDIR/smoke.log" 2>&1; then smoke=0; else smoke=1; fi
sed 's/^/   /' "$WORKDIR/smoke.log" | grep -v '^   smoke: [0-9]* passed' || true
check "events delivered by the service running under the unit's settings" [ $smoke -eq 0 ]
expect_mode /var/lib/lumetra/data/config.json "lumetra:lumetra 600"
check "the log file is written in the log directory" test -s "$R/var/log/lumetra/lumetra.log"
expect_mode /var/log/lumetra/lumetra.log "lumetra:lumetra 600"
check "nothing was written outside the work and log directories" \
  sh -c "[ -z \"\$(find '$R' -xdev -user lumetra ! -path '$R/var/lib/lumetra/*' ! -path '$R/var/log/lumetra/*' ! -path '$R/var/log/lumetra' ! -path '$R/var/lib/lumetra/data' ! -path '$R/proc/*' 2>/dev/null)\" ]"

echo "== upgrade over a changed configuration"
# The hub's own settings: changed live settings and an edited seed file.
python3 - "$R/var/lib/lumetra/data/config.json" <<'EOF'
import json, sys
path = sys.argv[1]
with open(path) as f:
    config = json.load(f)
config.update({"partner_id": "partner-owner", "batch_size": 77, "mqtt_server_password": "kept-secret"})
with open(path, "w") as f:
    json.dump(config, f)
EOF
printf '\n' >> "$R/var/lib/lumetra/defaults/config.json"
sum_before="$(cat "$R/var/lib/lumetra/data/config.json" "$R/var/lib/lumetra/defaults/config.json" | md5sum)"
uid_before="$(in_root id -u lumetra)"
old_version="$(in_root dpkg-query -W -f='${Version}' lumetra)"
# The next version: the same package with a higher version and a changed app manifest.
rm -rf "$WORKDIR/next"
dpkg-deb -R "$DEB" "$WORKDIR/next"
sed -i "s/^Version: .*/Version: ${old_version}+next1/" "$WORKDIR/next/DEBIAN/control"
printf ' ' >> "$WORKDIR/next/usr/share/lumetra/defaults/app-manifest.json"
(cd "$WORKDIR/next" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) > "$WORKDIR/next/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz --build "$WORKDIR/next" "$R/tmp/lumetra-next.deb" > /dev/null
check "the next version installs over the installed one" sh -c "chroot '$R' dpkg -i /tmp/lumetra-next.deb > '$WORKDIR/upgrade.log' 2>&1"
check "the version is the next one" [ "$(in_root dpkg-query -W -f='${Version}' lumetra)" = "${old_version}+next1" ]
check "the live settings and the seed settings are kept byte for byte" \
  [ "$(cat "$R/var/lib/lumetra/data/config.json" "$R/var/lib/lumetra/defaults/config.json" | md5sum)" = "$sum_before" ]
check "the app manifest is the new version's" cmp -s "$R/usr/share/lumetra/defaults/app-manifest.json" "$R/var/lib/lumetra/defaults/app-manifest.json"
check "the user keeps its uid" [ "$(in_root id -u lumetra)" = "$uid_before" ]
expect_mode /var/lib/lumetra/data "lumetra:lumetra 700"
expect_mode /var/lib/lumetra/data/config.json "lumetra:lumetra 600"

echo "== remove"
check "remove succeeds" sh -c "chroot '$R' dpkg -r lumetra > '$WORKDIR/remove.log' 2>&1"
check "the executable is gone" test ! -e "$R/usr/bin/lumetra"
check "the unit is gone" test ! -e "$R/lib/systemd/system/lumetra.service"
check "the live settings are kept" test -s "$R/var/lib/lumetra/data/config.json"
check "the log is kept" test -s "$R/var/log/lumetra/lumetra.log"
check "the user is kept" sh -c "chroot '$R' getent passwd lumetra > /dev/null"

echo "== purge"
check "purge succeeds" sh -c "chroot '$R' dpkg -P lumetra > '$WORKDIR/purge.log' 2>&1"
check "the work directory is gone" test ! -e "$R/var/lib/lumetra"
check "the log directory is gone" test ! -e "$R/var/log/lumetra"
check "the user is gone" sh -c "! chroot '$R' getent passwd lumetra"
check "the group is gone" sh -c "! chroot '$R' getent group lumetra"
check "the unit is no longer enabled" test ! -e "$R/etc/systemd/system/multi-user.target.wants/lumetra.service"
check "dpkg forgot the package" sh -c "! chroot '$R' dpkg-query -W lumetra 2>/dev/null | grep -q ."

echo "== lintian"
lintian --tag-display-limit 0 --info "$DEB" > "$WORKDIR/lintian.log" 2>&1 || true
sed 's/^/   /' "$WORKDIR/lintian.log"
check "lintian reports no error" sh -c "! grep -q '^E:' '$WORKDIR/lintian.log'"

echo "== systemd-analyze"
# verify looks for ExecStart's program and the targets the unit names under --root: the
# package's files and this machine's standard targets make that root.
V="$WORKDIR/verify-root"
rm -rf "$V"; mkdir -p "$V"
dpkg-deb -x "$DEB" "$V"
cp -n /lib/systemd/system/*.target "$V/lib/systemd/system/"
# ExecReload's /bin/sh is the system's own (essential on every Debian), not the package's.
mkdir -p "$V/bin"
cp /bin/sh "$V/bin/sh"
# Documentation=man:lumetra(8) is looked up with this machine's man, in the package's pages.
verify_out="$(MANPATH="$V/usr/share/man" systemd-analyze verify --root="$V" lumetra.service 2>&1)" && v=0 || v=$?
[ -z "$verify_out" ] || printf '%s\n' "$verify_out" | sed 's/^/   /'
check "systemd-analyze verify passes on the unit, with nothing to say" [ $v -eq 0 -a -z "$verify_out" ]
cp "$V/lib/systemd/system/lumetra.service" "$WORKDIR/lumetra.service"
systemd-analyze security --offline=true "$WORKDIR/lumetra.service" > "$WORKDIR/security.log" 2>&1 || true
grep -E '^→ Overall exposure level' "$WORKDIR/security.log" | sed 's/^/   /' || tail -3 "$WORKDIR/security.log"
check "systemd-analyze security rates the unit OK or better" grep -qE 'exposure level .*(OK|SAFE)' "$WORKDIR/security.log"

echo "packaging: $passed passed, $failed failed"
[ $failed -eq 0 ]
