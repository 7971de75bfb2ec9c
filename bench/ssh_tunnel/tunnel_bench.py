#!/usr/bin/env python3
"""scp through the hub's SSH tunnel (ssh -> our listener -> websockify -> sshd) against scp
through websockify's own WebSocket client as a local bridge to the same websockify, and against
scp straight to sshd; prints the throughputs and the ratios.

    tunnel_bench.py HARNESS [--mib N] [--quick]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "ssh_tunnel"))

from harness import Harness  # noqa: E402
from peers import Peers, free_port, wait_listening  # noqa: E402

TOKEN = "bench-token"


def timed_scp(peers, port, source, target):
    start = time.monotonic()
    r = subprocess.run(peers.scp(port, source, "root@127.0.0.1:" + target), capture_output=True, timeout=1800)
    took = time.monotonic() - start
    if r.returncode != 0:
        raise RuntimeError("scp through port %d failed: %s" % (port, r.stderr.decode(errors="replace")))
    os.remove(target)
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("harness")
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--quick", action="store_true", help="a tiny size: keeps the benchmark running")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: sshd needs root")
        return 77
    mib = 4 if args.quick else args.mib
    rounds = 1 if args.quick else 3
    with tempfile.TemporaryDirectory(prefix="korvane-ssh-bench-") as folder:
        peers = Peers(folder)
        bridge = hub = None
        try:
            ws_port = peers.websockify(TOKEN)
            hub = Harness([args.harness], dict(os.environ), os.path.join(folder, "harness.stderr"))
            kind, value = Harness.outcome(hub.call("open_ssh_tunnel", {"baseUrl": "http://127.0.0.1:%d" % ws_port,
                                                                       "token": TOKEN}))
            if kind != "ok":
                raise RuntimeError(value)
            tunnel_port = value["port"]
            bridge_port = free_port()
            bridge = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "ws_bridge.py"), str(bridge_port),
                                       "ws://127.0.0.1:%d/orbelund/ssh" % ws_port, peers.token_file],
                                      stdout=subprocess.PIPE)
            bridge.stdout.readline()
            wait_listening(bridge_port, bridge)

            source = os.path.join(folder, "payload.bin")
            with open(source, "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
            target = os.path.join(folder, "received.bin")
            paths = {"tunnel": tunnel_port, "websockify bridge": bridge_port, "direct sshd": peers.sshd_port}
            best = {name: None for name in paths}
            for _ in range(rounds):  # interleaved, best of each: the machine is shared
                for name, port in paths.items():
                    took = timed_scp(peers, port, source, target)
                    best[name] = took if best[name] is None else min(best[name], took)
            rate = {name: mib / took for name, took in best.items()}
            for name in paths:
                print("%-18s %8.1f MiB/s  (%d MiB in %.2f s)" % (name, rate[name], mib, best[name]))
            print("ratio tunnel / websockify bridge: %.2f (goal >= 0.9)" % (rate["tunnel"] / rate["websockify bridge"]))
            print("ratio tunnel / direct sshd:       %.2f (for context)" % (rate["tunnel"] / rate["direct sshd"]))
            print(json.dumps({"mib": mib, "mib_per_s": rate}))
        finally:
            try:
                if bridge:
                    bridge.kill()
                    bridge.wait()
                if hub:
                    hub.close()
            finally:
                peers.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
