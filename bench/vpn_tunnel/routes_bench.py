#!/usr/bin/env python3
"""Time to set the routes of a large hub configuration: our tunnel start (driver and helper)
with N networks against wireguard-go in namespaces made here, timed from the line before the
routes ("[vpn] Link up") to the last route's line, beside the same N routes set with one `ip` run
per route (a delete and an add each; the first 500, scaled) in a namespace of their own, in the
same run. Prints both,
the ratio and the goal (4,000 routes in under 2 s). --quick: 500 routes (the CTest smoke run).
Needs root, /dev/net/tun, wireguard-go and wireguard-tools; exits 77 without them.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from wg_rig import WgRig, keypair, require_tools, run  # noqa: E402

CLIENT_VETH, SERVER_VETH = "10.231.10.1", "10.231.10.2"


def networks(n):
    return [f"10.{100 + i // 150}.{100 + i % 150}.0/24" for i in range(n)]


def ours(rig, driver, nets):
    """Seconds from "[vpn] Link up" to the last route line, and the routes answered."""
    key_file = os.path.join(rig.tmp, "client.key")
    with open(key_file, "w") as f:
        f.write(rig.client_priv + "\n")
    proc = subprocess.Popen(rig.nsexec(rig.ns_client, driver, "--key-file", key_file, "--data-dir",
                                       os.path.join(rig.tmp, "data")),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rig.procs.append(proc)
    marks = {}

    def watch():
        for line in proc.stderr:
            now = time.monotonic()
            if line.startswith("[vpn] Link up"):
                marks["up"] = now
            elif line.startswith("[vpn] Route added") or line.startswith("[vpn] netsh route failed"):
                marks.setdefault("first", now)
                marks["last"] = now

    reader = threading.Thread(target=watch, daemon=True)
    reader.start()
    config = {"endpoint": f"{SERVER_VETH}:51820", "server_pubkey": rig.server_pub, "allowed_ips": ", ".join(nets),
              "address": "10.8.0.2/24", "dns": None, "mtu": 1420, "existing_profile_only": False}
    proc.stdin.write(json.dumps({"op": "start", "config": config}) + "\n")
    proc.stdin.flush()
    answer = json.loads(proc.stdout.readline() or '{"error":"driver ended"}')
    proc.stdin.write('{"op":"stop"}\n')
    proc.stdin.flush()
    proc.stdout.readline()
    proc.stdin.close()
    proc.wait(timeout=60)
    reader.join(timeout=10)
    if "up" not in marks or "last" not in marks:
        raise RuntimeError(f"the start did not set routes: {answer}")
    print(f"  ip -batch until the first route line {marks['first'] - marks['up']:.2f} s, "
          f"the {len(nets)} route lines {marks['last'] - marks['first']:.2f} s", flush=True)
    return marks["last"] - marks["up"], answer


def one_ip_per_route(nets):
    """The same routes, one `ip` process per route, on a TUN interface of a namespace of its own."""
    ns = f"kvr-{uuid.uuid4().hex[:6]}"
    run("ip", "netns", "add", ns)
    try:
        run("ip", "-n", ns, "tuntap", "add", "dev", "KorvaneVPN", "mode", "tun")
        run("ip", "-n", ns, "link", "set", "dev", "KorvaneVPN", "up")
        t0 = time.monotonic()
        for net in nets:
            subprocess.run(["ip", "-n", ns, "-4", "route", "del", net, "dev", "KorvaneVPN", "metric", "1"],
                           capture_output=True)
            subprocess.run(["ip", "-n", ns, "-4", "route", "add", net, "dev", "KorvaneVPN", "metric", "1"],
                           capture_output=True, check=True)
        return time.monotonic() - t0
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--routes", type=int, default=4000)
    args = ap.parse_args()
    require_tools()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    n = 500 if args.quick else args.routes
    nets = networks(n)

    with WgRig("kvb", CLIENT_VETH, SERVER_VETH) as rig:
        rig.client_priv, rig.client_pub = keypair()
        rig.setup_namespaces()
        rig.start_server(rig.client_pub, "10.8.0.2/32")
        took, answer = ours(rig, args.driver, nets)
    if answer != {"ok": nets}:
        print(f"not every route was set: {str(answer)[:200]}")
        return 1
    print(f"our start, {n} routes (one ip -batch run): {took:.2f} s ({n / took:.0f} routes/s)", flush=True)
    # Two processes per route cost the same for each: the first 500 (100 quick) stand for all.
    sample = nets[:100 if args.quick else 500]
    reference = one_ip_per_route(sample) * n / len(sample)
    print(f"one ip run per route, {n} routes (from the first {len(sample)}): {reference:.2f} s "
          f"({n / reference:.0f} routes/s)   ratio {reference / took:.1f}x faster")
    print(f"goal: 4,000 routes in under 2 s; load average {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
