#!/usr/bin/env python3
"""Time from vpn_quick_connect to the Connected event, through the headless runner with the real
plugin, against the hub stand-in and wireguard-go in namespaces made here (the rig of
tests/vpn_connect). The first connect registers the device from a clean home; the later ones find
the key pair and registration and only fetch the configuration. Each round ends with vpn_stop.
Prints every round and the median. --quick runs three rounds (the CTest smoke run). Needs root,
/dev/net/tun, wireguard-go and wireguard-tools; exits 77 without them.
"""
import argparse
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "vpn_connect"))
from vpn_rig import TOKEN, Rig, require_tools  # noqa: E402

EVENT = "vpn-status-changed"


def connect_once(rig, h, first):
    replies = [rig.register_reply(), rig.config_reply(), rig.config_reply()] if first else [rig.config_reply()]
    rig.hub.script(*replies)
    mark = h.count()
    t0 = time.monotonic()
    rid = h.send("plugin:vpn|vpn_quick_connect", {"accessToken": TOKEN})
    if first:
        rig.peer_from_registration()
    answer = h.result(rid, timeout=60)
    if answer != ("ok", "Connected"):
        raise RuntimeError(f"the connect failed: {answer}")
    connected = [t for _, t, payload in h.events(EVENT, mark) if payload == "Connected"]
    connecting = [t for _, t, payload in h.events(EVENT, mark) if payload == "Connecting"]
    rig.hub.records()
    if h.outcome(h.call("plugin:vpn|vpn_stop", timeout=30)) != ("ok", "Disconnected"):
        raise RuntimeError("the stop failed")
    return connected[0] - t0, connecting[0] - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=20)
    args = ap.parse_args()
    require_tools()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    rounds = 3 if args.quick else max(2, args.rounds)

    with Rig(args.runner) as rig:
        rig.setup(echo_seconds=600)
        h = rig.start_runner()
        first, first_hub = connect_once(rig, h, True)
        print(f"first connect (key pair, registration, two fetches, tunnel): {first * 1000:.1f} ms "
              f"(Connecting after {first_hub * 1000:.1f} ms)", flush=True)
        times = []
        for i in range(rounds - 1):
            total, hub = connect_once(rig, h, False)
            times.append(total)
            print(f"connect {i + 2}: {total * 1000:.1f} ms to Connected (hub work {hub * 1000:.1f} ms)", flush=True)
        h.close()
    print(f"vpn_quick_connect -> Connected, registered device: median {statistics.median(times) * 1000:.1f} ms, "
          f"min {min(times) * 1000:.1f} ms, max {max(times) * 1000:.1f} ms over {len(times)} connects; "
          f"from a clean home {first * 1000:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
