# Sourced by the packaging tests: boots systemd as PID 1 of a private pid and mount
# namespace on a Debian root, and runs commands inside it. A chroot is not enough for the
# unit's sandbox: a chrooted process may not create the user namespace PrivateUsers= needs,
# so the root becomes the namespace's own with pivot_root, and systemd is told it runs in a
# container (container=). The network namespace is the machine's: a broker or a partner on
# 127.0.0.1 outside is reached as they are.
#
#   boot_systemd <root dir> <log file>   boots; sets BOOT_PID (systemd, as this machine sees it)
#   in_boot <command...>                 runs a command in the booted root, as root
#   halt_systemd                         ends the namespace (every process in it)
#
# systemd gets a cgroup2 tree of its own (a sub-cgroup of this machine's unified tree, as
# the root of a cgroup namespace), so the units' cgroups do not mix with this machine's.

BOOT_PID=""
BOOT_CGROUP=""

_unified_cgroup() {
  if [ "$(stat -f -c %T /sys/fs/cgroup 2>/dev/null)" = cgroup2fs ]; then echo /sys/fs/cgroup
  elif [ -d /sys/fs/cgroup/unified ]; then echo /sys/fs/cgroup/unified
  else return 1; fi
}

# The first process named systemd among the descendants of a process (setsid may fork,
# unshare forks the namespace's PID 1, which then becomes systemd).
_systemd_below() {
  local pids="$1" next pid
  for _ in 1 2 3 4; do
    next=""
    for pid in $pids; do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && { echo "$pid"; return 0; }
      next="$next $(pgrep -P "$pid" 2>/dev/null | tr '\n' ' ')"
    done
    pids="$next"
  done
  return 0
}

boot_systemd() {
  local root="$1" log="$2" unified inner
  unified="$(_unified_cgroup)" || { echo "boot: no cgroup2 hierarchy on this machine" >&2; return 1; }
  BOOT_CGROUP="$unified/lumetra-boot-$$"
  mkdir -p "$BOOT_CGROUP"
  inner="$(mktemp "${TMPDIR:-/tmp}/lumetra-boot.XXXXXX")"
  cat > "$inner" <<'INNER'
set -e
R="$1"
mount --bind "$R" "$R"
mount -t proc proc "$R/proc"
mount -t sysfs sysfs "$R/sys"
mount -t cgroup2 cgroup2 "$R/sys/fs/cgroup"
mount --rbind /dev "$R/dev"
mount -t tmpfs -o mode=0755 tmpfs "$R/run"
mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
cd "$R"
mkdir -p .host
pivot_root . .host
cd /
umount -l /.host
rmdir /.host
exec env -i container=lumetra-test PATH=/usr/sbin:/usr/bin:/sbin:/bin /lib/systemd/systemd
INNER
  # The shell moves itself into the new cgroup first; unshare forks the namespace's PID 1.
  setsid sh -c 'echo $$ > "$1/cgroup.procs" && exec unshare --pid --fork --mount --cgroup --propagation private sh "$2" "$3"' \
    boot "$BOOT_CGROUP" "$inner" "$root" > "$log" 2>&1 < /dev/null &
  local launcher=$! i
  BOOT_PID=""
  for i in $(seq 100); do
    BOOT_PID="$(_systemd_below "$launcher")"
    [ -n "$BOOT_PID" ] && break
    sleep 0.1
  done
  rm -f "$inner"
  [ -n "$BOOT_PID" ] || { echo "boot: systemd did not start" >&2; cat "$log" >&2; return 1; }
  # Booted once the manager has no start-up job left.
  local state=""
  for i in $(seq 120); do
    state="$(in_boot systemctl is-system-running 2>/dev/null || true)"
    case "$state" in running|degraded) return 0 ;; esac
    sleep 0.5
  done
  echo "boot: the system did not finish booting (state: ${state:-none})" >&2
  return 1
}

in_boot() {
  nsenter --target "$BOOT_PID" --mount --pid --root --wd -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

halt_systemd() {
  if [ -n "$BOOT_PID" ]; then
    # PID 1 of the namespace ends every process in it when it dies.
    kill -KILL "$BOOT_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$BOOT_PID" 2>/dev/null || break; sleep 0.1; done
    BOOT_PID=""
  fi
  if [ -n "$BOOT_CGROUP" ]; then
    # The units' cgroups below it go once empty, deepest first.
    find "$BOOT_CGROUP" -depth -type d -exec rmdir {} + 2>/dev/null || true
    BOOT_CGROUP=""
  fi
}
