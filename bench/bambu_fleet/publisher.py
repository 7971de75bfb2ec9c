"""Stands in for a fleet of printers: one plain MQTT connection that publishes a short partial
report for every serial at a fixed rate, spread evenly over each period.

Every report of a printer carries its running count in `layer_num`, so the reader can tell from
the merged state how many reports arrived. Stops by itself after --seconds, or on SIGTERM.
"""

import argparse
import json
import signal
import socket
import struct
import sys
import time


def _length(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        if n:
            byte |= 0x80
        out.append(byte)
        if not n:
            return bytes(out)


def _text(s):
    data = s.encode()
    return struct.pack(">H", len(data)) + data


def _packet(first, body):
    return bytes([first]) + _length(len(body)) + body


def _read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("broker closed the connection")
        data += chunk
    return bytes(data)


def connect(host, port, user, password):
    sock = socket.create_connection((host, port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Keep-alive 0: the broker expects no pings from us.
    body = _text("MQTT") + bytes([4, 0xC2]) + struct.pack(">H", 0)
    body += _text("fleet-publisher") + _text(user) + _text(password)
    sock.sendall(_packet(0x10, body))
    connack = _read_exact(sock, 4)
    sock.settimeout(None)
    if connack[0] != 0x20 or connack[3] != 0:
        raise RuntimeError(f"the broker refused the publisher: {connack.hex()}")
    return sock


def report(count, serial_index):
    # A push_status as printers send it between full reports; the temperatures wander a little.
    wobble = (count + serial_index) % 10 / 10
    return json.dumps(
        {
            "print": {
                "bed_temper": 55.0 + wobble,
                "chamber_temper": 31.0,
                "command": "push_status",
                "layer_num": count,
                "mc_percent": count % 101,
                "mc_remaining_time": 42,
                "msg": 1,
                "nozzle_temper": 219.5 + wobble,
                "sequence_id": str(count),
            }
        },
        separators=(",", ":"),
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--serials", required=True, help="file with one serial per line")
    parser.add_argument("--rate", type=float, default=2.0, help="reports per printer per second")
    parser.add_argument("--seconds", type=float, required=True, help="the longest this runs")
    args = parser.parse_args()

    with open(args.serials, encoding="ascii") as f:
        serials = [line.strip() for line in f if line.strip()]
    topics = [f"device/{serial}/report".encode() for serial in serials]

    stopping = False

    def stop(_signum, _frame):
        nonlocal stopping
        stopping = True

    signal.signal(signal.SIGTERM, stop)

    sock = connect(args.host, args.port, args.user, args.password)
    print("publisher connected", flush=True)

    period = 1.0 / args.rate
    step = period / len(serials)
    start = time.monotonic()
    deadline = start + args.seconds
    sent = 0
    round_no = 0
    while not stopping:
        round_no += 1
        round_start = start + (round_no - 1) * period
        for i, topic in enumerate(topics):
            at = round_start + i * step
            now = time.monotonic()
            if at > now:
                time.sleep(at - now)
            if stopping or time.monotonic() >= deadline:
                stopping = True
                break
            payload = report(round_no, i).encode()
            body = struct.pack(">H", len(topic)) + topic + payload
            sock.sendall(_packet(0x30, body))
            sent += 1
    sock.sendall(bytes([0xE0, 0]))
    sock.close()
    print(f"publisher sent {sent}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
