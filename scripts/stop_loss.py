#!/usr/bin/env python3
"""Ledger of device events across a stop of lumetra: publishes events at a steady rate and,
afterwards, says what became of each one.

  stop_loss.py publish --broker HOST:PORT --prefix P --rate 200 --ledger FILE
                       --started FILE --until FILE [--after 4] [--most 300]
      Publishes events (QoS 1) whose uid is "<P>-<n>" on a device topic that carries P and
      n in its address level; creates the --started file once connected, and goes on
      until --after seconds after the --until file appears (at most --most seconds). Writes
      one line "n sent-time acked" per event to the ledger.
  stop_loss.py report --ledger FILE --broker-log LOG --client-id ID --dump-dir DIR
                      --prefix P --window FROM TO --label NAME
      Reads the broker's log (log_type all) to find which events the broker passed to the
      service and which of those the service acknowledged (PUBACK), the partner's dump
      directory for what was delivered, and prints one line of figures.

The broker (clean session) drops an event published while the service has no subscription:
those are counted as "published while no subscriber", not as lost. Lost are events the
service acknowledged that never reached the partner.
"""
import argparse
import glob
import json
import os
import re
import socket
import struct
import sys
import time

TOPIC = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:{prefix}{n}_1"


def topic_re(prefix):
    return re.compile(r"sv:meter_elec/ad:%s(\d+)_1" % re.escape(prefix))


