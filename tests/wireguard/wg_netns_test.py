"""The engine against wireguard-go, inside two network namespaces made here and joined by veth.

  engine side  10.231.7.1 (veth)   the probe program drives our engine over plain UDP, inner 10.99.0.2
  wg-go side   10.231.7.2 (veth)   wireguard-go on a TUN with 10.99.0.1, a UDP echo on 10.99.0.1:9000

Checks, in this order (wireguard-go starts without a session):
  1. wireguard-go initiates (traffic from its side), the engine answers and echoes the packets back
  2. the engine initiates and exchanges packets with the echo
  3. persistent keepalive: wireguard-go's received bytes grow while the engine idles
  4. forced short rekey time: handshakes repeat while the echo keeps answering
`wg show` confirms each handshake from wireguard-go's side. Everything made here is removed at
the end, also on failure. Exit 77 where namespaces or /dev/net/tun cannot be had.
"""
import argparse
import base64
import os
import shutil
import socket
import subprocess
import signal
import sys
import tempfile
import time
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

SKIP = 77
ENGINE_VETH_ADDR, GO_VETH_ADDR = "10.231.7.1", "10.231.7.2"
ENGINE_PORT, GO_PORT = 51821, 51820


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def run(*args, check=True, timeout=15):
    return subprocess.run(list(args), check=check, timeout=timeout, capture_output=True, text=True)


def keypair():
    k = X25519PrivateKey.generate()
    raw = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return raw, pub


ECHO_SERVER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.99.0.1", 9000))
s.settimeout(1.0)
end = time.monotonic() + float(sys.argv[1])
print("ready", flush=True)
while time.monotonic() < end:
    try:
        data, addr = s.recvfrom(65536)
    except socket.timeout:
        continue
    s.sendto(data, addr)
"""

# Sends datagrams to the engine's inner address from wireguard-go's side until `count` answers
# came back, resending while none arrives (the first ones wait for the handshake).
CLIENT = r"""
import socket, sys, time
count = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.99.0.1", 0))
s.settimeout(0.3)
answers, i, end = 0, 0, time.monotonic() + 15
while answers < count and time.monotonic() < end:
    msg = f"hello {i}".encode()
    s.sendto(msg, ("10.99.0.2", 4000))
    i += 1
    try:
        while True:
            data, addr = s.recvfrom(65536)
            if addr[0] == "10.99.0.2" and data.startswith(b"hello "):
                answers += 1
    except socket.timeout:
        pass
