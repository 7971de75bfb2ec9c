"""Starts the transfer stand-in server (peer.py) and the headless hub for one test run."""
import atexit
import hashlib
import json
import os
import ssl
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

from checks import Checks  # noqa: E402,F401 - the transfer tests take it from here
from harness import Harness  # noqa: E402
from testpki import TestPki  # noqa: E402

MiB = 1 << 20


class Peer:
    """One peer.py process; `origin` is http://127.0.0.1:port, or https://localhost:port with TLS."""

    def __init__(self, cert=None, key=None, ca=None, serve=()):
        argv = [sys.executable, os.path.join(HERE, "peer.py")]
        if cert:
            argv += ["--cert", cert, "--key", key]
        for name, path in serve:
            argv += ["--serve", "%s=%s" % (name, path)]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE)
        atexit.register(self.stop)  # also when a check raises
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.tls = bool(cert)
        self.origin = ("https://localhost:%d" if cert else "http://127.0.0.1:%d") % self.port
        self._ctx = ssl.create_default_context(cafile=ca) if cert else None

    def get(self, path):
        with urllib.request.urlopen(self.origin + path, context=self._ctx, timeout=60) as r:
            return r.read()

    def requests(self):
        return json.loads(self.get("/control/requests"))

    def digest(self, n):
        return self.get("/digest/%d" % n).decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def pattern(n):
    """The bytes of /file/N, computed here (same rule as peer.py)."""
    sys.path.insert(0, HERE)
    import peer
    return b"".join(peer.pattern_pieces(n))


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(MiB)
            if not block:
                return h.hexdigest()
            h.update(block)


def private_env(root):
    """The hub's folders inside the test's own tree."""
    env = dict(os.environ)
    for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache")):
        env[var] = os.path.join(root, sub)
        os.makedirs(env[var], exist_ok=True)
    return env