def encode_length(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def utf8(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def read_packet(sock):
    head = sock.recv(1)
    if not head:
        raise ConnectionError("broker closed the connection")
    mult, length = 1, 0
    while True:
        b = sock.recv(1)[0]
        length += (b & 127) * mult
        mult *= 128
        if not b & 128:
            break
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            raise ConnectionError("broker closed the connection")
        body += chunk
    return head[0], body


def take_pubacks(buffer, sent, acked):
    """Moves the events whose PUBACK is at the head of `buffer` from `sent` (packet id ->
    event number) to `acked`; returns what is left of the buffer."""
    while len(buffer) >= 4 and buffer[0] >> 4 == 4:
        pid = struct.unpack("!H", buffer[2:4])[0]
        if pid in sent:
            acked.add(sent.pop(pid))
        buffer = buffer[4:]
    return buffer


def publish(args):
    host, port = args.broker.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)))
    client_id = "stop-loss-" + args.prefix
    var = utf8("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 60)
    payload = utf8(client_id)
    sock.sendall(bytes([0x10]) + encode_length(len(var) + len(payload)) + var + payload)
    kind, body = read_packet(sock)
    if kind >> 4 != 2 or body[1] != 0:
        sys.exit("stop_loss: the broker refused the connection")
    open(args.started, "w").close()
    sock.settimeout(0.0005)
    sent = {}  # packet id -> n
    acked = set()
    times = {}
    start = time.monotonic()
    buffer = b""
    end = start + args.most
    n = 0
    while True:
        n += 1
        if time.monotonic() >= end:
            break
        if os.path.exists(args.until):
            end = min(end, time.monotonic() + args.after)
        due = start + (n - 1) / args.rate
        while True:
            # Takes the PUBACKs that arrived while waiting for the next event's time.
            try:
                data = sock.recv(65536)
                if not data:
                    raise ConnectionError("broker closed the connection")
                buffer += data
            except (socket.timeout, BlockingIOError):
                pass
            buffer = take_pubacks(buffer, sent, acked)
            if time.monotonic() >= due:
                break
        pid = (n - 1) % 65535 + 1
        uid = "%s-%d" % (args.prefix, n)
        msg = json.dumps({"type": "evt.meter.report", "serv": "meter_elec", "val_t": "float", "val": n,
                          "props": {"unit": "W"}, "tags": None, "uid": uid}).encode()
        topic = utf8(TOPIC.format(prefix=args.prefix, n=n))
        packet = topic + struct.pack("!H", pid) + msg
        sock.settimeout(None)
        sock.sendall(bytes([0x32]) + encode_length(len(packet)) + packet)
        sock.settimeout(0.0005)
        sent[pid] = n
        times[n] = time.time()
    deadline = time.monotonic() + 10
    while sent and time.monotonic() < deadline:
        try:
            buffer += sock.recv(65536)
        except (socket.timeout, BlockingIOError):
            pass
        buffer = take_pubacks(buffer, sent, acked)
    sock.close()
    with open(args.ledger, "w") as f:
        for n in sorted(times):
            f.write("%d %.3f %d\n" % (n, times[n], n in acked))


def spans(numbers):
    """"3-7, 9" for {3, 4, 5, 6, 7, 9}."""
    out, run = [], []
    for n in sorted(numbers):
        if run and n == run[-1] + 1:
            run.append(n)
            continue
        if run:
            out.append("%d-%d" % (run[0], run[-1]) if len(run) > 1 else str(run[0]))
        run = [n]
    if run:
        out.append("%d-%d" % (run[0], run[-1]) if len(run) > 1 else str(run[0]))
    return ", ".join(out) or "none"


def report(args):
    offered = {}
    with open(args.ledger) as f:
        for line in f:
            n, t, acked = line.split()
            if acked == "1":
                offered[int(n)] = float(t)
    # What the broker passed to the service, and what the service acknowledged, by topic:
    # "Sending PUBLISH to <id> (d0, q1, r0, m<mid>, '<topic>', ...)" and
    # "Received PUBACK from <id> (Mid: <mid>, RC:0)".
    sending = re.compile(r"Sending PUBLISH to %s \(d\d, q1, r\d, m(\d+), '([^']*)'" % re.escape(args.client_id))
    puback = re.compile(r"Received PUBACK from %s \(Mid: (\d+)" % re.escape(args.client_id))
    publisher = "stop-loss-" + args.prefix
    received = re.compile(r"Received PUBLISH from %s \(d\d, q1, r\d, m\d+, '([^']*)'" % re.escape(publisher))
    TOPIC_RE = topic_re(args.prefix)
    in_flight = {}
    passed, acknowledged, at_broker = set(), set(), set()
    with open(args.broker_log, errors="replace") as f:
        for line in f:
            m = received.search(line)
            if m:
                t = TOPIC_RE.search(m.group(1))
                if t:
                    at_broker.add(int(t.group(1)))
                continue
            m = sending.search(line)
            if m:
                t = TOPIC_RE.search(m.group(2))
                if t:
                    n = int(t.group(1))
                    passed.add(n)
                    in_flight[m.group(1)] = n
                continue
            m = puback.search(line)
            if m and m.group(1) in in_flight:
                acknowledged.add(in_flight.pop(m.group(1)))
    delivered = {}
    uid_re = re.compile(r"^%s-(\d+)$" % re.escape(args.prefix))
    for path in glob.glob(args.dump_dir + "/*-events.json"):
        with open(path) as f:
            try:
                batch = json.load(f)
            except ValueError:
                continue
        for env in batch or []:
            m = uid_re.match(str(env.get("uid", "")))
            if m:
                n = int(m.group(1))
                delivered[n] = delivered.get(n, 0) + 1
    offered_set = set(offered)
    no_subscriber = offered_set & at_broker - passed
    acked_set = offered_set & acknowledged
    lost = sorted(acked_set - set(delivered))
    lo, hi = args.window
    lost_in_window = [n for n in lost if lo <= offered[n] <= hi]
    duplicated = sum(c - 1 for n, c in delivered.items() if c > 1)
    unacked_passed = offered_set & passed - acknowledged
    print("%-8s offered %d, acknowledged by the service %d, delivered %d, duplicated %d, "
          "published while no subscriber %d, passed but not acknowledged %d, lost %d (in the stop window %d)"
          % (args.label, len(offered), len(acked_set), len(offered_set & set(delivered)), duplicated,
             len(no_subscriber), len(unacked_passed), len(lost), len(lost_in_window)))
    in_window = [n for n, t in offered.items() if lo <= t <= hi]
    if in_window:
        print("         stop window: events %d to %d; no subscriber: %s" % (min(in_window), max(in_window), spans(no_subscriber)))
    if lost:
        print("         lost: %s" % spans(lost))
    return 0 if not lost else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("publish")
    p.add_argument("--broker", required=True)
    p.add_argument("--prefix", required=True)
    p.add_argument("--rate", type=float, default=200)
    p.add_argument("--ledger", required=True)
    p.add_argument("--started", required=True)
    p.add_argument("--until", required=True)
    p.add_argument("--after", type=float, default=4)
    p.add_argument("--most", type=float, default=300)
    r = sub.add_parser("report")
    r.add_argument("--ledger", required=True)
    r.add_argument("--broker-log", required=True)
    r.add_argument("--client-id", required=True)
    r.add_argument("--dump-dir", required=True)
    r.add_argument("--prefix", required=True)
    r.add_argument("--window", type=float, nargs=2, required=True)
    r.add_argument("--label", required=True)
    args = parser.parse_args()
    if args.cmd == "publish":
        publish(args)
        return 0
    return report(args)


if __name__ == "__main__":
    sys.exit(main())