print(f"answers={answers}", flush=True)
sys.exit(0 if answers >= count else 1)
"""


class Rig:
    def __init__(self, probe):
        self.probe = probe
        tag = uuid.uuid4().hex[:6]
        self.ns_engine, self.ns_go = f"kwg-e-{tag}", f"kwg-g-{tag}"
        self.veth_engine, self.veth_go = f"kwe{tag}", f"kwg{tag}"
        self.ifname = f"kwgt{tag}"
        self.tmp = tempfile.mkdtemp(prefix="korvane-wg-")
        self.procs = []
        self.namespaces = []
        self.engine_priv, self.engine_pub = keypair()
        self.go_priv, self.go_pub = keypair()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        sock = f"/var/run/wireguard/{self.ifname}.sock"
        if os.path.exists(sock):
            os.unlink(sock)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def nsexec(self, ns, *args):
        return ["ip", "netns", "exec", ns, *args]

    def setup(self):
        for ns in (self.ns_engine, self.ns_go):
            if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
                skip("cannot make a network namespace")
            self.namespaces.append(ns)
        run("ip", "-n", self.ns_engine, "link", "add", self.veth_engine, "type", "veth", "peer", "name", self.veth_go,
            "netns", self.ns_go)
        for ns, dev, addr in ((self.ns_engine, self.veth_engine, ENGINE_VETH_ADDR), (self.ns_go, self.veth_go, GO_VETH_ADDR)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")

        log = open(os.path.join(self.tmp, "wireguard-go.log"), "w")
        self.go = subprocess.Popen(self.nsexec(self.ns_go, "wireguard-go", "-f", self.ifname), stdout=log, stderr=log)
        self.procs.append(self.go)
        for _ in range(100):
            if run(*self.nsexec(self.ns_go, "wg", "show", self.ifname), check=False).returncode == 0:
                break
            if self.go.poll() is not None:
                with open(os.path.join(self.tmp, "wireguard-go.log")) as f:
                    text = f.read()
                if "tun" in text.lower():
                    skip("wireguard-go could not make its TUN device")
                raise RuntimeError("wireguard-go ended at start:\n" + text)
            time.sleep(0.05)
        else:
            skip("wireguard-go did not come up")
        key_file = os.path.join(self.tmp, "go.key")
        with open(key_file, "w") as f:
            f.write(base64.b64encode(self.go_priv).decode() + "\n")
        os.chmod(key_file, 0o600)
        run(*self.nsexec(self.ns_go, "wg", "set", self.ifname, "private-key", key_file, "listen-port", str(GO_PORT),
                         "peer", base64.b64encode(self.engine_pub).decode(), "allowed-ips", "10.99.0.2/32",
                         "endpoint", f"{ENGINE_VETH_ADDR}:{ENGINE_PORT}"))
        run("ip", "-n", self.ns_go, "addr", "add", "10.99.0.1/24", "dev", self.ifname)
        run("ip", "-n", self.ns_go, "link", "set", self.ifname, "up")

        self.echo = subprocess.Popen(self.nsexec(self.ns_go, sys.executable, "-c", ECHO_SERVER, "55"),
                                     stdout=subprocess.PIPE, text=True)
        self.procs.append(self.echo)
        if self.echo.stdout.readline().strip() != "ready":
            raise RuntimeError("the UDP echo did not start")

    def probe_cmd(self, scenario, *extra):
        return self.nsexec(self.ns_engine, self.probe, "--private", self.engine_priv.hex(), "--peer-public",
                           self.go_pub.hex(), "--bind", f"{ENGINE_VETH_ADDR}:{ENGINE_PORT}", "--endpoint",
                           f"{GO_VETH_ADDR}:{GO_PORT}", "--scenario", scenario, *extra)

    def run_probe(self, scenario, *extra, timeout=30):
        r = subprocess.run(self.probe_cmd(scenario, *extra), capture_output=True, text=True, timeout=timeout)
        print(f"  probe {scenario}: {r.stdout.strip()}")
        if r.stderr.strip():
            print("  probe stderr: " + r.stderr.strip().replace("\n", "\n  probe stderr: "))
        return r.returncode, dict(kv.split("=") for kv in r.stdout.split()) if r.stdout.strip() else {}

    def wg_show(self, what):
        out = run(*self.nsexec(self.ns_go, "wg", "show", self.ifname, what)).stdout.split()
        return [int(v) for v in out[1:]]  # after the peer's public key

    def latest_handshake(self):
        return self.wg_show("latest-handshakes")[0]

    def transfer(self):
        rx, tx = self.wg_show("transfer")
        return rx, tx


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        skip("needs root for network namespaces")
    if not os.path.exists("/dev/net/tun"):
        skip("no /dev/net/tun")
    for tool in ("ip", "wg", "wireguard-go"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")

    # A termination still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            failures.append(what)

    with Rig(args.probe) as rig:
        rig.setup()

        # 1. wireguard-go initiates: its traffic towards 10.99.0.2 needs a session first.
        responder = subprocess.Popen(rig.probe_cmd("respond", "--count", "3", "--seconds", "15"),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        rig.procs.append(responder)
        time.sleep(0.2)
        client = subprocess.run(rig.nsexec(rig.ns_go, sys.executable, "-c", CLIENT, "3"), capture_output=True,
                                text=True, timeout=20)
        out, err = responder.communicate(timeout=20)
        print(f"  probe respond: {out.strip()} {err.strip()}")
        check(client.returncode == 0 and responder.returncode == 0,
              f"wireguard-go as initiator: echoes came back ({client.stdout.strip()})")
        first_handshake = rig.latest_handshake()
        check(first_handshake > 0, "wg show: latest handshake recorded after the engine answered")

        # 2. The engine initiates; wireguard-go answers; packets reach the echo and come back.
        time.sleep(1.1)  # a later second for latest-handshakes
        rc, result = rig.run_probe("echo", "--count", "5", "--seconds", "10")
        check(rc == 0 and int(result.get("handshakes", 0)) >= 1, "engine as initiator: handshake and 5 echoes")
        check(rig.latest_handshake() > first_handshake, "wg show: a newer handshake after the engine initiated")

        # 3. Persistent keepalive every second while idle.
        before_rx = rig.transfer()[0]
        idle = subprocess.Popen(rig.probe_cmd("idle", "--keepalive", "1", "--seconds", "4.5"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        rig.procs.append(idle)
        time.sleep(1.5)
        rx_early = rig.transfer()[0]
        time.sleep(2.5)
        rx_late = rig.transfer()[0]
        out, err = idle.communicate(timeout=10)
        print(f"  probe idle: {out.strip()} {err.strip()}")
        check(idle.returncode == 0, "persistent keepalive: the engine sent keepalives while idle")
        check(rx_early > before_rx and rx_late >= rx_early + 2 * 32,
              f"wg show transfer grows while idle ({before_rx} -> {rx_early} -> {rx_late} bytes)")

        # 4. Rekey every 2 s under traffic.
        start = int(time.time())
        rc, result = rig.run_probe("rekey", "--rekey-after", "2", "--seconds", "7.5")
        check(rc == 0, f"forced rekey: {result.get('handshakes')} handshakes, "
                       f"{result.get('echoes')}/{result.get('probes')} echoes answered")
        check(rig.latest_handshake() >= start + 4, "wg show: the latest handshake is one of the rekeys")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all interoperation checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
