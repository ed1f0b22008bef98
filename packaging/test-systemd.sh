#!/usr/bin/env bash
# Packaging tests under a real systemd: a clean Debian 12 root with systemd is booted in a
# private pid and mount namespace (packaging/boot-systemd.sh), the package is installed
# with apt, and the unit is checked as a hub runs it, every sandbox setting in force:
#   the unit active; seccomp filter (Seccomp: 2) and no new privileges in /proc/PID/status;
#   its user; a command answered; device events delivered to a partner on 127.0.0.1;
#   READY (Type=notify) and the status line in `systemctl status`; `systemctl reload`
#   reopening the log in the same process; `kill -STOP` restarted by the watchdog; no
#   call refused by the filter in its journal or log; `systemctl stop` ending with
#   Result=success and the one stop line; a restart after SIGKILL; the growing pause of
#   repeated failures; a wiped work directory put back; an upgrade to the next build with
#   changed settings kept byte for byte; purge.
# The broker (mosquitto), the hub simulator and the partner endpoint run on this machine.
#
# Usage: packaging/test-systemd.sh <package.deb> <tools build dir>
# Environment: LUMETRA_STOP_LOSS=1 also measures what a stop, a restart and an upgrade in
#   the middle of 200 events/s cost (scripts/stop_loss.py; about 2 min more), and
#   LUMETRA_STOP_LOSS_STRICT=1 makes a lost acknowledged event a failure.
#   LUMETRA_TEST_SYSTEMD_ROOT_CACHE (default build/pkg-test/root-systemd.tar): the
#   root, made once with mmdebstrap (about 60 MB downloaded) and kept.
# Ends with "N passed, N failed"; prints how long it took.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEB="$(realpath "${1:?usage: packaging/test-systemd.sh <package.deb> <tools build dir>}")"
TOOLS="$(realpath "${2:?}")"
WORKDIR="$ROOT/build/pkg-test"
CACHE="${LUMETRA_TEST_SYSTEMD_ROOT_CACHE:-$WORKDIR/root-systemd.tar}"
R="$WORKDIR/systemd-root"
HUBSIM="$TOOLS/tools/hubsim/hub-sim"
PARTNER="$TOOLS/tools/partner/partner-endpoint"
MOSQUITTO="$(command -v mosquitto || echo /usr/sbin/mosquitto)"
mkdir -p "$WORKDIR"
SECONDS=0
# shellcheck source=packaging/boot-systemd.sh
. "$ROOT/packaging/boot-systemd.sh"

