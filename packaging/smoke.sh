#!/usr/bin/env bash
# End-to-end smoke of an installed or cross-built lumetra: a private mosquitto, the partner
# endpoint and the hub simulator run natively on 127.0.0.1; the service runs with the command
# given (under qemu-user, or in the package's root as its user); device events must reach
# the partner, every one of them.
#
# Usage: packaging/smoke.sh <tools build dir> <work dir> <config to write> -- <service command...>
#   <work dir>        the work directory as this machine sees it (defaults/ must hold the app
#                     manifest); the service's own command names it as it sees it
#   <config to write> where the seed settings go (usually <work dir>/defaults/config.json);
#                     broker, partner, log file and partner id are filled in
# Environment: SMOKE_EVENTS_SECONDS (default 10), SMOKE_EVENTS_RATE (default 50),
#   SMOKE_START_TIMEOUT (seconds to reach RUNNING, default 120: qemu is slow to start),
#   SMOKE_LOG_FILE (the log_file setting, as the service sees it; default: <work dir>/lumetra.log).
# Prints the service's resident memory (VmRSS once running and idle, VmHWM at the end) and
# ends with "N passed, N failed".
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TOOLS="${1:?usage: smoke.sh <tools build dir> <work dir> <config> -- <command...>}"
WORK="${2:?}"
CONFIG="${3:?}"
shift 3
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || { echo "smoke: no service command" >&2; exit 2; }

HUBSIM="$TOOLS/tools/hubsim/hub-sim"
PARTNER="$TOOLS/tools/partner/partner-endpoint"
for exe in "$HUBSIM" "$PARTNER"; do
  [ -x "$exe" ] || { echo "smoke: $exe is missing" >&2; exit 1; }
done
MOSQUITTO="$(command -v mosquitto || echo /usr/sbin/mosquitto)"
EVENTS_SECONDS="${SMOKE_EVENTS_SECONDS:-10}"
EVENTS_RATE="${SMOKE_EVENTS_RATE:-50}"

TMP="$(mktemp -d "${TMPDIR:-/tmp}/lumetra-smoke.XXXXXX")"
PIDS=()
passed=0
failed=0
check() {  # description, then a command that must succeed
  local what="$1"; shift
  if "$@"; then passed=$((passed + 1)); echo "  ok   $what"
  else failed=$((failed + 1)); echo "  FAIL $what"; fi
}
cleanup() {
  local status=$?
  trap - EXIT
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -TERM "${PIDS[$i]}" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ $status -ne 0 ] || [ $failed -ne 0 ]; then
    echo "--- service output";  tail -n 20 "$TMP/service.out" 2>/dev/null || true
    echo "--- partner";         tail -n 5 "$TMP/partner.log" 2>/dev/null || true
  fi
  rm -rf "$TMP"
  exit $status
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for_file() { for _ in $(seq $(($2 * 10))); do [ -s "$1" ] && return 0; sleep 0.1; done; return 1; }

PORT="$(free_port)"
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$PORT" > "$TMP/mosquitto.conf"
"$MOSQUITTO" -c "$TMP/mosquitto.conf" > "$TMP/mosquitto.log" 2>&1 &
PIDS+=("$!")
for _ in $(seq 100); do mosquitto_pub -h 127.0.0.1 -p "$PORT" -t smoke/ping -m up 2>/dev/null && break; sleep 0.1; done
BROKER="tcp://127.0.0.1:$PORT"

TOKEN="smoke-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
(umask 077; printf '%s\n' "$TOKEN" > "$TMP/hub-token")
"$PARTNER" --port-file "$TMP/partner.port" --token "$TOKEN" > "$TMP/partner.log" 2>&1 &
PIDS+=("$!")
wait_for_file "$TMP/partner.port" 20 || { echo "smoke: the partner endpoint did not start" >&2; exit 1; }
PARTNER_URL="http://127.0.0.1:$(cat "$TMP/partner.port")"
"$HUBSIM" serve --broker "$BROKER" --token-file "$TMP/hub-token" --ready-file "$TMP/hubsim.ready" --quiet \
  > "$TMP/hubsim.log" 2>&1 &
PIDS+=("$!")
wait_for_file "$TMP/hubsim.ready" 30 || { echo "smoke: hub-sim did not start" >&2; exit 1; }

python3 - "$CONFIG" "$BROKER" "$PARTNER_URL" "${SMOKE_LOG_FILE:-$WORK/lumetra.log}" <<'EOF'
import json, os, sys
path, broker, partner, log_file = sys.argv[1:]
with open(path) as f:
    config = json.load(f)
config.update({"mqtt_server_uri": broker, "data_ex_url": partner, "dev_hub_token": "",
               "log_file": log_file, "partner_id": "partner-smoke", "meter_id": "meter-smoke",
               "batch_size": 100, "batch_interval": 2})
tmp = path + ".new"
with open(tmp, "w") as f:
    json.dump(config, f, indent=2)
os.chmod(tmp, os.stat(path).st_mode & 0o7777)
st = os.stat(path)
os.chown(tmp, st.st_uid, st.st_gid)
os.replace(tmp, path)
EOF

LUMETRA_INTERNET_CHECK_HOST=localhost "$@" > "$TMP/service.out" 2>&1 &
SERVICE_PID=$!
PIDS+=("$SERVICE_PID")
# The process whose memory counts: the service itself, or the last process of a wrapper chain
# (setpriv, chroot and env exec; unshare forks).
service_process() {
  local pid=$SERVICE_PID child
  while child="$(pgrep -P "$pid" | tail -n 1)" && [ -n "$child" ]; do pid=$child; done
  echo "$pid"
}

echo "smoke: service started: $*"
running=0
for _ in $(seq "${SMOKE_START_TIMEOUT:-120}"); do
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  state="$("$HUBSIM" command --broker "$BROKER" cmd.app.get_state --value-only --timeout 2 2>/dev/null || true)"
  if [[ "$state" == *'"app":"RUNNING"'* ]]; then running=1; break; fi
  sleep 1
done
check "the service reaches RUNNING" [ $running -eq 1 ]
[ $running -eq 1 ] || exit 1
sleep 3
PROC="$(service_process)"
IDLE_KB="$(awk '/^VmRSS:/ {print $2}' "/proc/$PROC/status")"

"$HUBSIM" events --broker "$BROKER" --rate "$EVENTS_RATE" --duration "$EVENTS_SECONDS" > "$TMP/events.log" 2>&1
SENT="$(sed -n 's/^sent \([0-9]*\) device events.*/\1/p' "$TMP/events.log")"
received() { sed -n 's/^#[0-9]* POST .* events: \([0-9]*\) envelopes.*/\1/p' "$TMP/partner.log" | awk '{n += $1} END {print n + 0}'; }
for _ in $(seq 60); do [ "$(received)" -ge "${SENT:-1}" ] && break; sleep 1; done
GOT="$(received)"
PEAK_KB="$(awk '/^VmHWM:/ {print $2}' "/proc/$PROC/status")"
check "device events sent by the hub simulator (${SENT:-0})" [ "${SENT:-0}" -gt 0 ]
check "the partner received every event ($GOT of ${SENT:-0})" [ "$GOT" -eq "${SENT:-0}" ]
check "the partner received the site structure" grep -q 'site-structure:' "$TMP/partner.log"
echo "smoke: resident memory of pid $PROC ($(tr '\0' ' ' < "/proc/$PROC/cmdline" | cut -c1-60)): idle ${IDLE_KB} kB, peak ${PEAK_KB} kB"
echo "smoke: $passed passed, $failed failed"
[ $failed -eq 0 ]
