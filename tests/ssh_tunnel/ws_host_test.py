"""The tunnel's WebSocket as a printer host sees it, through the headless hub: a small host
written here records the opening request and every frame, and plays the host's side (text and
ping frames, its own close, a refused upgrade).

    ws_host_test.py HARNESS
"""
import base64
import hashlib
import os
import queue
import socket
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

from checks import Checks, eventually  # noqa: E402
from harness import Harness  # noqa: E402

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TOKEN = "ws-host-token-93c4ad"
checks = Checks()


def check(name, ok, detail=""):
    checks.true(name, ok, detail)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


class Conn:
    """One accepted WebSocket: the raw request head and the frames that came."""

    def __init__(self, sock, head):
        self.sock = sock
        self.head = head
        self.frames = queue.Queue()  # (opcode, fin, masked, payload), then None at the end
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                b0, b1 = recv_exact(self.sock, 2)
                length = b1 & 0x7F
                if length == 126:
                    length = struct.unpack(">H", recv_exact(self.sock, 2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", recv_exact(self.sock, 8))[0]
                mask = recv_exact(self.sock, 4) if b1 & 0x80 else None
                payload = recv_exact(self.sock, length)
                if mask:
                    payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
                self.frames.put((b0 & 0x0F, bool(b0 & 0x80), mask is not None, payload))
        except (EOFError, OSError):
            self.frames.put(None)

    def send(self, opcode, payload=b""):
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        self.sock.sendall(head + payload)

    def next(self, timeout=10):
        try:
            return self.frames.get(timeout=timeout)
        except queue.Empty:
            return "timeout"

    def end(self):
        """Closes the TCP connection (shutdown first: the reader thread holds the socket)."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def header_lines(self):
        return self.head.split(b"\r\n")[1:]


class Host:
    """Accepts WebSockets on 127.0.0.1; `status` other than 101 refuses the upgrade."""

    def __init__(self, status=101):
        self.status = status
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.conns = queue.Queue()
        self.tcp_count = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.server.accept()
            except OSError:
                return
            self.tcp_count += 1
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    piece = sock.recv(4096)
                    if not piece:
                        break
                    head += piece
            except OSError:
                continue
            head = head.split(b"\r\n\r\n")[0]
            if self.status != 101:
                sock.sendall(b"HTTP/1.1 %d Unauthorized\r\nContent-Length: 0\r\n\r\n" % self.status)
                sock.close()
                self.conns.put(("refused", head))
                continue
            key = b""
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"sec-websocket-key":
                    key = value.strip()
            accept = base64.b64encode(hashlib.sha1(key + GUID.encode()).digest())
            sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            self.conns.put(Conn(sock, head))

    def next_conn(self, timeout=10):
        try:
            return self.conns.get(timeout=timeout)
        except queue.Empty:
            return None

    def close(self):
        self.server.close()


def local(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def read_until_closed(sock, timeout=5):
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                return data, True
            data += piece
    except socket.timeout:
        return data, False


def main():
    harness_path = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="korvane-ws-host-") as folder:
        stderr_path = os.path.join(folder, "harness.stderr")
        hub = Harness([harness_path], dict(os.environ), stderr_path)
        try:
            scenario(hub, stderr_path)
        finally:
            hub.close()
        with open(stderr_path, encoding="utf-8", errors="replace") as f:
            err = f.read()
        check("the token never reaches a log line or an error text", TOKEN not in err, err[-2000:])
    checks.finish()


def scenario(hub, stderr_path):
    def call(cmd, args=None):
        return Harness.outcome(hub.call(cmd, args or {}))

    def stderr_text():
        with open(stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    host = Host()
    kind, value = call("open_ssh_tunnel", {"baseUrl": "http://127.0.0.1:%d/base//" % host.port, "token": TOKEN})
    check("open answers {port}", kind == "ok" and list(value) == ["port"] and 0 < value["port"] < 65536, value)
    port = value["port"]

    # The opening request: the handshake's headers and Authorization, nothing else.
    client = local(port)
    conn = host.next_conn()
    check("each local connection opens a WebSocket", isinstance(conn, Conn), conn)
    lines = conn.head.split(b"\r\n")
    check("request line", lines[0] == b"GET /base/orbelund/ssh HTTP/1.1", lines[0])
    headers = {}
    for line in lines[1:]:
        name, _, v = line.partition(b":")
        headers[name.strip().lower().decode()] = v.strip().decode()
    check("Host names the address and its port", headers.get("host") == "127.0.0.1:%d" % host.port, headers)
    check("Authorization carries the bearer token", headers.get("authorization") == "Bearer " + TOKEN, headers)
    check("upgrade headers", headers.get("upgrade", "").lower() == "websocket" and
          "upgrade" in headers.get("connection", "").lower() and headers.get("sec-websocket-version") == "13" and
          len(base64.b64decode(headers.get("sec-websocket-key", ""))) == 16, headers)
    check("no Origin, User-Agent, subprotocol or extension",
          sorted(headers) == ["authorization", "connection", "host", "sec-websocket-key", "sec-websocket-version",
                              "upgrade"], sorted(headers))

    # 40,000 bytes at once reach the host as binary messages of at most 16384 bytes, in order.
    payload = os.urandom(40000)
    client.sendall(payload)
    got, sizes = b"", []
    while len(got) < len(payload):
        frame = conn.next()
        if not isinstance(frame, tuple):
            break
        opcode, fin, masked, data = frame
        check("client frames are masked binary whole messages", (opcode, fin, masked) == (2, True, True), frame[:3])
        sizes.append(len(data))
        got += data
    check("the bytes arrive in order", got == payload, (len(got), sizes))
    check("messages of at most 16384 bytes, at least three", max(sizes) <= 16384 and len(sizes) >= 3, sizes)

    # Host to client: text and pings carry nothing; binary payloads of any size are written out.
    conn.send(0x1, b"not for the client")
    conn.send(0x9, b"ping-data")
    big = os.urandom(1 << 20)
    conn.send(0x2, b"after")
    conn.send(0x2, big)
    frame = conn.next()
    check("a ping is answered with its pong", frame == (0xA, True, True, b"ping-data"), frame)
    client.settimeout(10)
    want = b"after" + big
    heard = b""
    while len(heard) < len(want):
        piece = client.recv(65536)
        if not piece:
            break
        heard += piece
    check("the text message is dropped and binary ones reach the client whole", heard == want, len(heard))

    # The local client ends: the host gets a close frame without status code; the hub lets go once
    # the host has answered.
    client.shutdown(socket.SHUT_WR)
    frame = conn.next()
    check("a close frame without status code", frame == (0x8, True, True, b""), frame)
    conn.send(0x8, b"")
    conn.end()  # a host closes the TCP connection first after the close handshake
    rest, closed = read_until_closed(client)
    check("the connection is released once the host's side has ended", closed and rest == b"", (rest, closed))
    client.close()

    # The host ends first while the local client is idle: the client sees the end at once.
    client = local(port)
    conn = host.next_conn()
    conn.send(0x2, b"last words")
    conn.send(0x8, struct.pack(">H", 1000))
    answer = conn.next()
    check("the host's close is answered", isinstance(answer, tuple) and answer[0] == 0x8, answer)
    conn.end()
    rest, closed = read_until_closed(client, timeout=3)
    check("the idle client sees the end of the host's stream", closed and rest == b"last words", (rest, closed))
    client.close()

    # An empty token is sent as "Bearer " and nothing after it.
    kind, value = call("open_ssh_tunnel", {"baseUrl": "http://127.0.0.1:%d" % host.port, "token": ""})
    check("an empty token is accepted", kind == "ok", value)
    client = local(value["port"])
    conn = host.next_conn()
    # The space before the line end is optional white space on the wire: the value is "Bearer".
    check("Authorization is the word Bearer and nothing after it",
          isinstance(conn, Conn) and [line.rstrip() for line in conn.header_lines()
                                      if line.lower().startswith(b"authorization:")] == [b"Authorization: Bearer"],
          conn and conn.head)
    client.close()

    # A token with a line feed: a port, but every connection is closed at once, silently.
    count = host.tcp_count
    mark = len(stderr_text())
    kind, value = call("open_ssh_tunnel", {"baseUrl": "http://127.0.0.1:%d" % host.port, "token": "a\nb"})
    check("a token with a line feed still answers a port", kind == "ok", value)
    client = local(value["port"])
    rest, closed = read_until_closed(client, timeout=3)
    check("its connections are closed at once", closed and rest == b"", (rest, closed))
    client.close()
    time.sleep(0.2)
    check("nothing reached the host and nothing was printed",
          host.tcp_count == count and stderr_text()[mark:] == "", (host.tcp_count - count, stderr_text()[mark:]))

    # A host that refuses the upgrade: the line with its status, the connection closed, the
    # listener goes on.
    refusing = Host(status=401)
    kind, value = call("open_ssh_tunnel", {"baseUrl": "http://127.0.0.1:%d" % refusing.port, "token": TOKEN})
    refused_port = value["port"]
    want_line = "ssh: не удалось открыть туннель: 127.0.0.1:%d refused the upgrade with status 401\n" % refusing.port
    for attempt in (1, 2):
        mark = len(stderr_text())
        client = local(refused_port)
        rest, closed = read_until_closed(client)
        client.close()
        check("a refused upgrade closes connection %d" % attempt, closed and rest == b"", (rest, closed))
        check("and prints the status (%d)" % attempt, eventually(lambda: want_line in stderr_text()[mark:]),
              stderr_text()[mark:])

    # Arguments: missing or not strings; the running tunnel stays as it was.
    for args, key in (({"baseUrl": "http://127.0.0.1:1"}, "token"), ({"token": "t"}, "baseUrl")):
        kind, value = call("open_ssh_tunnel", args)
        check("missing %s" % key, (kind, value) == (
            "error", "invalid args `%s` for command `open_ssh_tunnel`: command open_ssh_tunnel missing required key %s"
            % (key, key)), value)
    kind, value = call("open_ssh_tunnel", {"baseUrl": 7, "token": "t"})
    check("a baseUrl that is no string", kind == "error" and value.startswith(
        "invalid args `baseUrl` for command `open_ssh_tunnel`: "), value)
    mark = len(stderr_text())
    client = local(refused_port)
    read_until_closed(client)
    client.close()
    check("the running tunnel is untouched by failed opens", eventually(lambda: want_line in stderr_text()[mark:]))
    # Closed only now: a listener closed while its accept thread is between two accepts is gone at
    # once, and the check above needs the host to refuse once more.
    refusing.close()

    # Addresses outside the printer network are refused before anything is sent.
    count = host.tcp_count
    for base_url, text in (
            ("http://192.0.2.10:7125", "Blocked: ws://192.0.2.10:7125/orbelund/ssh is not a trusted tunnel endpoint"),
            ("https://example.com", "Blocked: wss://example.com/orbelund/ssh is not a trusted tunnel endpoint"),
            ("http://user:pw@169.254.1.1", "Blocked: ws://169.254.1.1/orbelund/ssh is not a trusted tunnel endpoint"),
            ("", "Blocked: ws://orbelund/ssh is not a trusted tunnel endpoint")):
        kind, value = call("open_ssh_tunnel", {"baseUrl": base_url, "token": TOKEN})
        check("refused: %r" % base_url, (kind, value) == ("error", text), value)
    check("the refused addresses reached nothing", host.tcp_count == count)

    for attempt in (1, 2):
        kind, value = call("close_ssh_tunnel")
        check("close answers null (%d)" % attempt, (kind, value) == ("ok", None), value)
    host.close()


if __name__ == "__main__":
    sys.exit(main())
