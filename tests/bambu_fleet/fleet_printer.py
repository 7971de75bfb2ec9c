"""A printer's side of the MQTT conversation for the fleet scenario, over the broker's plain
loopback listener: answers the full-report request with a full report, confirms stop and
resume, leaves pause unanswered, and reports a changing nozzle temperature every 100 ms so the
hub always has something new. Prints READY once subscribed and REQUEST <payload> per request."""

import argparse
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bambu_session"))
import mqtt_wire as mqtt  # noqa: E402

FULL = {"print": {"command": "push_status", "gcode_state": "RUNNING", "mc_percent": 42, "subtask_name": "benchy",
                  "mc_remaining_time": 90, "layer_num": 12, "total_layer_num": 250, "nozzle_temper": 220.5,
                  "nozzle_target_temper": 220, "bed_temper": 60, "bed_target_temper": 60, "chamber_temper": 35}}


def serve(args):
    request_topic = f"device/{args.serial}/request"
    report_topic = f"device/{args.serial}/report"
    sock = socket.create_connection(("127.0.0.1", args.port))
    lock = threading.Lock()

    def send(packet):
        with lock:
            sock.sendall(packet)

    send(mqtt.connect("fleet-printer", args.user, args.password))
    first, body = mqtt.read_packet(sock)
    if first >> 4 != 2 or body[1] != 0:
        raise EOFError("refused")
    send(mqtt.subscribe(1, request_topic))
    mqtt.read_packet(sock)  # SUBACK
    print("READY", flush=True)
    stop = threading.Event()

    def ticker():
        n = 0
        while not stop.wait(0.1):
            n += 1
            report = {"print": {"command": "push_status", "nozzle_temper": 220 + (n % 50) / 10}}
            try:
                send(mqtt.publish(report_topic, json.dumps(report)))
            except OSError:
                return

    threading.Thread(target=ticker, daemon=True).start()
    try:
        while True:
            first, body = mqtt.read_packet(sock)
            if first >> 4 != 3:
                continue
            _, payload = mqtt.parse_publish(first, body)
            print("REQUEST", payload.decode(), flush=True)
            request = json.loads(payload)
            if "pushing" in request:
                send(mqtt.publish(report_topic, json.dumps(FULL)))
                continue
            command = request.get("print", {}).get("command")
            if command in ("stop", "resume"):
                answer = {"print": {"command": command, "result": "success",
                                    "sequence_id": request["print"]["sequence_id"]}}
                send(mqtt.publish(report_topic, json.dumps(answer)))
    finally:
        stop.set()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--serial", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    args = parser.parse_args()
    while True:
        try:
            serve(args)
        except (OSError, EOFError):
            time.sleep(0.05)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
