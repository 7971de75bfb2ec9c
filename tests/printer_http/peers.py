#!/usr/bin/env python3
"""Printer-host stand-ins for the printer HTTP tests: one process, one HTTP/1.1 server per
--listen address, shared state. Prints one JSON line with the bound ports, then serves until
killed. Control requests (/control/...) are for the test itself, never through the hub."""
import argparse
import gzip
import hashlib
import json
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MiB = 1024 * 1024


_PATTERN = bytes(i % 251 for i in range(251)) * (MiB // 251 + 2)
_BLOB = bytes(range(256)) * (MiB // 256)


def pattern(n):
    """n bytes of a fixed pattern (byte i is i % 251)."""
    block = _PATTERN
    out = bytearray()
    offset = 0
    while len(out) < n:
        take = min(n - len(out), MiB)
        start = offset % 251
        out += block[start:start + take]
        offset += take
    return bytes(out)


def blob_block(index):
    """Block `index` of a /blob reply: 1 MiB, each block different."""
    base = bytearray(_BLOB)
    base[0:8] = index.to_bytes(8, "big")
    return bytes(base)


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.arrivals = []
        self.gates = {}
        self.uploads = {}

    def gate(self, key):
        with self.lock:
            return self.gates.setdefault(key, threading.Event())


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # ---- helpers ----
    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, code, body=b"", headers=(), length=True):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def chunked(self, pieces, headers=()):
        self.send_response(200)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for p in pieces:
            if p:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(p), p))
                self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    # ---- dispatch ----
    def route(self):
        url = urllib.parse.urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        query = dict(urllib.parse.parse_qsl(url.query))
        name = parts[0] if parts else ""
        arg = parts[1] if len(parts) > 1 else ""
        handler = getattr(self, "h_" + name.replace("-", "_"), None)
        if handler is None:
            self.reply(404, b"no such path")
            return
        handler(arg, query, parts)

    def do_GET(self):
        self.route()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_GET

    def __getattr__(self, name):
        # Any other method token ("head", "REPORT") is routed the same way.
        if name.startswith("do_"):
            return self.route
        raise AttributeError(name)

    # ---- paths ----
    def h_echo(self, arg, query, parts):
        body = self.read_body()
        info = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }
        self.reply(200, json.dumps(info).encode(), [("Content-Type", "application/json")])

    def h_len(self, arg, query, parts):
        self.read_body()
        self.reply(200, pattern(int(arg)), [("Content-Type", "application/octet-stream")])

    def h_head_len(self, arg, query, parts):
        if self.command == "head":
            self.reply(200, b"lower head")
        else:
            self.reply(200, pattern(1000))

    def h_chunked(self, arg, query, parts):
        data = pattern(int(arg))
        step = int(query.get("step", "65536"))
        # length=N adds a Content-Length that the transfer coding overrides
        extra = [("Content-Length", query["length"])] if "length" in query else []
        self.chunked([data[i:i + step] for i in range(0, len(data), step)], extra)

    def h_gzip(self, arg, query, parts):
        packed = gzip.compress(pattern(int(arg)))
        if query.get("chunked"):
            self.chunked([packed[i:i + 1000] for i in range(0, len(packed), 1000)], [("Content-Encoding", "gzip")])
        else:
            self.reply(200, packed, [("Content-Encoding", "gzip")])

    def h_lengths(self, arg, query, parts):
        """/lengths?cl=A;B: "hello world" with a Content-Length header A and one B; the port of
        the connection it came on is kept in the arrivals."""
        with STATE.lock:
            STATE.arrivals.append("lengths:%d" % self.client_address[1])
        self.send_response(200)
        for value in query["cl"].split(";"):
            self.send_header("Content-Length", value)
        self.end_headers()
        self.wfile.write(b"hello world")

    def h_port(self, arg, query, parts):
        """The port of the connection the request came on."""
        self.reply(200, str(self.client_address[1]).encode())

    def h_status(self, arg, query, parts):
        code = int(arg)
        if code in (204, 304):
            self.send_response(code)
            self.end_headers()
        else:
            self.reply(code, b"x")

    def h_cookies(self, arg, query, parts):
        self.reply(200, b"", [("Set-Cookie", "a=1"), ("X-Mid", "m"), ("Set-Cookie", "b=2")])

    def h_hop(self, arg, query, parts):
        """/hop/N?via=origin1,origin2: N more redirects, alternating between the origins."""
        n = int(arg)
        if n == 0:
            self.reply(200, b"arrived")
            return
        origins = query["via"].split(",")
        target = "%s/hop/%d?via=%s" % (origins[n % len(origins)], n - 1, query["via"])
        self.reply(302, b"", [("Location", target)])

    def h_to(self, arg, query, parts):
        self.read_body()
        self.reply(int(query.get("code", "302")), b"moved", [("Location", query["url"])])

    def h_gate(self, arg, query, parts):
        with STATE.lock:
            STATE.arrivals.append(arg)
            STATE.lock.notify_all()
        STATE.gate(arg).wait(60)
        self.reply(200, arg.encode())

    def h_blob(self, arg, query, parts):
        blocks = int(arg)
        self.send_response(200)
        self.send_header("Content-Length", str(blocks * MiB))
        self.end_headers()
        for i in range(blocks):
            self.wfile.write(blob_block(i))

    # ---- upload receivers ----
    def h_upload(self, arg, query, parts):
        ctype = self.headers.get("Content-Type", "")
        boundary = ctype.split("boundary=", 1)[1].encode() if "boundary=" in ctype else b""
        left = int(self.headers.get("Content-Length", "0"))
        record = {"fields": [], "file_name": None, "sha256": None, "size": 0,
                  "authorization": self.headers.get("Authorization"), "x_api_key": self.headers.get("X-Api-Key"),
                  "content_type": ctype, "content_length": left, "expect": self.headers.get("Expect")}
        delimiter = b"\r\n--" + boundary
        buf = b"\r\n"  # the first boundary has no CR LF before it
        state = "boundary"
        part = None
        digest = None

        def more():
            nonlocal left, buf
            if left == 0:
                return False
            chunk = self.rfile.read(min(left, MiB))
            if not chunk:
                return False
            left -= len(chunk)
            buf += chunk
            return True

        while True:
            if state == "boundary":
                while len(buf) < len(delimiter) + 2 and more():
                    pass
                if not buf.startswith(delimiter):
                    break
                buf = buf[len(delimiter):]
                if buf.startswith(b"--"):
                    break
                buf = buf[2:]  # CR LF
                state = "headers"
            elif state == "headers":
                while b"\r\n\r\n" not in buf and more():
                    pass
                head, _, buf = buf.partition(b"\r\n\r\n")
                disposition = {}
                for line in head.decode("utf-8", "replace").split("\r\n"):
                    if line.lower().startswith("content-disposition:"):
                        for item in line.split(";")[1:]:
                            k, _, v = item.strip().partition("=")
                            disposition[k] = v.strip('"')
                part = disposition
                digest = hashlib.sha256() if "filename" in part else None
                value = b""
                state = "content"
            elif state == "content":
                while True:
                    i = buf.find(delimiter)
                    if i >= 0:
                        data, buf = buf[:i], buf[i:]
                    else:
                        keep = len(delimiter)
                        data, buf = buf[:-keep] if len(buf) > keep else b"", buf[-keep:] if len(buf) > keep else buf
                    if digest:
                        digest.update(data)
                        record["size"] += len(data)
                    else:
                        value += data
                    if i >= 0:
                        break
                    if not more():
                        break
                if digest:
                    record["file_name"] = part.get("filename")
                    record["sha256"] = digest.hexdigest()
                else:
                    record["fields"].append([part.get("name"), value.decode("utf-8", "replace")])
                if not buf.startswith(delimiter):
                    break
                state = "boundary"
        while left > 0 and more():
            buf = b""
        with STATE.lock:
            STATE.uploads[query.get("tag", "")] = record
            STATE.lock.notify_all()
        self.reply(200, b"stored")

    def h_upload_early(self, arg, query, parts):
        self.reply(200, b"")
        self.wfile.flush()
        time.sleep(float(query.get("hold", "10")))
        self.close_connection = True

    def h_upload_never_read(self, arg, query, parts):
        time.sleep(float(query.get("hold", "120")))
        self.close_connection = True

    def h_upload_no_answer(self, arg, query, parts):
        self.read_body()
        with STATE.lock:
            STATE.uploads[query.get("tag", "")] = {"read": True}
            STATE.lock.notify_all()
        time.sleep(float(query.get("hold", "400")))
        self.close_connection = True

    def h_upload_500(self, arg, query, parts):
        self.read_body()
        text = "Нет места: " + query.get("why", "disk full")
        self.reply(500, b"\xff\xfe" + text.encode("utf-16-le"), [("Content-Type", "text/plain; charset=utf-8")])

    # ---- control (the test's own requests) ----
    def h_control(self, arg, query, parts):
        with STATE.lock:
            if arg == "release":
                STATE.gate(parts[2]).set()
                out = {}
            elif arg == "arrivals":
                out = list(STATE.arrivals)
            elif arg == "uploads":
                out = dict(STATE.uploads)
            else:
                out = {"error": "unknown"}
        self.reply(200, json.dumps(out).encode(), [("Content-Type", "application/json")])


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # clients that cancel or drop connections are part of the tests


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", action="append", required=True, help="address to listen on (repeatable)")
    args = ap.parse_args()
    ports = []
    for address in args.listen:
        server = Server((address, 0), Handler)
        server.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        ports.append([address, server.server_address[1]])
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps(ports), flush=True)
    try:
        sys.stdin.read()  # ends when the test closes the pipe (or dies)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
