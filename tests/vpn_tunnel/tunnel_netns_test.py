"""Our Linux tunnel (platform, helper executable, packet thread, `ip`) against wireguard-go, in
two network namespaces made here and joined by veth:

  client  10.231.8.1 (veth)  the driver and its helper; KorvaneVPN with 10.8.0.2/24
  server  10.231.8.2 (veth)  wireguard-go with 10.0.0.1/24, a UDP echo and a TCP hash sink

Checks: start answers the routes; `ip -4 addr/route show` as set up; a UDP echo and a 64 MiB TCP
transfer (SHA-256 equal) through the tunnel; statistics grow; stop removes the interface and
routes; a wrong server key fails the start after 10 s with nothing left behind; a recording fake
`ip` on the search path for the five address attempts and the one batch of routes, one of them
refused by the kernel; a configuration of 4,001 networks; the helper takes the tunnel down when
the plugin's process is killed. Everything made here is removed at the end.
Exit 77 where namespaces, /dev/net/tun or the tools cannot be had.
"""
import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tunnel_driver import TunnelDriver as Driver  # noqa: E402
from wg_rig import SKIP, WgRig, keypair, run, skip  # noqa: E402,F401

CLIENT_VETH, SERVER_VETH = "10.231.8.1", "10.231.8.2"
TRANSFER = 64 * 1024 * 1024

SERVERS = r"""
import hashlib, socket, sys, threading, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("10.0.0.1", 9000))
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("10.0.0.1", 9001))
t.listen(4)
def echo():
    while True:
        data, addr = u.recvfrom(65536)
        u.sendto(data, addr)
def sink():
    while True:
        c, _ = t.accept()
        h, n = hashlib.sha256(), 0
        while True:
            b = c.recv(1 << 20)
            if not b:
                break
            h.update(b)
            n += len(b)
        c.sendall(f"{n} {h.hexdigest()}".encode())
        c.close()
threading.Thread(target=echo, daemon=True).start()
threading.Thread(target=sink, daemon=True).start()
print("ready", flush=True)
time.sleep(float(sys.argv[1]))
"""

UDP_CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
for i in range(5):
    s.sendto(b"korvane %d" % i, ("10.0.0.1", 9000))
    try:
        data, addr = s.recvfrom(100)
        if data == b"korvane %d" % i and addr[0] == "10.0.0.1":
            print("echo ok")
            sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
"""

TCP_CLIENT = r"""
import hashlib, socket, sys
total = int(sys.argv[1])
s = socket.create_connection(("10.0.0.1", 9001), timeout=60)
h, sent, block, i = hashlib.sha256(), 0, b"", 0
while sent < total:
    block = hashlib.sha256(i.to_bytes(8, "big")).digest() * 2048  # 64 KiB, varied
    i += 1
    s.sendall(block)
    h.update(block)
    sent += len(block)
s.shutdown(socket.SHUT_WR)
reply = b""
while True:
    b = s.recv(200)
    if not b:
        break
    reply += b
print(f"{sent} {h.hexdigest()} | {reply.decode()}")
n, digest = reply.decode().split()
sys.exit(0 if int(n) == sent and digest == h.hexdigest() else 1)
"""

# A recording `ip`: arguments to `calls` (and a batch's lines, indented), the address attempts
# fail while `fail_address` counts down; everything goes to the real ip.
FAKE_IP = r"""#!/bin/sh
d="$(dirname "$0")"
printf '%s\n' "$*" >> "$d/calls"
if [ "$*" = "-4 -force -batch -" ]; then
  tee "$d/batch" | REAL_IP "$@"
  rc=$?
  sed 's/^/  /' "$d/batch" >> "$d/calls"
  exit $rc
fi
if [ -f "$d/fail_address" ] && [ "$1 $2 $3" = "-4 address replace" ]; then
  n=$(cat "$d/fail_address")
  if [ "$n" -gt 0 ]; then
    echo $((n-1)) > "$d/fail_address"
    echo "RTNETLINK answers: Operation not permitted" >&2
    exit 2
  fi
