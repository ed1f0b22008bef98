#!/usr/bin/env bash
# The lumetra demo: the service at work against a private broker, a simulated hub and a
# partner endpoint, all on 127.0.0.1 and all stopped again at the end.
#
# Usage: scripts/demo.sh <build dir> [--keep]
#   (./run demo builds build/release and calls this)
#   --keep   leave everything running after the demo until Ctrl-C
# Environment: DEMO_EVENTS_SECONDS (default 20), DEMO_EVENTS_RATE (default 50 per second),
#   DEMO_START_TIMEOUT (seconds the service may take to start, default 60),
#   DEMO_KEEP_LOGS=1 keeps the temporary directory with every log.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:?usage: scripts/demo.sh <build dir> [--keep]}"
shift
KEEP=0
for arg in "$@"; do
  case "$arg" in
    --keep) KEEP=1 ;;
    *) echo "demo: unknown option $arg (usage: scripts/demo.sh <build dir> [--keep])" >&2; exit 2 ;;
  esac
done
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

LUMETRA="$BUILD/src/lumetra"
HUBSIM="$BUILD/tools/hubsim/hub-sim"
PARTNER="$BUILD/tools/partner/partner-endpoint"
EVENTS_SECONDS="${DEMO_EVENTS_SECONDS:-20}"
EVENTS_RATE="${DEMO_EVENTS_RATE:-50}"
PARTNER_ID="partner-demo"
NEW_PARTNER_ID="partner-two"

for exe in "$LUMETRA" "$HUBSIM" "$PARTNER"; do
  [ -x "$exe" ] || { echo "demo: $exe is missing; build first (./run demo does)" >&2; exit 1; }
done
command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] || { echo "demo: mosquitto is not installed" >&2; exit 1; }
MOSQUITTO="$(command -v mosquitto || echo /usr/sbin/mosquitto)"

