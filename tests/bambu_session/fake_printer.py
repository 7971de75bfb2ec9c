"""A printer's side of the MQTT conversation, over the broker's plain loopback listener.

Answers the full-report request with a full report and each command with the answer given for
it on the command line; a command without an answer stays unanswered. Reconnects when the broker
goes away. Prints READY once subscribed and REQUEST <payload> for every request it reads.
"""

import argparse
import json
import socket
import sys
import time

import mqtt_wire as mqtt


def serve(args, answers, full_report):
    request_topic = f"device/{args.serial}/request"
    report_topic = f"device/{args.serial}/report"
    sock = socket.create_connection((args.host, args.port))
    sock.sendall(mqtt.connect("fake-printer", args.user, args.password))
    first, body = mqtt.read_packet(sock)
    if first >> 4 != 2 or body[1] != 0:
        raise EOFError("refused")
    sock.sendall(mqtt.subscribe(1, request_topic))
    mqtt.read_packet(sock)  # SUBACK
    print("READY", flush=True)
    while True:
        first, body = mqtt.read_packet(sock)
        if first >> 4 != 3:
            continue
        _, payload = mqtt.parse_publish(first, body)
        print("REQUEST", payload.decode(), flush=True)
        request = json.loads(payload)
        if "pushing" in request:
            sock.sendall(mqtt.publish(report_topic, json.dumps(full_report)))
            continue
        command = request.get("print", {}).get("command")
        if command not in answers:
            continue
        result, reason = answers[command]
        answer = {"print": {"command": command, "result": result, "sequence_id": request["print"]["sequence_id"]}}
        if reason:
            answer["print"]["reason"] = reason
        sock.sendall(mqtt.publish(report_topic, json.dumps(answer)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--serial", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--answers", default="{}", help='{"pause": ["success", ""], ...}')
    parser.add_argument("--report", required=True, help="the full report, as JSON")
    args = parser.parse_args()
    answers = json.loads(args.answers)
    full_report = json.loads(args.report)
    while True:
        try:
            serve(args, answers, full_report)
        except (OSError, EOFError):
            time.sleep(0.05)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
