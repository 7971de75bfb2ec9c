#!/usr/bin/env python3
"""TCP throughput through our tunnel against wireguard-go on the same veth pair, in one run.

Two network namespaces joined by veth; wireguard-go serves in one (10.0.0.1, iperf3 -s). In the
other, first our tunnel (driver, helper, KorvaneVPN 10.8.0.2) carries an iperf3 run, then a
wireguard-go client (10.8.0.3) carries the same run. Prints both rates, their ratio (goal 1.0,
at least 0.8) and the client side's CPU seconds per GiB for both. --quick makes the runs short
(the CTest smoke run). Needs root, /dev/net/tun, wireguard-go, wireguard-tools and iperf3; exits
77 without them.
"""
import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

SKIP = 77
CLK = os.sysconf("SC_CLK_TCK")


def keypair():
    k = X25519PrivateKey.generate()
    raw = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode(), base64.b64encode(pub).decode()


def run(*args, check=True, timeout=60):
    return subprocess.run(list(args), check=check, timeout=timeout, capture_output=True, text=True)


def cpu_seconds(pid):
    """User and system time of a process and its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--seconds", type=float, default=10.0)
    args = ap.parse_args()
    seconds = 2.0 if args.quick else args.seconds
    if os.geteuid() != 0:
        print("SKIP: needs root")
        return SKIP
    if not os.path.exists("/dev/net/tun"):
        print("SKIP: no /dev/net/tun")
        return SKIP
    for tool in ("ip", "wg", "wireguard-go", "iperf3"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            return SKIP

    tag = uuid.uuid4().hex[:6]
    ns_c, ns_s = f"kvb-c-{tag}", f"kvb-s-{tag}"
    server_if, client_if = f"kvbs{tag}", f"kvbc{tag}"
    tmp = tempfile.mkdtemp(prefix="korvane-vpn-bench-")
    procs, namespaces = [], []
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    def ns(n, *a):
        return ["ip", "netns", "exec", n, *a]

    def wireguard_go(namespace, ifname):
        log = open(os.path.join(tmp, f"{ifname}.log"), "w")
        p = subprocess.Popen(ns(namespace, "wireguard-go", "-f", ifname), stdout=log, stderr=log)
        procs.append(p)
        for _ in range(100):
            if run(*ns(namespace, "wg", "show", ifname), check=False).returncode == 0:
                return p
            time.sleep(0.05)
        raise RuntimeError("wireguard-go did not come up")

    def key_file(name, key):
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.write(key + "\n")
        os.chmod(path, 0o600)
        return path

    def iperf():
        r = run(*ns(ns_c, "iperf3", "-c", "10.0.0.1", "-t", str(seconds), "-J"), timeout=seconds + 30)
        end = json.loads(r.stdout)["end"]
        return end["sum_received"]["bits_per_second"] / 8, end["sum_received"]["bytes"]

    try:
        for n in (ns_c, ns_s):
            if subprocess.run(["ip", "netns", "add", n], capture_output=True).returncode != 0:
                print("SKIP: cannot make a network namespace")
                return SKIP
            namespaces.append(n)
        run("ip", "-n", ns_c, "link", "add", "vbc" + tag, "type", "veth", "peer", "name", "vbs" + tag, "netns", ns_s)
        for n, dev, addr in ((ns_c, "vbc" + tag, "10.231.9.1"), (ns_s, "vbs" + tag, "10.231.9.2")):
            run("ip", "-n", n, "link", "set", "lo", "up")
            run("ip", "-n", n, "addr", "add", f"{addr}/24", "dev", dev)
            run("ip", "-n", n, "link", "set", dev, "up")
        ours_priv, ours_pub = keypair()
        go_priv, go_pub = keypair()
        srv_priv, srv_pub = keypair()
        wireguard_go(ns_s, server_if)
        run(*ns(ns_s, "wg", "set", server_if, "private-key", key_file("srv.key", srv_priv), "listen-port", "51820",
                "peer", ours_pub, "allowed-ips", "10.8.0.2/32", "peer", go_pub, "allowed-ips", "10.8.0.3/32"))
        run("ip", "-n", ns_s, "addr", "add", "10.0.0.1/24", "dev", server_if)
        run("ip", "-n", ns_s, "link", "set", server_if, "up", "mtu", "1420")
        run("ip", "-n", ns_s, "route", "add", "10.8.0.0/24", "dev", server_if)
        iperf_server = subprocess.Popen(ns(ns_s, "iperf3", "-s", "-B", "10.0.0.1"), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        procs.append(iperf_server)
        time.sleep(0.3)

        # Ours.
        driver = subprocess.Popen(ns(ns_c, args.driver, "--key-file", key_file("ours.key", ours_priv), "--data-dir",
                                     os.path.join(tmp, "data")),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(driver)
        config = {"endpoint": "10.231.9.2:51820", "server_pubkey": srv_pub, "allowed_ips": "10.0.0.0/24",
                  "address": "10.8.0.2/24", "dns": None, "mtu": 1420, "existing_profile_only": False}
        driver.stdin.write(json.dumps({"op": "start", "config": config}) + "\n")
        driver.stdin.flush()
        started = json.loads(driver.stdout.readline())
        if "ok" not in started:
            raise RuntimeError(f"our tunnel did not start: {started}")
        helper = next(p for p in children(driver.pid))
        cpu0 = cpu_seconds(helper)
        ours_rate, ours_bytes = iperf()
        ours_cpu = cpu_seconds(helper) - cpu0
        driver.stdin.write(json.dumps({"op": "stop"}) + "\n")
        driver.stdin.flush()
        driver.stdout.readline()
        driver.stdin.close()
        driver.wait(timeout=30)

        # wireguard-go as the client, on the same pair.
        go = wireguard_go(ns_c, client_if)
        run(*ns(ns_c, "wg", "set", client_if, "private-key", key_file("go.key", go_priv), "peer", srv_pub,
                "allowed-ips", "10.0.0.0/24", "endpoint", "10.231.9.2:51820"))
        run("ip", "-n", ns_c, "addr", "add", "10.8.0.3/24", "dev", client_if)
        run("ip", "-n", ns_c, "link", "set", client_if, "up", "mtu", "1420")
        run("ip", "-n", ns_c, "route", "add", "10.0.0.0/24", "dev", client_if, "metric", "1")
        run(*ns(ns_c, "ping", "-c", "1", "-W", "5", "10.0.0.1"), check=False)
        cpu0 = cpu_seconds(go.pid)
        go_rate, go_bytes = iperf()
        go_cpu = cpu_seconds(go.pid) - cpu0

        gib = 1024 ** 3
        print(f"ours:         {ours_rate / 1e6:8.1f} MB/s  {ours_cpu / (ours_bytes / gib):6.2f} CPU s/GiB")
        print(f"wireguard-go: {go_rate / 1e6:8.1f} MB/s  {go_cpu / (go_bytes / gib):6.2f} CPU s/GiB")
        ratio = ours_rate / go_rate
        print(f"ratio ours/wireguard-go: {ratio:.2f} (goal >= 1.0, at least 0.8)")
        return 0
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for n in namespaces:
            for pid in subprocess.run(["ip", "netns", "pids", n], capture_output=True, text=True).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
            subprocess.run(["ip", "netns", "del", n], capture_output=True)
        for ifname in (server_if, client_if):
            sock = f"/var/run/wireguard/{ifname}.sock"
            if os.path.exists(sock):
                os.unlink(sock)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
