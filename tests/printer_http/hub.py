"""Drives the headless hub (korvane-harness) one JSON line at a time, and starts the peers."""
import json
import os
import struct
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from checks import Checks  # noqa: E402,F401 - the printer tests take it from here
from harness import Harness, home_env  # noqa: E402,F401 - home_env: as Checks


def frame(meta, body=b""):
    m = json.dumps(meta).encode()
    return struct.pack(">I", len(m)) + m + body


def unframe(data):
    n = struct.unpack(">I", data[:4])[0]
    return json.loads(data[4:4 + n]), data[4 + n:]


class Peers:
    """The stand-in printer hosts: one process listening on each given address."""

    def __init__(self, *addresses):
        args = [sys.executable, os.path.join(HERE, "peers.py")]
        for a in addresses:
            args += ["--listen", a]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.ports = json.loads(self.proc.stdout.readline())
        self.origins = ["http://%s:%d" % (a, p) for a, p in self.ports]
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def control(self, path, origin=0):
        with self.opener.open(self.origins[origin] + "/control/" + path, timeout=30) as r:
            return json.loads(r.read())

    def wait_for(self, predicate, path, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = self.control(path)
            if predicate(value):
                return value
            time.sleep(0.02)
        raise AssertionError("peer state never matched: %s" % path)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Hub(Harness):
    """One runner process with the printer commands' helpers."""

    def __init__(self, harness, args=(), env=None):
        super().__init__([harness, *args], env)

    def close(self):
        return super().close(60)

    def fetch(self, meta, body=b"", page=None):
        return self.send("printer_fetch", raw=frame(meta, body), page=page)

    def fetch_whole(self, meta, body=b""):
        """A fetch and, when streamed, every read: (reply meta, body, sizes of the read pieces)."""
        kind, value = self.result(self.fetch(meta, body))
        if kind == "error":
            return kind, value, []
        head, data = unframe(value)
        pieces = []
        while not head["done"]:
            kind, piece = self.result(self.send("printer_fetch_read", {"id": meta["id"]}))
            if kind == "error":
                return kind, piece, pieces
            pieces.append(len(piece) - 1)
            data += piece[:-1]
            if piece[-1] == 1:
                break
            assert piece[-1] == 0, piece[-1]
        return head, data, pieces


