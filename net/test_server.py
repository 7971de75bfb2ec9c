"""A loopback HTTP(S) server for the engine's tests. Prints its port, then serves until killed.

  /echo               the request as JSON (method, path, headers, body as latin-1, chunked, server)
  /redirect?to=U      302 (or ?code=N) to U; ?cookie=C adds a Set-Cookie
  /big?n=N            N bytes of the pattern i % 256 (?chunked=1: without a length)
  /gzip?n=N           N bytes of text, gzip-encoded (?bad=1: broken after the first half)
  /stall?phase=P      P=head: nothing at all; P=body: the head and 10 of 100 bytes; then silence
  /drip?n=N&every=MS  N bytes, one every MS milliseconds
  /cookies            two Set-Cookie headers
  /status?code=N      an empty reply with that status
  /lengths?cl=A;B     "hello world" with a Content-Length header A and one B (each as given, so
                      a list such as "11, 11" is one header)
Every /echo answers "client_port" too, the port of the connection it came on.
"""
import gzip, http.server, json, socket, ssl, sys, time, urllib.parse

name = sys.argv[1]
cert = sys.argv[2] if len(sys.argv) > 3 else ""
key = sys.argv[3] if len(sys.argv) > 3 else ""


def pattern(n):
    piece = bytes(range(256)) * 256
    out = bytearray()
    while len(out) < n:
        out += piece[: n - len(out)]
    return bytes(out)


class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out, True
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return (self.rfile.read(n) if n else b""), False

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def silence(self):
        self.wfile.flush()
        time.sleep(60)
        self.close_connection = True

    def any(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        body, chunked = self.read_body()
        if u.path == "/echo":
            self.reply(200, json.dumps({"method": self.command, "path": self.path,
                                        "headers": [[k, v] for k, v in self.headers.items()],
                                        "body": body.decode("latin-1"), "chunked": chunked,
                                        "server": name, "client_port": self.client_address[1]}).encode(),
                       [("Content-Type", "application/json"), ("X-Multi", "a"), ("X-Multi", "b")])
        elif u.path == "/redirect":
            headers = [("Location", q["to"])]
            if "cookie" in q:
                headers.append(("Set-Cookie", q["cookie"]))
            self.reply(int(q.get("code", "302")), b"moved", headers)
        elif u.path == "/big":
            data = pattern(int(q["n"]))
            self.send_response(200)
            if q.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for at in range(0, len(data), 65536):
                    piece = data[at:at + 65536]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                for at in range(0, len(data), 1 << 20):
                    self.wfile.write(data[at:at + (1 << 20)])
        elif u.path == "/gzip":
            text = (b"korvane " * (int(q["n"]) // 8 + 1))[: int(q["n"])]
            packed = gzip.compress(text)
            if q.get("bad"):
                packed = packed[: len(packed) // 2] + b"\xff" * 16 + packed[len(packed) // 2:]
            self.reply(200, packed, [("Content-Encoding", "gzip")])
        elif u.path == "/stall":
            if q.get("phase") == "body":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"x" * 10)
            self.silence()
        elif u.path == "/drip":
            n, every = int(q["n"]), int(q["every"]) / 1000.0
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for _ in range(n):
                self.wfile.write(b"d")
                self.wfile.flush()
                time.sleep(every)
        elif u.path == "/cookies":
            self.reply(200, b"", [("Set-Cookie", "sid=1; Path=/"), ("Set-Cookie", "theme=dark")])
        elif u.path == "/lengths":
            self.send_response(200)
            for value in q["cl"].split(";"):
                self.send_header("Content-Length", value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(b"hello world")
        elif u.path == "/status":
            self.reply(int(q["code"]))
        else:
            self.reply(404, b"missing")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = any


class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, *a):
        pass  # a client that hangs up or refuses the certificate is no news


s = S(("127.0.0.1", 0), H)
if cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    # The handshake runs in the request's thread, so a silent client blocks nobody else.
    s.socket = ctx.wrap_socket(s.socket, server_side=True, do_handshake_on_connect=False)
print(s.server_address[1], flush=True)
s.serve_forever()
