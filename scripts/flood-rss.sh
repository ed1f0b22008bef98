#!/usr/bin/env bash
# Peak memory of the service under a flood of large payloads.
#
#   scripts/flood-rss.sh <lumetra binary> [messages=300] [payload bytes=1048576] [malformed|event]
#
# Starts a private mosquitto on 127.0.0.1, runs the service against it (configured, with a
# development token; the partner URL points at a closed port, so exports fail fast),
# waits until it has subscribed, then publishes the flood on a device topic at QoS 1 as
# fast as the broker takes it: "malformed" payloads are envelopes cut off after a huge
# string, "event" payloads whole device events carrying one. Prints the service's peak
# RSS (VmHWM) before and after the flood and its RSS at the end. Everything it starts
# is stopped and its temporary directory removed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LUMETRA="${1:?usage: $0 <lumetra binary> [messages] [payload bytes] [malformed|event]}"
COUNT="${2:-300}"
SIZE="${3:-1048576}"
KIND="${4:-malformed}"
MOSQUITTO="$(command -v mosquitto || echo /usr/sbin/mosquitto)"
TOPIC="pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1"

TMP="$(mktemp -d /tmp/lumetra-flood.XXXXXX)"
PIDS=()
cleanup() {
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[$i]}" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat > "$TMP/mosquitto.conf" <<EOF
listener $PORT 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 100000
log_dest file $TMP/mosquitto.log
EOF
"$MOSQUITTO" -c "$TMP/mosquitto.conf" >/dev/null 2>&1 &
PIDS+=("$!")
for _ in $(seq 50); do
  mosquitto_pub -h 127.0.0.1 -p "$PORT" -t flood/ping -m up -q 0 2>/dev/null && break
  sleep 0.1
done

WORK="$TMP/work"
mkdir -p "$WORK/defaults" "$WORK/data"
cp "$ROOT/defaults/app-manifest.json" "$WORK/defaults/"
python3 - "$ROOT/defaults/config.json" "$WORK/defaults/config.json" "tcp://127.0.0.1:$PORT" "$TMP/lumetra.log" <<'EOF'
import json, sys
src, dst, broker, log_file = sys.argv[1:]
with open(src) as f:
    config = json.load(f)
config.update({"mqtt_server_uri": broker, "data_ex_url": "http://127.0.0.1:9", "dev_hub_token": "flood-token",
               "log_file": log_file, "log_level": "info", "partner_id": "flood-partner", "batch_size": 100,
               "batch_interval": 1})
with open(dst, "w") as f:
    json.dump(config, f)
EOF
LUMETRA_INTERNET_CHECK_HOST=localhost LUMETRA_INTERNET_WAIT_SEC=1 LUMETRA_HTTP_TIMEOUT_MS=1000 \
  "$LUMETRA" -c "$WORK" > "$TMP/lumetra.out" 2>&1 &
LUMETRA_PID=$!
PIDS+=("$LUMETRA_PID")
for _ in $(seq 300); do
  grep -q "Waiting for state = NOT_CONFIGURED" "$TMP/lumetra.log" 2>/dev/null && break
  kill -0 "$LUMETRA_PID" 2>/dev/null || { echo "flood: the service ended" >&2; cat "$TMP/lumetra.out" >&2; exit 1; }
  sleep 0.1
done
sleep 1
status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$LUMETRA_PID/status"; }
echo "before the flood: peak RSS $(status VmHWM) kB, RSS $(status VmRSS) kB"

python3 - "$COUNT" "$SIZE" "$KIND" <<'EOF' | mosquitto_pub -h 127.0.0.1 -p "$PORT" -t "$TOPIC" -q 1 -l
import sys
count, size, kind = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
for i in range(count):
    head = '{"type":"evt.meter.report","serv":"meter_elec","val_t":"string","uid":"flood-%d","val":"' % i
    body = "x" * max(size - len(head) - 2, 0)
    sys.stdout.write(head + body + ('"}' if kind == "event" else "") + "\n")
EOF
# Let the service work through what the broker holds for it.
for _ in $(seq 60); do
  sleep 1
  cpu1="$(awk '{print $14+$15}' "/proc/$LUMETRA_PID/stat")"
  sleep 1
  cpu2="$(awk '{print $14+$15}' "/proc/$LUMETRA_PID/stat")"
  [ "$cpu1" = "$cpu2" ] && break
done
echo "after $COUNT $KIND payloads of $SIZE bytes: peak RSS $(status VmHWM) kB, RSS $(status VmRSS) kB"
echo "refused as too large: $(grep -c 'bytes refused' "$TMP/lumetra.log" || true), payload errors: $(grep -c 'Error processing payload' "$TMP/lumetra.log" || true)"