passed=0
failed=0
check() {  # description, then a command that must succeed
  local what="$1"; shift
  if "$@"; then passed=$((passed + 1)); echo "  ok   $what"
  else failed=$((failed + 1)); echo "  FAIL $what"; fi
}
PIDS=()
TMP="$(mktemp -d "${TMPDIR:-/tmp}/lumetra-systemd.XXXXXX")"
cleanup() {
  halt_systemd
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
wait_for() {  # seconds, then a command that must come to succeed
  local n=$(($1 * 5)); shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.2; done
  return 1
}

echo "== clean root with systemd"
if [ ! -s "$CACHE" ]; then
  echo "   mmdebstrap bookworm minbase + systemd (once; kept in $CACHE)"
  mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv bookworm "${CACHE%.tar}.part.tar" \
    > "$WORKDIR/mmdebstrap-systemd.log" 2>&1 || { tail -20 "$WORKDIR/mmdebstrap-systemd.log" >&2; exit 1; }
  mv "${CACHE%.tar}.part.tar" "$CACHE"
fi
rm -rf "$R"; mkdir -p "$R"
tar -C "$R" -xf "$CACHE"
cp /etc/resolv.conf "$R/etc/resolv.conf"
cp /etc/hosts "$R/etc/hosts"
mkdir -p "$R/opt/lumetra-test"
cp "$DEB" "$R/opt/lumetra-test/lumetra.deb"
# The next build: the same tree's package with a higher version.
VERSION="$(dpkg-deb -f "$DEB" Version)"
NEXT_VERSION="${VERSION}+next1"
rm -rf "$TMP/next"
dpkg-deb -R "$DEB" "$TMP/next"
sed -i "s/^Version: .*/Version: $NEXT_VERSION/" "$TMP/next/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz --build "$TMP/next" "$R/opt/lumetra-test/lumetra-next.deb" > /dev/null

echo "== peers on 127.0.0.1: broker, partner endpoint, hub simulator"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
PORT="$(free_port)"
# Every packet is logged: the stop-loss figures read which events reached the service and
# which it acknowledged.
# (To standard output: mosquitto started as root writes its files as user mosquitto.)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stdout\nlog_type all\n' \
  "$PORT" > "$TMP/mosquitto.conf"
stdbuf -oL "$MOSQUITTO" -c "$TMP/mosquitto.conf" > "$TMP/broker.log" 2>&1 &
PIDS+=("$!")
wait_for 10 mosquitto_pub -h 127.0.0.1 -p "$PORT" -t boot/ping -m up 2> /dev/null
BROKER="tcp://127.0.0.1:$PORT"
TOKEN="boot-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
(umask 077; printf '%s\n' "$TOKEN" > "$TMP/hub-token")
mkdir -p "$TMP/delivered"
"$PARTNER" --port-file "$TMP/partner.port" --token "$TOKEN" --dump-dir "$TMP/delivered" > "$TMP/partner.log" 2>&1 &
PIDS+=("$!")
wait_for 20 test -s "$TMP/partner.port"
PARTNER_URL="http://127.0.0.1:$(cat "$TMP/partner.port")"
"$HUBSIM" serve --broker "$BROKER" --token-file "$TMP/hub-token" --ready-file "$TMP/hubsim.ready" --quiet \
  > "$TMP/hubsim.log" 2>&1 &
PIDS+=("$!")
wait_for 30 test -s "$TMP/hubsim.ready"

# The hub's seed settings, in place before the package arrives (the package keeps them):
# the broker, the partner, and a configured partner id.
dpkg-deb -x "$DEB" "$TMP/pkg"
mkdir -p "$R/var/lib/lumetra/defaults"
python3 - "$TMP/pkg/usr/share/lumetra/defaults/config.json" "$R/var/lib/lumetra/defaults/config.json" \
  "$BROKER" "$PARTNER_URL" <<'PY'
import json, sys
src, dst, broker, partner = sys.argv[1:]
with open(src) as f:
    config = json.load(f)
config.update({"mqtt_server_uri": broker, "data_ex_url": partner, "dev_hub_token": "",
               "partner_id": "partner-boot", "meter_id": "meter-boot", "batch_size": 100, "batch_interval": 2})
with open(dst, "w") as f:
    json.dump(config, f, indent=2)
PY
# The start-up's internet check asks for a name this sandbox resolves, and the pauses of the
# restart loop start at 1 s instead of 5 s.
mkdir -p "$R/etc/systemd/system/lumetra.service.d"
printf '[Service]\nEnvironment=LUMETRA_INTERNET_CHECK_HOST=localhost LUMETRA_RESTART_PAUSE_FIRST=1\n' \
  > "$R/etc/systemd/system/lumetra.service.d/test.conf"

echo "== boot"
boot_systemd "$R" "$WORKDIR/systemd-boot.log"
echo "   systemd $(in_boot systemctl --version | head -n 1 | cut -d' ' -f2) booted as PID 1 of its namespace in ${SECONDS} s"

echo "== install with apt"
if ! in_boot sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /opt/lumetra-test/lumetra.deb' \
  > "$WORKDIR/systemd-install.log" 2>&1; then
  tail -20 "$WORKDIR/systemd-install.log"
fi
check "the package installs with apt" sh -c "chroot '$R' dpkg-query -W -f='\${Status}' lumetra | grep -q 'install ok installed'"

unit() { in_boot systemctl show -p "$1" --value lumetra.service; }
is_active() { [ "$(in_boot systemctl is-active lumetra.service)" = active ]; }
main_pid() { unit MainPID; }
proc_status() { in_boot cat "/proc/$1/status" 2>/dev/null; }
# Waits until the unit runs and its service is in its main loop (answers a command).
get_state() { "$HUBSIM" command --broker "$BROKER" cmd.app.get_state --value-only --timeout 2 2>/dev/null || true; }
answers() { [[ "$(get_state)" == *'"app":"RUNNING"'* ]]; }
journal() { in_boot journalctl -u lumetra.service --no-pager -o cat 2>/dev/null; }
service_log() { in_boot cat /var/log/lumetra/lumetra.log 2>/dev/null || true; }

echo "== the unit as installed"
check "the unit is active" wait_for 60 is_active
check "the service answers a command (app state RUNNING)" wait_for 90 answers
PID="$(main_pid)"
STATUS="$(proc_status "$PID")"
check "the seccomp filter is on (Seccomp: 2)" grep -qP '^Seccomp:\t2$' <<< "$STATUS"
check "no new privileges (NoNewPrivs: 1)" grep -qP '^NoNewPrivs:\t1$' <<< "$STATUS"
check "no capabilities (CapEff and CapBnd empty)" grep -qzP 'CapEff:\t0+\n.*CapBnd:\t0+\n' <<< "$STATUS"
LUMETRA_UID="$(in_boot id -u lumetra)"
check "it runs as user lumetra (uid $LUMETRA_UID)" grep -qP "^Uid:\t$LUMETRA_UID\t$LUMETRA_UID\t" <<< "$STATUS"
check "its user namespace is a private one (PrivateUsers)" \
  [ "$(in_boot readlink "/proc/$PID/ns/user")" != "$(in_boot readlink /proc/1/ns/user)" ]

"$HUBSIM" events --broker "$BROKER" --rate 50 --duration 4 > "$TMP/events.log" 2>&1
SENT="$(sed -n 's/^sent \([0-9]*\) device events.*/\1/p' "$TMP/events.log")"
received() { sed -n 's/^#[0-9]* POST .* events: \([0-9]*\) envelopes.*/\1/p' "$TMP/partner.log" | awk '{n += $1} END {print n + 0}'; }
wait_for 30 sh -c "[ \"\$(sed -n 's/^#[0-9]* POST .* events: \([0-9]*\) envelopes.*/\1/p' '$TMP/partner.log' | awk '{n += \$1} END {print n + 0}')\" -ge '${SENT:-1}' ]" || true
check "the partner received every event (${SENT:-0} sent, $(received) received)" [ "${SENT:-0}" -gt 0 -a "$(received)" -eq "${SENT:-0}" ]
check "the partner received the site structure" grep -q 'site-structure:' "$TMP/partner.log"

echo "== what systemd is told: READY, STATUS, version"
status_shows() { in_boot systemctl status --no-pager lumetra.service | grep -q 'Status: "broker connected since'; }
logs_version() { service_log | grep -qE 'lumetra [0-9.]+ \(commit ([0-9a-f]+|unknown)\)'; }
version_answers() { in_boot /usr/bin/lumetra --version | grep -q '^lumetra '; }
check_usable() { in_boot runuser -u lumetra -- /usr/bin/lumetra --check -c /var/lib/lumetra | grep -q 'are usable'; }
check "the unit is Type=notify and reached active only by READY" [ "$(unit Type)" = notify ]
STATUS_TEXT="$(unit StatusText)"
check "its status line says the broker link and the partner ($STATUS_TEXT)" \
  grep -qE '^broker connected since .*; partner (answering|not asked yet).*; [0-9]+ batches spooled' <<< "$STATUS_TEXT"
check "systemctl status shows the status line" status_shows
in_boot systemctl status --no-pager lumetra.service 2>&1 | sed -n '1,/Status:/p' | sed 's/^/       /'
check "the log names the version after the banner" logs_version
check "lumetra --version answers" version_answers
check "lumetra --check finds the installed settings usable" check_usable

echo "== systemctl reload: the same process, the log file reopened"
before="$(main_pid)"
in_boot mv /var/log/lumetra/lumetra.log /var/log/lumetra/lumetra.log.1 || true
reload_ok() { in_boot systemctl reload lumetra.service; }
check "systemctl reload succeeds" reload_ok
reopened() { service_log | grep -q '<main> SIGHUP: log file reopened'; }
check "the reload reopened the log file in a new file" wait_for 10 reopened
check "still the same process after the reload" [ "$(main_pid)" = "$before" ]
check "and it answers" wait_for 30 answers

echo "== a hung process: the watchdog restarts it"
WATCHDOG_S="$(unit WatchdogUSec | sed -n 's/^\([0-9]*\)s$/\1/p')"
check "the unit has a watchdog ($(unit WatchdogUSec))" [ -n "$WATCHDOG_S" ]
WATCHDOG_S="${WATCHDOG_S:-0}"
before="$(main_pid)"
started_at=$SECONDS
in_boot sh -c "kill -STOP $before" || true
replaced() { is_active && [ "$(main_pid)" != "$before" ] && [ "$(main_pid)" != 0 ]; }
limit=$((WATCHDOG_S + 30))
wait_for "$limit" replaced || true
took=$((SECONDS - started_at))
check "restarted by the watchdog within WatchdogSec + 30 s (took ${took} s, limit ${limit} s)" replaced
watchdog_said() { journal | grep -qi 'watchdog timeout'; }
check "the journal says it was the watchdog" watchdog_said
check "and it answers again" wait_for 90 answers

echo "== systemctl stop"
in_boot systemctl stop lumetra.service
check "the stop ends with Result=success" [ "$(unit Result)" = success ]
check "the service exited with status 0" [ "$(unit ExecMainStatus)" = 0 ]
check "the service logged one stop line" [ "$(service_log | grep -c '<main> Stopped: ')" -eq 1 ]
denied() { { journal; service_log; } | grep -iE 'operation not permitted|EPERM|permission denied|seccomp' || true; }
check "no call refused by the sandbox in the journal or the log" [ -z "$(denied)" ]
[ -z "$(denied)" ] || denied | head -5 | sed 's/^/       /'

echo "== restart after SIGKILL"
in_boot systemctl start lumetra.service
wait_for 60 answers || true
before="$(main_pid)"
in_boot systemctl kill --signal=SIGKILL lumetra.service
restarted() { is_active && [ "$(main_pid)" != "$before" ] && [ "$(main_pid)" != 0 ]; }
check "systemd starts it again after SIGKILL" wait_for 60 restarted
check "and it answers again" wait_for 90 answers

echo "== growing pause between failing starts"
# A runtime drop-in makes every start fail at once.
in_boot sh -c 'mkdir -p /run/systemd/system/lumetra.service.d &&
  printf "[Service]\nExecStart=\nExecStart=/bin/false\n" > /run/systemd/system/lumetra.service.d/fail.conf &&
  systemctl daemon-reload && systemctl restart lumetra.service' || true
pauses() { journal | sed -n 's/.*start [0-9]* in a row after failures; waiting \([0-9]*\) s.*/\1/p' | tr '\n' ' '; }
grown() { [[ " $(pauses)" == *" 1 2 4 "* ]]; }
check "the pauses grow: 1 s, 2 s, 4 s (found: $(wait_for 60 grown; pauses))" grown
in_boot sh -c 'rm -f /run/systemd/system/lumetra.service.d/fail.conf && systemctl daemon-reload &&
  systemctl reset-failed lumetra.service; systemctl restart lumetra.service'
check "with the fault gone it runs again" wait_for 90 answers

echo "== a wiped work directory"
in_boot systemctl stop lumetra.service
rm -rf "$R/var/lib/lumetra"
in_boot systemctl start lumetra.service || true
check "the unit starts without /var/lib/lumetra" wait_for 30 is_active
mode_of() { in_boot stat -c '%U:%G %a' "$1" 2>/dev/null || echo missing; }
check "/var/lib/lumetra is root:lumetra 750 again ($(mode_of /var/lib/lumetra))" [ "$(mode_of /var/lib/lumetra)" = "root:lumetra 750" ]
check "data/ is lumetra:lumetra 700 again ($(mode_of /var/lib/lumetra/data))" [ "$(mode_of /var/lib/lumetra/data)" = "lumetra:lumetra 700" ]
check "the seed settings and the manifest are back" test -s "$R/var/lib/lumetra/defaults/config.json" -a -s "$R/var/lib/lumetra/defaults/app-manifest.json"
# The package's seed has no partner; this test's broker settings are gone with the directory.
in_boot systemctl stop lumetra.service
python3 - "$R/var/lib/lumetra/defaults/config.json" "$BROKER" "$PARTNER_URL" <<'PY'
import json, sys
path, broker, partner = sys.argv[1:]
with open(path) as f:
    config = json.load(f)
config.update({"mqtt_server_uri": broker, "data_ex_url": partner, "dev_hub_token": "",
               "partner_id": "partner-boot", "batch_size": 100, "batch_interval": 2})
with open(path, "w") as f:
    json.dump(config, f, indent=2)
PY
rm -f "$R/var/lib/lumetra/data/config.json"
in_boot systemctl start lumetra.service
wait_for 90 answers || true

echo "== upgrade to the next build over changed settings"
LIVE="$R/var/lib/lumetra/data/config.json"
python3 - "$LIVE" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    config = json.load(f)
config.update({"meter_id": "meter-owner", "batch_size": 77})
text = json.dumps(config, indent=1) + "\n"
with open(path, "w") as f:
    f.write(text)
PY
sum_before="$(cat "$LIVE" "$R/var/lib/lumetra/defaults/config.json" | md5sum)"
before="$(main_pid)"
stops_before="$(service_log | grep -c '<main> Stopped: ' || true)"
in_boot sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /opt/lumetra-test/lumetra-next.deb' \
  > "$WORKDIR/systemd-upgrade.log" 2>&1 || tail -20 "$WORKDIR/systemd-upgrade.log"
check "the version is the next one" [ "$(chroot "$R" dpkg-query -W -f='${Version}' lumetra)" = "$NEXT_VERSION" ]
check "the live and seed settings are kept byte for byte" [ "$(cat "$LIVE" "$R/var/lib/lumetra/defaults/config.json" | md5sum)" = "$sum_before" ]
check "the upgrade restarted the service" wait_for 60 sh -c "[ \"\$(nsenter --target $BOOT_PID --mount --pid --root --wd systemctl show -p MainPID --value lumetra.service)\" != '$before' ]"
check "the stop of the upgrade was orderly (one more stop line)" [ "$(service_log | grep -c '<main> Stopped: ')" -eq $((stops_before + 1)) ]
check "it answers after the upgrade" wait_for 90 answers

if [ "${LUMETRA_STOP_LOSS:-0}" = 1 ]; then
  echo "== no loss across stop, restart and upgrade (200 events/s)"
  LOSS="$ROOT/scripts/stop_loss.py"
  CLIENT_ID="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["mqtt_client_id_prefix"])' "$LIVE")"
  NEXT2="$TMP/next2"
  cp -a "$TMP/next" "$NEXT2"
  sed -i "s/^Version: .*/Version: ${VERSION}+next2/" "$NEXT2/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz --build "$NEXT2" "$R/opt/lumetra-test/lumetra-next2.deb" > /dev/null
  loss_phase() {  # label, then the action, run once 4 s of events went out
    local label="$1"; shift
    local ledger="$TMP/ledger-$label" from to
    python3 "$LOSS" publish --broker "127.0.0.1:$PORT" --prefix "$label" --rate 200 --ledger "$ledger" \
      --started "$TMP/started-$label" --until "$TMP/back-$label" --after 5 &
    local publisher=$!
    wait_for 60 test -e "$TMP/started-$label" || true
    sleep 4
    from="$(date +%s.%N)"
    "$@" > "$TMP/action-$label.log" 2>&1 || true
    wait_for 60 answers || true
    to="$(date +%s.%N)"
    touch "$TMP/back-$label"
    wait "$publisher"
    # Delivered once every batch of the phase had time to go out.
    sleep 8
    python3 "$LOSS" report --ledger "$ledger" --broker-log "$TMP/broker.log" --client-id "$CLIENT_ID" \
      --dump-dir "$TMP/delivered" --prefix "$label" --window "$from" "$to" --label "$label"
  }
  stop_start() { in_boot systemctl stop lumetra.service; sleep 1; in_boot systemctl start lumetra.service; }
  restart() { in_boot systemctl restart lumetra.service; }
  upgrade() { in_boot sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /opt/lumetra-test/lumetra-next2.deb'; }
  loss=0
  loss_phase stop stop_start | tee -a "$WORKDIR/stop-loss.txt" || loss=1
  loss_phase restart restart | tee -a "$WORKDIR/stop-loss.txt" || loss=1
  loss_phase upgrade upgrade | tee -a "$WORKDIR/stop-loss.txt" || loss=1
  # What the figures come from, for a closer look.
  mkdir -p "$WORKDIR/stop-loss"
  cp "$TMP"/ledger-* "$TMP"/action-* "$TMP/broker.log" "$WORKDIR/stop-loss/" 2>/dev/null || true
  service_log > "$WORKDIR/stop-loss/lumetra.log"
  if [ "${LUMETRA_STOP_LOSS_STRICT:-0}" = 1 ]; then
    check "no acknowledged event lost across stop, restart and upgrade" [ $loss -eq 0 ]
  fi
fi

check "still no call refused by the sandbox, after every stop and start" [ -z "$(denied)" ]

echo "== purge"
in_boot sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq lumetra' > "$WORKDIR/systemd-purge.log" 2>&1 || tail -20 "$WORKDIR/systemd-purge.log"
check "the unit is gone" [ "$(in_boot systemctl is-active lumetra.service)" != active ]
check "the work and log directories are gone" test ! -e "$R/var/lib/lumetra" -a ! -e "$R/var/log/lumetra"
check "the user is gone" sh -c "! chroot '$R' getent passwd lumetra"

echo "systemd: $passed passed, $failed failed (in $((SECONDS / 60)) min $((SECONDS % 60)) s)"
[ $failed -eq 0 ]
