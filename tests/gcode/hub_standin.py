"""A stand-in for the hub's G-code library and its storage, over HTTPS on 127.0.0.1 with a test
authority made per run: register, the storage PUT and finalize. On finalize it decrypts the stored
container with the key and salt it was sent, using the independent reader in kvx_reference.py,
and compares the plaintext's SHA-256 with the digest that was registered.

    hub = HubStandIn(folder)          # also makes the authority; hub.ca is the file to trust
    hub.mode = "normal"               # see MODES
    hub.finalized[digest]             # {"verified": True, ...} once a container checked out

Run as a program it serves until its input closes and prints its port and CA file first (the
benchmark and the C++ peer test use it that way): hub_standin.py FOLDER [MODE]
"""
import hashlib
import json
import mmap
import os
import socket
import ssl
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import kvx_reference  # noqa: E402
from testpki import TestPki  # noqa: E402

MODES = (
    "normal",        # a fresh registration and a storage that takes the whole body
    "exists",        # register answers "exists" (with an upload URL all the same)
    "forbidden",     # the storage answers 403 with a text as soon as the PUT's head is in
    "early",         # the storage answers 200 after 64 KiB of the body
    "http_url",      # register hands out a plain-http upload URL
    "no_status",     # register answers without "status"
    "no_url",        # register answers a new status without an upload URL
    "stall",         # the storage reads nothing of the body and never answers
    "register_denied",  # register answers 401 with a JSON body
    "sink",          # the storage counts and drops the body; finalize checks nothing (benchmark)
)


class HubStandIn:
    def __init__(self, folder, mode="normal"):
        self.folder = folder
        self.pki = TestPki(os.path.join(folder, "pki"))
        self.ca = self.pki.ca
        cert, key = self.pki.leaf("hub")
        self.mode = mode
        self.lock = threading.Lock()
        self.registered = []   # (headers, body)
        self.puts = []         # {"headers", "received", "complete"}
        self.finalized = {}    # digest -> result of the decrypt check
        self.finalize_requests = []
        # Set to hold the register answer until released (the test changes the file meanwhile).
        self.hold_register = threading.Event()
        self.hold_register.set()
        self.register_arrived = threading.Event()
        self.release_stall = threading.Event()
        self.stored = {}       # digest -> path of the stored container
        self.digests = {}      # digest -> registered record
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        handler = _handler(self)
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.origin = "https://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def storage_url(self, digest):
        return "%s/storage/%s?X-Signature=secret-signature" % (self.origin, digest)

    def close(self):
        self.release_stall.set()
        self.hold_register.set()
        self.server.shutdown()
        self.server.server_close()


def _verify(path, digest, body, record):
    """Decrypts the stored container with the finalize body's key: the end-to-end check."""
    import base64
    dek = base64.b64decode(body["dek"], validate=True)
    salt = base64.b64decode(body["salt"], validate=True)
    size = os.path.getsize(path)
    result = {"verified": False, "container_size": size, "cipher_size": body["cipher_size"],
              "dek_len": len(dek), "salt_len": len(salt)}
    if size != body["cipher_size"]:
        result["reason"] = "stored %d bytes, finalize says %d" % (size, body["cipher_size"])
        return result
    h = hashlib.sha256()
    plain = [0]

    def sink(piece):
        h.update(piece)
        plain[0] += len(piece)

    with open(path, "rb") as f:
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if size else b""
        try:
            if bytes(data[8:24]) != salt:
                result["reason"] = "the header's salt is not the finalize salt"
                return result
            kvx_reference.decrypt(data, dek, plain_sink=sink)
        except kvx_reference.KvxError as e:
            result["reason"] = str(e)
            return result
        finally:
            if size:
                data.close()
    result["plain_size"] = plain[0]
    result["sha256"] = h.hexdigest()
    result["verified"] = h.hexdigest() == digest and plain[0] == record["plain_size"]
    if not result["verified"]:
        result["reason"] = "the plaintext's digest %s is not the registered %s" % (h.hexdigest(), digest)
    return result


