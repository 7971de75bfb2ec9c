#!/usr/bin/env python3
"""Stand-in printer host / hub / storage server for the transfer tests and the benchmark: one
HTTP/1.1 server (TLS with --cert/--key) on 127.0.0.1. Prints {"port": N} once listening, then
serves until killed.

  /file/N[?chunk=K&pause=MS&nolength=1]  N bytes of pattern(); K-byte writes, MS between them;
                                         nolength: chunked, no Content-Length
  /flip/N                                pattern(N) with byte N//2 flipped
  /digest/N                              the SHA-256 (hex) of /file/N, computed by this server
  /cut/N?after=M                         announces N bytes, sends M, closes the connection
  /stall/N                               announces N bytes, sends none for 30 s
  /redirect                              302 to /file/10
  /status/C                              status C with a short body
  /headers                               the request's headers as JSON pairs
  /static/NAME                           a file given with --serve NAME=PATH (sendfile)
  /control/requests                      paths asked so far (for the test, never through the hub)
"""
import argparse
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MiB = 1 << 20
# A block that does not repeat at power-of-two strides, so a shifted or flipped byte shows.
_BLOCK = bytes((i * 131 + (i >> 8) * 7 + 11) % 251 for i in range(MiB))


def pattern_pieces(n, chunk=MiB):
    """pattern(n) as pieces of at most `chunk` bytes; byte i is _BLOCK[i % MiB]."""
    sent = 0
    while sent < n:
        start = sent % MiB
        take = min(chunk, n - sent, MiB - start)
        yield _BLOCK[start:start + take]
        sent += take


def digest(n, flip=None):
    h = hashlib.sha256()
    offset = 0
    for p in pattern_pieces(n):
        if flip is not None and offset <= flip < offset + len(p):
            p = bytearray(p)
            p[flip - offset] ^= 0xFF
            p = bytes(p)
        h.update(p)
        offset += len(p)
    return h.hexdigest()


REQUESTS = []
LOCK = threading.Lock()
SERVED = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, code, length=None, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def small(self, code, body, headers=()):
        self.head(code, len(body), headers)
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        parts = [p for p in url.path.split("/") if p]
        if parts[:1] != ["control"]:
            with LOCK:
                REQUESTS.append(self.path)
        name = parts[0] if parts else ""
        arg = parts[1] if len(parts) > 1 else ""
        try:
            getattr(self, "h_" + name, self.h_missing)(arg, q)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def h_missing(self, arg, q):
        self.small(404, b"no such path")

    def send_pattern(self, n, q, flip=None):
        chunk = int(q.get("chunk", MiB))
        pause = float(q.get("pause", 0)) / 1000
        chunked = q.get("nolength") == "1"
        if chunked:
            self.head(200, None, [("Transfer-Encoding", "chunked")])
        else:
            self.head(200, n)
        offset = 0
        for p in pattern_pieces(n, chunk):
            if flip is not None and offset <= flip < offset + len(p):
                p = bytearray(p)
                p[flip - offset] ^= 0xFF
                p = bytes(p)
            offset += len(p)
            if chunked:
                self.wfile.write(b"%x\r\n" % len(p) + p + b"\r\n")
            else:
                self.wfile.write(p)
            if pause:
                self.wfile.flush()
                time.sleep(pause)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def h_file(self, arg, q):
        self.send_pattern(int(arg), q)

    def h_flip(self, arg, q):
        self.send_pattern(int(arg), q, flip=int(arg) // 2)

    def h_digest(self, arg, q):
        self.small(200, digest(int(arg)).encode())

    def h_cut(self, arg, q):
        n, after = int(arg), int(q.get("after", 0))
        self.head(200, n)
        for p in pattern_pieces(after):
            self.wfile.write(p)
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def h_stall(self, arg, q):
        self.head(200, int(arg))
        self.wfile.flush()
        time.sleep(30)

    def h_redirect(self, arg, q):
        self.small(302, b"moved", [("Location", "/file/10")])

    def h_status(self, arg, q):
        self.small(int(arg), b"status body")

    def h_headers(self, arg, q):
        self.small(200, json.dumps([[k, v] for k, v in self.headers.items()]).encode())

    def h_static(self, arg, q):
        path = SERVED[arg]
        size = os.path.getsize(path)
        self.head(200, size)
        self.wfile.flush()
        with open(path, "rb") as f:
            offset = 0
            while offset < size:
                offset += os.sendfile(self.connection.fileno(), f.fileno(), offset, size - offset)

    def h_control(self, arg, q):
        with LOCK:
            body = json.dumps(REQUESTS).encode()
        self.small(200, body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--serve", action="append", default=[])
    args = ap.parse_args()
    for item in args.serve:
        name, path = item.split("=", 1)
        SERVED[name] = path
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
