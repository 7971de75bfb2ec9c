"""Stands in for a fleet of printers: one plain MQTT connection that publishes a short partial
report for every serial at a fixed rate, spread evenly over each period.

Every report of a printer carries its running count in `layer_num`, so the reader can tell from
the merged state how many reports arrived. Stops by itself after --seconds, or on SIGTERM.
"""

import argparse
import json
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "bambu_session"))
import mqtt_wire as mqtt  # noqa: E402


def connect(host, port, user, password):
    sock = socket.create_connection((host, port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Keep-alive 0: the broker expects no pings from us.
    sock.sendall(mqtt.connect("fleet-publisher", user, password, keep_alive=0))
    first, body = mqtt.read_packet(sock)
    sock.settimeout(None)
    if first != 0x20 or body[1] != 0:
        raise RuntimeError(f"the broker refused the publisher: {bytes([first]).hex()}{body.hex()}")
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
    topics = [f"device/{serial}/report" for serial in serials]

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
            sock.sendall(mqtt.publish(topic, report(round_no, i)))
            sent += 1
    sock.sendall(bytes([0xE0, 0]))
    sock.close()
    print(f"publisher sent {sent}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