def _handler(hub):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_error(self, *a):
            pass

        def _reply(self, code, body=b"", content_type="application/json", close=False):
            self.send_response(code)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def _json_body(self):
            n = int(self.headers.get("Content-Length", "0"))
            return json.loads(self.rfile.read(n)) if n else None

        def _body_pieces(self):
            """The request body, chunked or with a length, piece by piece."""
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                while True:
                    line = self.rfile.readline()
                    if not line:
                        raise ConnectionError("the body ended inside a chunk")
                    n = int(line.split(b";")[0].strip(), 16)
                    if n == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return
                    left = n
                    while left:
                        piece = self.rfile.read(min(left, 1 << 20))
                        if not piece:
                            raise ConnectionError("the body ended inside a chunk")
                        left -= len(piece)
                        yield piece
                    self.rfile.readline()
            else:
                left = int(self.headers.get("Content-Length", "0"))
                while left:
                    piece = self.rfile.read(min(left, 1 << 20))
                    if not piece:
                        raise ConnectionError("the body ended early")
                    left -= len(piece)
                    yield piece

        def _drain_and_close(self):
            # Answered before the body's end: let the client see the answer, then take what it
            # still sends until it stops, so no reset cuts the answer off.
            try:
                self.connection.settimeout(5)
                while self.connection.recv(1 << 16):
                    pass
            except (OSError, ssl.SSLError):
                pass

        def do_POST(self):
            headers = dict(self.headers.items())
            mode = hub.mode
            if self.path == "/api/v1/gcode/register":
                body = self._json_body()
                with hub.lock:
                    hub.registered.append((headers, body))
                    hub.digests[body["sha256"]] = body
                hub.register_arrived.set()
                hub.hold_register.wait()
                digest = body["sha256"]
                if mode == "register_denied":
                    return self._reply(401, b'{"error":"token expired"}')
                if mode == "exists":
                    answer = {"status": "exists", "upload_url": hub.storage_url(digest)}
                elif mode == "http_url":
                    answer = {"status": "new", "upload_url": "http://127.0.0.1:%d/storage/%s" % (hub.port, digest)}
                elif mode == "no_status":
                    answer = {"upload_url": hub.storage_url(digest)}
                elif mode == "no_url":
                    answer = {"status": "new", "upload_url": None}
                else:
                    answer = {"status": "new", "upload_url": hub.storage_url(digest)}
                return self._reply(200, json.dumps(answer).encode())
            if self.path.startswith("/api/v1/gcode/") and self.path.endswith("/finalize"):
                digest = self.path[len("/api/v1/gcode/"):-len("/finalize")]
                body = self._json_body()
                with hub.lock:
                    hub.finalize_requests.append((headers, digest, list(body.keys())))
                    record = hub.digests.get(digest)
                    path = hub.stored.get(digest)
                if mode == "sink":
                    return self._reply(200, b'{"ok":true}')
                if record is None or path is None:
                    return self._reply(404, b"unknown digest")
                result = _verify(path, digest, body, record)
                with hub.lock:
                    hub.finalized[digest] = result
                if not result["verified"]:
                    return self._reply(400, ("decrypt check failed: %s" % result["reason"]).encode(), "text/plain")
                return self._reply(200, b'{"ok":true}')
            self._reply(404, b"no such call", "text/plain")

        def do_PUT(self):
            if not self.path.startswith("/storage/"):
                return self._reply(404, b"no such object", "text/plain")
            digest = self.path[len("/storage/"):].split("?")[0]
            mode = hub.mode
            record = {"headers": dict(self.headers.items()), "received": 0, "complete": False, "path": self.path}
            with hub.lock:
                hub.puts.append(record)
            if mode == "forbidden":
                self._reply(403, "storage says no: quota exceeded €".encode(), "text/plain; charset=utf-8", close=True)
                return self._drain_and_close()
            if mode == "stall":
                hub.release_stall.wait()
                self.close_connection = True
                return
            out = None
            if mode != "sink":
                fd, path = tempfile.mkstemp(dir=hub.folder, suffix=".kvx")
                out = os.fdopen(fd, "wb")
            try:
                for piece in self._body_pieces():
                    record["received"] += len(piece)
                    if out:
                        out.write(piece)
                    if mode == "early" and record["received"] >= 65536:
                        self._reply(200, b"", close=True)
                        return self._drain_and_close()
                record["complete"] = True
            except (ConnectionError, OSError, ssl.SSLError, ValueError):
                self.close_connection = True
                return
            finally:
                if out:
                    out.close()
            if out:
                with hub.lock:
                    hub.stored[digest] = path
            self._reply(200, b"", "text/plain")

    return Handler


if __name__ == "__main__":
    folder = sys.argv[1]
    hub = HubStandIn(folder, sys.argv[2] if len(sys.argv) > 2 else "normal")
    print(json.dumps({"port": hub.port, "ca": hub.ca}), flush=True)
    sys.stdin.read()
    hub.close()
