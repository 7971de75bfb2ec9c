#!/usr/bin/env python3
"""A stand-in for the hub's device API over HTTPS, with a test authority made for this run.

Starts three servers on 127.0.0.1: `hub` and `other` (HTTPS, two origins) and `plain` (HTTP),
prints one JSON line {"ca": ..., "hub": port, "other": port, "plain": port}, then takes one
JSON command per line on standard input and answers each with one JSON line:

  {"op": "script", "server": "hub", "replies": [{"status": 200, "body": "...",
       "headers": {"Location": "https://127.0.0.1:{other}/x"}, "delay": 0}]}   -> {"ok": true}
  {"op": "records"}   -> {"records": [{"server", "method", "path", "headers": [[k, v]...], "body"}]}

"body_b64" in place of "body" gives bytes that need not be UTF-8. Replies are taken in order
per server; an unscripted request gets 404 "unscripted". Every request is recorded with its
headers in arrival order and its body. "{hub}", "{other}" and "{plain}" in a header value become
that server's port. Ends at the end of standard input.

    hub.py FOLDER

The test authority's files go into FOLDER, which the caller makes and removes: the stand-in is
often killed, and a folder of its own would then stay behind."""
import base64
import http.server
import json
import os
import ssl
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from testpki import TestPki  # noqa: E402

lock = threading.Lock()
scripts = {"hub": [], "other": [], "plain": []}
records = []
ports = {}


def handler_for(name):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with lock:
                records.append({"server": name, "method": self.command, "path": self.path,
                                "headers": [[k, v] for k, v in self.headers.items()],
                                "body": body.decode("utf-8", "replace")})
                reply = scripts[name].pop(0) if scripts[name] else {"status": 404, "body": "unscripted"}
            if reply.get("delay"):
                time.sleep(reply["delay"])
            data = base64.b64decode(reply["body_b64"]) if "body_b64" in reply else reply.get("body", "").encode()
            self.send_response(reply.get("status", 200))
            for k, v in reply.get("headers", {}).items():
                for server, port in ports.items():
                    v = v.replace("{%s}" % server, str(port))
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = handle_any

        def log_message(self, *args):
            pass

    return Handler


def main():
    pki = TestPki(sys.argv[1])
    cert, key = pki.leaf("hub")
    servers = {}
    for name in ("hub", "other", "plain"):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(name))
        server.daemon_threads = True
        if name != "plain":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            server.socket = context.wrap_socket(server.socket, server_side=True)
        servers[name] = server
        ports[name] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    serve(pki)


def serve(pki):
    print(json.dumps({"ca": pki.ca, **ports}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        with lock:
            if command["op"] == "script":
                scripts[command["server"]].extend(command["replies"])
                answer = {"ok": True}
            elif command["op"] == "records":
                answer = {"records": list(records)}
                records.clear()
            else:
                answer = {"error": "unknown op"}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