TMP="$(mktemp -d "${TMPDIR:-/tmp}/lumetra-demo.XXXXXX")"
PIDS=()  # every process this script started, in start order

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ ${#PIDS[@]} -gt 0 ]; then
    echo
    echo "Stopping what the demo started ..."
    # The service first, and alone: its orderly stop hands what it holds to the partner
    # (or its spool) and says goodbye to the broker, so both must still be there and its
    # kept log ends clean. Then the rest, last started first.
    if [ -n "${LUMETRA_PID:-}" ] && kill -0 "$LUMETRA_PID" 2>/dev/null; then
      kill -TERM "$LUMETRA_PID" 2>/dev/null || true
      for _ in $(seq 150); do kill -0 "$LUMETRA_PID" 2>/dev/null || break; sleep 0.1; done
    fi
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
      kill -TERM "${PIDS[$i]}" 2>/dev/null || true
    done
    for pid in "${PIDS[@]}"; do
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    if [ -s "$TMP/partner.log" ]; then
      grep -E '^totals:|^expected' "$TMP/partner.log" | sed 's/^/  partner endpoint /' || true
    fi
  fi
  if [ "${DEMO_KEEP_LOGS:-0}" = "1" ]; then
    echo "Logs kept in $TMP"
  else
    rm -rf "$TMP"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_file() {  # file seconds
  for _ in $(seq $(($2 * 10))); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

# Lines of a log that were not shown yet, with a prefix; the count shown is kept per file.
declare -A SHOWN
show_new() {  # file prefix [grep -v pattern]
  local file="$1" prefix="$2" skip="${3:-}" from total
  [ -f "$file" ] || return 0
  from=$(( ${SHOWN[$file]:-0} + 1 ))
  total=$(wc -l < "$file")
  [ "$total" -ge "$from" ] || return 0
  SHOWN[$file]=$total
  sed -n "${from},${total}p" "$file" | { if [ -n "$skip" ]; then grep -v -E "$skip" || true; else cat; fi; } |
    sed "s/^/$prefix/"
}

# An idle tick of the service's batching posts an empty batch; the live view hides those.
EMPTY_BATCH=' events: 0 envelopes'
show_peers() {
  show_new "$TMP/partner.log" "    partner | " "$EMPTY_BATCH|^partner-endpoint listening"
  show_new "$TMP/hubsim.log" "    hub     | " "^hub-sim serving"
}

# Prints a reply of `hub-sim command` readably: its type and topic, then the members of
# its value, one per line.
format_reply() {
  python3 -c '
import json, sys
lines = sys.stdin.read().splitlines()
if len(lines) < 2 or not lines[0].startswith("reply "):
    print("    " + (" ".join(lines) if lines else "(nothing)"))
    sys.exit()
print("    " + lines[0])
env = json.loads(lines[1])
val = env.get("val")
def short(x):
    if isinstance(x, dict) and all(not isinstance(v, (dict, list)) for v in x.values()):
        return ", ".join("%s=%s" % (k, json.dumps(v) if isinstance(v, str) else v) for k, v in x.items()) or "{}"
    text = json.dumps(x, ensure_ascii=False)
    return text if len(text) <= 100 else text[:97] + "..."
if isinstance(val, dict):
    for k, v in val.items():
        print("      %-22s %s" % (k + ":", short(v)))
else:
    print("      " + short(val))
'
}

command_step() {  # title, then hub-sim command arguments
  local title="$1"; shift
  echo
  echo "  > $title"
  local out status=0
  out="$("$HUBSIM" command --broker "$BROKER" "$@" --timeout 30 2>>"$TMP/hubsim-cli.log")" || status=$?
  if [ $status -eq 0 ]; then
    printf '%s\n' "$out" | format_reply
  else
    echo "    $out"
  fi
  sleep 1
  show_peers
}

echo "lumetra demo — every piece runs on 127.0.0.1 and is stopped at the end"
echo "  temporary directory (configuration, logs): $TMP"

# ---- 1. broker
MQTT_PORT=""
for _ in 1 2 3; do
  MQTT_PORT="$(free_port)"
  cat > "$TMP/mosquitto.conf" <<EOF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
# Packets above 16 MiB (the largest site answer the service takes; it refuses any other
# payload above 512 KB) are refused by the broker itself, as the hub owner's guide
# recommends, so no huge payload reaches the service.
max_packet_size 16842752
log_dest file $TMP/mosquitto.log
EOF
  "$MOSQUITTO" -c "$TMP/mosquitto.conf" >/dev/null 2>&1 &
  MOSQ_PID=$!
  up=0
  for _ in $(seq 50); do
    if mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -t demo/ping -m up -q 0 2>/dev/null; then up=1; break; fi
    kill -0 "$MOSQ_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ $up -eq 1 ]; then PIDS+=("$MOSQ_PID"); break; fi
  kill "$MOSQ_PID" 2>/dev/null || true
  wait "$MOSQ_PID" 2>/dev/null || true
  MQTT_PORT=""
done
[ -n "$MQTT_PORT" ] || { echo "demo: mosquitto did not start (see $TMP/mosquitto.log)" >&2; exit 1; }
BROKER="tcp://127.0.0.1:$MQTT_PORT"
echo
echo "[1/6] broker    mosquitto on $BROKER"

# ---- 2. partner endpoint
# The hub's bearer token: made up for this run; the cloud bridge hands it out and the
# partner endpoint accepts only uploads that carry it.
TOKEN="demo-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
(umask 077; printf '%s\n' "$TOKEN" > "$TMP/hub-token")
mkdir -p "$TMP/partner-bodies"
"$PARTNER" --port-file "$TMP/partner.port" --token "$TOKEN" --dump-dir "$TMP/partner-bodies" > "$TMP/partner.log" 2>&1 &
PIDS+=("$!")
wait_for_file "$TMP/partner.port" 10 || { echo "demo: the partner endpoint did not start" >&2; cat "$TMP/partner.log" >&2; exit 1; }
PARTNER_URL="http://127.0.0.1:$(cat "$TMP/partner.port")"
echo "[2/6] partner   endpoint on $PARTNER_URL (checks headers and the bearer token, gunzips, counts envelopes)"

# ---- 3. hub simulator
"$HUBSIM" serve --broker "$BROKER" --token-file "$TMP/hub-token" --ready-file "$TMP/hubsim.ready" \
  > "$TMP/hubsim.log" 2>"$TMP/hubsim.err" &
PIDS+=("$!")
wait_for_file "$TMP/hubsim.ready" 15 || { echo "demo: hub-sim did not start" >&2; cat "$TMP/hubsim.err" >&2; exit 1; }
echo "[3/6] hub       hub-sim: core controller (sample flat: 5 things, 6 devices, 4 rooms, 2 areas),"
echo "                cloud bridge (hands out the hub token)"

# ---- 4. the service
WORK="$TMP/work"
mkdir -p "$WORK/defaults" "$WORK/data"
cp "$ROOT/defaults/app-manifest.json" "$WORK/defaults/"
python3 - "$ROOT/defaults/config.json" "$WORK/defaults/config.json" "$BROKER" "$PARTNER_URL" "$TMP/lumetra.log" "$PARTNER_ID" <<'EOF'
import json, sys
src, dst, broker, partner, log_file, partner_id = sys.argv[1:]
with open(src) as f:
    config = json.load(f)
config.update({
    "mqtt_server_uri": broker,
    "data_ex_url": partner,
    "dev_hub_token": "",      # the token comes from the (simulated) cloud bridge
    "log_file": log_file,
    "partner_id": partner_id,
    "batch_size": 100,
    "batch_interval": 2,
})
with open(dst, "w") as f:
    json.dump(config, f, indent=2)
EOF
LUMETRA_INTERNET_CHECK_HOST=localhost "$LUMETRA" -c "$WORK" > "$TMP/lumetra.out" 2>&1 &
LUMETRA_PID=$!
PIDS+=("$LUMETRA_PID")
echo "[4/6] service   lumetra -c $WORK"
echo "                (broker and partner set in its configuration; no development token, so it asks the"
echo "                hub's cloud bridge for the token; log: $TMP/lumetra.log)"
printf '                waiting for the service to be RUNNING '
running=0
for _ in $(seq "${DEMO_START_TIMEOUT:-60}"); do
  kill -0 "$LUMETRA_PID" 2>/dev/null || break
  state="$("$HUBSIM" command --broker "$BROKER" cmd.app.get_state --value-only --timeout 1 2>/dev/null || true)"
  if [[ "$state" == *'"app":"RUNNING"'* ]]; then running=1; break; fi
  printf '.'
  sleep 1
done
echo
if [ $running -ne 1 ]; then
  echo "demo: the service did not reach RUNNING. Its output:" >&2
  cat "$TMP/lumetra.out" >&2 || true
  tail -n 20 "$TMP/lumetra.log" >&2 2>/dev/null || true
  exit 1
fi
echo "                state: $(printf '%s' "$state" | python3 -c 'import json,sys; print(", ".join("%s=%s" % kv for kv in json.load(sys.stdin).items() if kv[1] != ""))')"
sleep 1
show_peers

# ---- 5. device events
echo
echo "[5/6] events    $EVENTS_SECONDS s of device events at $EVENTS_RATE/s (meter_elec, out_bin_switch,"
echo "                out_lvl_switch, sensor_temp, sensor_presence), batched by the service (100 per batch"
echo "                or every 2 s) and posted gzipped to the partner:"
"$HUBSIM" events --broker "$BROKER" --rate "$EVENTS_RATE" --duration "$EVENTS_SECONDS" > "$TMP/events.log" 2>&1 &
EVENTS_PID=$!
PIDS+=("$EVENTS_PID")
while kill -0 "$EVENTS_PID" 2>/dev/null; do
  sleep 1
  show_peers
done
wait "$EVENTS_PID" 2>/dev/null || true
sleep 3  # the last partial batch leaves on the next tick
show_peers
echo "    hub-sim | $(cat "$TMP/events.log")"

# ---- 6. app-management commands
echo
echo "[6/6] commands  sent as the hub's app manager; each reply carries the command's uid as corid"
command_step "cmd.app.get_state (the four lifecycle states)" cmd.app.get_state
command_step "cmd.app.partner_sync (site structure sent to the partner again)" cmd.app.partner_sync
command_step "cmd.config.get_extended_report (the configuration; secrets masked)" cmd.config.get_extended_report
command_step "cmd.app.factory_reset" cmd.app.factory_reset
command_step "cmd.app.get_state (after the reset)" cmd.app.get_state
command_step "cmd.config.extended_set (a new partner id: $NEW_PARTNER_ID, meter-002)" cmd.config.extended_set \
  --object "{\"partner_id\":\"$NEW_PARTNER_ID\",\"meter_id\":\"meter-002\"}"
sleep 2
command_step "cmd.app.get_state (configured again)" cmd.app.get_state

echo
echo "  5 more seconds of events: they now go to /$NEW_PARTNER_ID"
"$HUBSIM" events --broker "$BROKER" --rate "$EVENTS_RATE" --duration 5 > "$TMP/events2.log" 2>&1 || true
sleep 3
show_peers
echo "    hub-sim | $(cat "$TMP/events2.log")"

# ---- what the partner got
python3 - "$TMP/partner.log" "$TMP/events.log" "$TMP/events2.log" <<'EOF'
import re, sys
batches = envelopes = empty = sites = rejected = 0
paths = {}
for line in open(sys.argv[1]):
    m = re.match(r"#\d+ POST (\S+) events: (\d+) envelopes", line)
    if m:
        n = int(m.group(2))
        if n == 0:
            empty += 1
        else:
            batches += 1
            envelopes += n
        paths[m.group(1)] = paths.get(m.group(1), 0) + n
    elif " site-structure: " in line:
        sites += 1
    elif " rejected: " in line:
        rejected += 1
sent = 0
for name in sys.argv[2:]:
    m = re.search(r"sent (\d+) device events", open(name).read())
    sent += int(m.group(1)) if m else 0
print()
print("Summary: %d device events sent; the partner received %d envelopes in %d batches (%s)"
      % (sent, envelopes, batches, "all of them" if envelopes == sent else "%+d" % (envelopes - sent)))
print("         by path: %s; %d site documents; %d rejected uploads; %d empty batches of idle ticks"
      % (", ".join("%s %d" % kv for kv in sorted(paths.items())), sites, rejected, empty))
EOF

if [ $KEEP -eq 1 ]; then
  echo
  echo "Everything keeps running (--keep). Try, in another terminal:"
  echo "  $HUBSIM command --broker $BROKER cmd.app.get_state"
  echo "  $HUBSIM events --broker $BROKER --rate 20 --duration 10"
  echo "  $HUBSIM notify --broker $BROKER --cmd add --component room --param '{\"id\":9,\"alias\":\"office\",\"client\":{\"name\":\"Office\"},\"area\":1}'"
  echo "  $HUBSIM discover --broker $BROKER"
  echo "Service log: $TMP/lumetra.log   Partner bodies: $TMP/partner-bodies/"
  echo "Press Ctrl-C to stop."
  while true; do
    sleep 1
    show_peers
  done
fi
