"""The production time limit on opening a tunnel connection, in real time: a host that takes the
TCP connection and never answers the upgrade is given up after 15 s.

    stall_15s_test.py HARNESS
"""
import os
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

from harness import Harness  # noqa: E402


def main():
    with tempfile.TemporaryDirectory(prefix="korvane-ssh-stall-") as folder:
        stalled = socket.socket()
        stalled.bind(("127.0.0.1", 0))
        stalled.listen(4)  # never accepted: the connection completes in the kernel and hears nothing
        host_port = stalled.getsockname()[1]
        stderr_path = os.path.join(folder, "harness.stderr")
        hub = Harness([sys.argv[1]], dict(os.environ), stderr_path)
        try:
            kind, value = Harness.outcome(hub.call("open_ssh_tunnel", {"baseUrl": "http://127.0.0.1:%d" % host_port,
                                                                       "token": "t"}))
            assert kind == "ok", value
            client = socket.create_connection(("127.0.0.1", value["port"]), timeout=40)
            start = time.monotonic()
            closed = client.recv(1) == b""
            took = time.monotonic() - start
            client.close()
        finally:
            hub.close()
        with open(stderr_path, encoding="utf-8") as f:
            err = f.read()
        stalled.close()
    line = ("ssh: не удалось открыть туннель: WebSocket handshake with 127.0.0.1:%d failed: no answer within 15000 ms"
            % host_port)
    ok = closed and 14.5 <= took < 25 and line in err
    print("closed=%s after %.1f s; line %s" % (closed, took, "printed" if line in err else "missing: " + err[-500:]))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
