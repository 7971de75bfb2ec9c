"""A TLS broker stand-in for the cases a real broker cannot be made to produce.

Each connection follows the next step of --script (the last step repeats):
  close       CONNACK accepted, then close at once
  report      CONNACK accepted, one report, then close
  garbage     CONNACK accepted, one message that is not JSON, then close
  refuse:N    CONNACK with return code N
  suback-fail CONNACK accepted, every subscription refused (0x80), pings answered
  silent      TCP accepted, TLS never answered
With --require-client-cert the handshake itself turns the client away. Prints PORT <n> when
listening and CONNECTION <i> for every connection.
"""

import argparse
import socket
import ssl
import sys
import threading

import mqtt_wire as mqtt


def handle(raw, step, context, serial):
    try:
        if step == "silent":
            while raw.recv(1024):
                pass
            return
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            return
        first, _ = mqtt.read_packet(conn)
        if first >> 4 != 1:
            return
        if step.startswith("refuse:"):
            conn.sendall(mqtt.connack(int(step.split(":")[1])))
            return
        conn.sendall(mqtt.connack(0))
        if step == "close":
            return
        if step == "report":
            conn.sendall(mqtt.publish(f"device/{serial}/report", '{"print":{"nozzle_temper":200}}'))
            return
        if step == "garbage":
            conn.sendall(mqtt.publish(f"device/{serial}/report", "not json"))
            return
        while True:  # suback-fail
            first, body = mqtt.read_packet(conn)
            kind = first >> 4
            if kind == 8:
                conn.sendall(mqtt.suback(int.from_bytes(body[:2], "big"), 0x80))
            elif first == mqtt.PINGREQ:
                conn.sendall(mqtt.PINGRESP)
    except (OSError, EOFError):
        pass
    finally:
        raw.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--serial", required=True)
    parser.add_argument("--script", default="close")
    parser.add_argument("--require-client-cert", metavar="CA")
    parser.add_argument("--tls", choices=["1.2", "1.3"])
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.tls:
        version = ssl.TLSVersion.TLSv1_2 if args.tls == "1.2" else ssl.TLSVersion.TLSv1_3
        context.minimum_version = context.maximum_version = version
    if args.require_client_cert:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(args.require_client_cert)

    steps = args.script.split(",")
    listener = socket.create_server(("127.0.0.1", 0))
    print("PORT", listener.getsockname()[1], flush=True)
    index = 0
    while True:
        raw, _ = listener.accept()
        step = steps[min(index, len(steps) - 1)]
        index += 1
        print("CONNECTION", index, flush=True)
        threading.Thread(target=handle, args=(raw, step, context, args.serial), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