fi
exec REAL_IP "$@"
"""

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


class Rig(WgRig):
    def __init__(self, driver):
        super().__init__("kvt", CLIENT_VETH, SERVER_VETH)
        self.driver = driver
        self.data_dir = os.path.join(self.tmp, "data")
        self.key_file = os.path.join(self.tmp, "client.key")
        self.client_priv, self.client_pub = keypair()
        with open(self.key_file, "w") as f:
            f.write(self.client_priv + "\n")

    def setup(self):
        self.setup_namespaces()
        self.start_server(self.client_pub, "10.8.0.2/32")
        servers = subprocess.Popen(self.nsexec(self.ns_server, sys.executable, "-c", SERVERS, "200"),
                                   stdout=subprocess.PIPE, text=True)
        self.procs.append(servers)
        if servers.stdout.readline().strip() != "ready":
            raise RuntimeError("the test servers did not start")

    def config(self, server_pub=None, allowed="10.0.0.0/24"):
        return {"endpoint": f"{SERVER_VETH}:51820", "server_pubkey": server_pub or self.server_pub,
                "allowed_ips": allowed, "address": "10.8.0.2/24", "dns": None, "mtu": 1420,
                "existing_profile_only": False}

    def client(self, *args):
        return run("ip", "-n", self.ns_client, *args, check=False)

    def interface_gone(self):
        return self.client("link", "show", "KorvaneVPN").returncode != 0

    def routes(self):
        return self.client("-4", "route", "show").stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        skip("needs root for network namespaces")
    if not os.path.exists("/dev/net/tun"):
        skip("no /dev/net/tun")
    for tool in ("ip", "wg", "wireguard-go"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    with Rig(args.driver) as rig:
        rig.setup()
        d = Driver(rig)
        check(d.call("is_available") == {"ok": True}, "is_available: /dev/net/tun is there")

        t0 = time.monotonic()
        started = d.call("start", config=rig.config())
        check(started == {"ok": ["10.0.0.0/24"]}, f"start answers the added route ({started}, "
                                                  f"{time.monotonic() - t0:.2f} s)")
        addr = rig.client("-4", "addr", "show", "dev", "KorvaneVPN").stdout
        check("inet 10.8.0.2/24" in addr, "ip -4 addr show: 10.8.0.2/24 on KorvaneVPN")
        link = rig.client("link", "show", "dev", "KorvaneVPN").stdout
        check("mtu 1420" in link and ",UP" in link, "the link is up with MTU 1420")
        route = [l for l in rig.routes().splitlines() if l.startswith("10.0.0.0/24 ")]
        check(len(route) == 1 and " dev KorvaneVPN " in route[0] and route[0].split()[-2:] == ["metric", "1"],
              f"ip -4 route show: 10.0.0.0/24 dev KorvaneVPN metric 1 ({route})")
        check(d.call("status") == {"ok": "Connected"}, "status: Connected after the handshake")
        rt1 = d.call("runtime_status").get("ok", {})
        check(rt1.get("interface") == "KorvaneVPN" and rt1.get("endpoint") == f"{SERVER_VETH}:51820"
              and rt1.get("handshake_age_sec", -1) >= 0 and list(rt1) == ["interface", "handshake_age_sec", "rx_bytes",
                                                                          "tx_bytes", "endpoint"],
              f"runtime_status after the handshake ({rt1})")
        again = d.call("start", config=rig.config())
        check(again == {"ok": None}, "a second start while running answers no list")

        echo = run(*rig.nsexec(rig.ns_client, sys.executable, "-c", UDP_CLIENT), check=False)
        check(echo.returncode == 0, "a UDP echo through the tunnel")
        t1 = time.monotonic()
        tcp = run(*rig.nsexec(rig.ns_client, sys.executable, "-c", TCP_CLIENT, str(TRANSFER)), check=False, timeout=120)
        secs = time.monotonic() - t1
        check(tcp.returncode == 0, f"64 MiB over TCP, SHA-256 equal ({secs:.1f} s, "
                                   f"{TRANSFER / secs / 1e6:.0f} MB/s): {tcp.stdout.strip()} {tcp.stderr.strip()}")
        time.sleep(0.25)  # one timer tick for the statistics
        rt2 = d.call("runtime_status").get("ok", {})
        check(rt2.get("tx_bytes", 0) >= rt1.get("tx_bytes", 0) + TRANSFER and rt2.get("rx_bytes", 0) > rt1.get("rx_bytes", 0),
              f"statistics grow (tx {rt1.get('tx_bytes')} -> {rt2.get('tx_bytes')}, "
              f"rx {rt1.get('rx_bytes')} -> {rt2.get('rx_bytes')})")
        rx_go = run(*rig.nsexec(rig.ns_server, "wg", "show", rig.wg_if, "transfer")).stdout.split()
        check(len(rx_go) == 3 and int(rx_go[1]) >= TRANSFER, f"wg show: the server received the transfer ({rx_go[1:]})")

        check(d.call("stop") == {"ok": None}, "stop succeeds")
        check(rig.interface_gone(), "stop removes the interface")
        check("KorvaneVPN" not in rig.routes() and "10.0.0.0/24" not in rig.routes(), "stop removes the routes")
        check(d.call("status") == {"ok": "Disconnected"}, "status after stop: Disconnected")
        check(d.call("runtime_status") == {"error": "Tunnel is not running"}, "runtime_status after stop")

        # A server key that is not the server's: no handshake within 10 s, nothing left behind.
        _, wrong_pub = keypair()
        t2 = time.monotonic()
        wrong = d.call("start", config=rig.config(server_pub=wrong_pub))
        took = time.monotonic() - t2
        check(wrong == {"error": "Handshake not completed in 10s"} and 10.0 <= took < 20.0,
              f"wrong server key: the start fails after {took:.1f} s ({wrong})")
        check(rig.interface_gone() and "10.0.0.0/24" not in rig.routes(), "wrong server key: nothing left behind")
        check(d.call("status") == {"ok": "Disconnected"}, "wrong server key: status Disconnected")
        d.close()

        with open(os.path.join(rig.data_dir, "tech.korvane.hub", "vpn.log")) as f:
            vpn_log = f.read()
        check("[vpn] ===== VPN STARTED OK =====" in vpn_log and "[vpn] WARNING: Handshake not completed in 10s" in vpn_log
              and "[vpn] Link up: KorvaneVPN" in vpn_log, "vpn.log holds the steps")
        check(rig.client_priv not in vpn_log and "Private key loaded (44 bytes base64)" in vpn_log,
              "vpn.log never holds the private key")

        # The recording fake ip.
        fake_dir = os.path.join(rig.tmp, "fake-bin")
        os.makedirs(fake_dir)
        with open(os.path.join(fake_dir, "ip"), "w") as f:
            f.write(FAKE_IP.replace("REAL_IP", shutil.which("ip")))
        os.chmod(os.path.join(fake_dir, "ip"), 0o755)
        env = dict(os.environ, PATH=fake_dir + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin"))

        def calls():
            path = os.path.join(fake_dir, "calls")
            lines = open(path).read().splitlines() if os.path.exists(path) else []
            if os.path.exists(path):
                os.unlink(path)
            return lines

        with open(os.path.join(fake_dir, "fail_address"), "w") as f:
            f.write("4\n")
        # A route of another interface in the way: the kernel refuses ours, and only that one.
        rig.client("route", "add", "10.0.0.0/24", "dev", rig.veth_client, "metric", "1")
        d = Driver(rig, env=env, tag="fake-ip")
        r = d.call("start", config=rig.config(allowed="10.0.0.0/24, 10.0.0.1, bogus"))
        rig.client("route", "del", "10.0.0.0/24", "dev", rig.veth_client, "metric", "1")
        got = calls()
        address_runs = [c for c in got if c.startswith("-4 address replace")]
        check(r == {"ok": ["10.0.0.1"]}, f"fake ip: four failed address attempts, one failed route ({r})")
        check(address_runs == ["-4 address replace 10.8.0.2/24 dev KorvaneVPN"] * 5, "fake ip: five address attempts")
        up = got.index("link set dev KorvaneVPN up") if "link set dev KorvaneVPN up" in got else -1
        first_route = next((i for i, c in enumerate(got) if " route add " in f" {c} "), -1)
        check(0 <= up < first_route, "fake ip: the link goes up before the routes")
        check(got.count("-4 -force -batch -") == 1 and not any("replace" in c for c in got if "route" in c)
              and "  route add 10.0.0.1/32 dev KorvaneVPN metric 1" in got and not any("bogus" in c for c in got),
              "fake ip: routes are added (never replaced) in one batch, bogus items never reach ip")
        with open(os.path.join(rig.tmp, "fake-ip.stderr"), "rb") as f:
            fake_log = f.read().decode(errors="replace")
        check("[vpn] netsh route failed for 10.0.0.0/24: RTNETLINK answers: File exists" in fake_log
              and "[vpn] Route added: 10.0.0.1/32 via KorvaneVPN metric=1" in fake_log,
              "fake ip: the refused route is named with the kernel's answer, the other one added")
        check(d.call("stop") == {"ok": None} and rig.interface_gone(), "fake ip: stop removes the interface")
        calls()
        with open(os.path.join(fake_dir, "fail_address"), "w") as f:
            f.write("5\n")
        r = d.call("start", config=rig.config())
        check(r == {"error": "Failed to set IP after 5 attempts: RTNETLINK answers: Operation not permitted"},
              f"fake ip: five failed address attempts fail the start ({r})")
        check(len([c for c in calls() if c.startswith("-4 address replace")]) == 5 and rig.interface_gone(),
              "fake ip: after five attempts the interface is gone")
        d.close()

        # A hub configuration of 4,001 networks (over 64 KiB of allowed_ips): every route set.
        many = [f"10.{100 + i // 150}.{100 + i % 150}.0/24" for i in range(4000)] + ["10.0.0.0/24"]
        allowed = ", ".join(many)
        assert len(allowed) > 65536
        d = Driver(rig, tag="many")
        t3 = time.monotonic()
        r = d.call("start", config=rig.config(allowed=allowed))
        took = time.monotonic() - t3
        table = [l for l in rig.routes().splitlines() if " dev KorvaneVPN " in l and l.rstrip().endswith(" metric 1")]
        check(r == {"ok": many}, f"{len(many)} networks ({len(allowed)} bytes): start answers every route "
                                 f"({took:.1f} s; {str(r)[:120]})")
        check(len(table) == len(many), f"{len(many)} networks: ip route shows {len(table)} routes on KorvaneVPN")
        check(d.call("stop") == {"ok": None} and rig.interface_gone(), f"{len(many)} networks: stop removes them")
        d.close()

        # The plugin's process is killed while the tunnel runs: the helper takes it down.
        d = Driver(rig, tag="killed")
        check(d.call("start", config=rig.config()) == {"ok": ["10.0.0.0/24"]}, "a tunnel for the kill check")
        d.proc.kill()
        d.proc.wait()
        gone = False
        for _ in range(100):
            if rig.interface_gone():
                gone = True
                break
            time.sleep(0.05)
        check(gone and "10.0.0.0/24" not in rig.routes(), "killing the plugin's process removes the interface and routes")
        d.stderr.close()

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all tunnel checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
