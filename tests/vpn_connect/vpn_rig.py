"""Two network namespaces joined by veth, made for one test run:

  client  10.231.9.1 (veth)  the headless runner with the real VPN plugin, the hub stand-in on its
                             own loopback (HTTPS, a test authority made for this run)
  server  10.231.9.2 (veth)  wireguard-go with 10.0.0.1/24 and a UDP echo on 10.0.0.1:9000

The client's key pair is made by the plugin: the rig reads it from the registration request the
hub stand-in records and adds that peer to the server. Everything made here goes at the end.
"""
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

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(TESTS, "support"))
from harness import Harness  # noqa: E402

SKIP = 77
CLIENT_VETH, SERVER_VETH = "10.231.9.1", "10.231.9.2"
TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0ZXN0In0.c2lnbmF0dXJl"

ECHO = r"""
import socket, sys, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("10.0.0.1", 9000))
print("ready", flush=True)
u.settimeout(1.0)
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    try:
        data, addr = u.recvfrom(65536)
        u.sendto(data, addr)
    except socket.timeout:
        pass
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
            sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
"""


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def run(*args, check=True, timeout=30):
    return subprocess.run(list(args), check=check, timeout=timeout, capture_output=True, text=True)


def keypair():
    k = X25519PrivateKey.generate()
    raw = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode(), base64.b64encode(pub).decode()


def require_tools():
    if os.geteuid() != 0:
        skip("needs root for network namespaces")
    if not os.path.exists("/dev/net/tun"):
        skip("no /dev/net/tun")
    for tool in ("ip", "wg", "wireguard-go", "openssl"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")


class Hub:
    """tests/vpn_hub/hub.py in the client namespace."""

    def __init__(self, rig):
        self.proc = subprocess.Popen(rig.nsexec(rig.ns_client, sys.executable, os.path.join(TESTS, "vpn_hub", "hub.py")),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        rig.procs.append(self.proc)
        self.info = json.loads(self.proc.stdout.readline())
        self.origin = f"https://127.0.0.1:{self.info['hub']}"

    def _ask(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def script(self, *replies):
        self._ask({"op": "script", "server": "hub", "replies": list(replies)})

    def records(self):
        return self._ask({"op": "records"})["records"]


class Rig:
    def __init__(self, runner):
        self.runner = runner
        tag = uuid.uuid4().hex[:6]
        self.ns_client, self.ns_server = f"kvq-c-{tag}", f"kvq-s-{tag}"
        self.veth_client, self.veth_server = f"kqc{tag}", f"kqs{tag}"
        self.wg_if = f"kqw{tag}"
        self.tmp = tempfile.mkdtemp(prefix="korvane-vpn-connect-")
        self.home = os.path.join(self.tmp, "home")
        self.procs, self.namespaces = [], []
        self.server_priv, self.server_pub = keypair()
        self.peers = []
        self.hub = None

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
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        sock = f"/var/run/wireguard/{self.wg_if}.sock"
        if os.path.exists(sock):
            os.unlink(sock)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def nsexec(self, ns, *args):
        return ["ip", "netns", "exec", ns, *args]

    def setup(self, echo_seconds=200):
        for ns in (self.ns_client, self.ns_server):
            if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
                skip("cannot make a network namespace")
            self.namespaces.append(ns)
        run("ip", "-n", self.ns_client, "link", "add", self.veth_client, "type", "veth", "peer", "name",
            self.veth_server, "netns", self.ns_server)
        for ns, dev, addr in ((self.ns_client, self.veth_client, CLIENT_VETH),
                              (self.ns_server, self.veth_server, SERVER_VETH)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
        log = open(os.path.join(self.tmp, "wireguard-go.log"), "w")
        go = subprocess.Popen(self.nsexec(self.ns_server, "wireguard-go", "-f", self.wg_if), stdout=log, stderr=log)
        self.procs.append(go)
        for _ in range(100):
            if run(*self.nsexec(self.ns_server, "wg", "show", self.wg_if), check=False).returncode == 0:
                break
            if go.poll() is not None:
                skip("wireguard-go could not start")
            time.sleep(0.05)
        else:
            skip("wireguard-go did not come up")
        server_key = os.path.join(self.tmp, "server.key")
        with open(server_key, "w") as f:
            f.write(self.server_priv + "\n")
        run(*self.nsexec(self.ns_server, "wg", "set", self.wg_if, "private-key", server_key, "listen-port", "51820"))
        run("ip", "-n", self.ns_server, "addr", "add", "10.0.0.1/24", "dev", self.wg_if)
        run("ip", "-n", self.ns_server, "link", "set", self.wg_if, "up")
        run("ip", "-n", self.ns_server, "route", "add", "10.8.0.0/24", "dev", self.wg_if)
        echo = subprocess.Popen(self.nsexec(self.ns_server, sys.executable, "-c", ECHO, str(echo_seconds)),
                                stdout=subprocess.PIPE, text=True)
        self.procs.append(echo)
        if echo.stdout.readline().strip() != "ready":
            raise RuntimeError("the UDP echo did not start")
        self.hub = Hub(self)
        self.deployment = os.path.join(self.tmp, "deployment.json")
        with open(self.deployment, "w") as f:
            json.dump({"hub_origin": self.hub.origin, "tls_ca_file": self.hub.info["ca"]}, f)

    def config_reply(self, server_pub=None, allowed=("10.0.0.0/24",), delay=0):
        body = {"server_public_key": server_pub or self.server_pub, "server_endpoint": f"{SERVER_VETH}:51820",
                "client_ip": "10.8.0.2/24", "allowed_ips": list(allowed), "mtu": 1420}
        return {"status": 200, "body": json.dumps(body), "headers": {"Content-Type": "application/json"},
                "delay": delay}

    def register_reply(self):
        body = {"success": True, "server_public_key": self.server_pub, "server_endpoint": f"{SERVER_VETH}:51820",
                "client_ip": "10.8.0.2/24", "device_id": "dev-1"}
        return {"status": 200, "body": json.dumps(body), "headers": {"Content-Type": "application/json"}}

    def add_peer(self, public_key):
        for old in self.peers:
            run(*self.nsexec(self.ns_server, "wg", "set", self.wg_if, "peer", old, "remove"))
        self.peers = [public_key]
        run(*self.nsexec(self.ns_server, "wg", "set", self.wg_if, "peer", public_key, "allowed-ips", "10.8.0.2/32"))

    def runner_env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "DISPLAY", "WAYLAND"))}
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   XDG_RUNTIME_DIR=os.path.join(self.tmp, "run"))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        return env

    def start_runner(self, tag="runner"):
        h = Harness(self.nsexec(self.ns_client, self.runner, "--product-plugins", "--deployment", self.deployment),
                    env=self.runner_env(), stderr_path=os.path.join(self.tmp, f"{tag}.stderr"))
        self.procs.append(h.proc)
        return h

    def stderr_text(self, tag="runner"):
        with open(os.path.join(self.tmp, f"{tag}.stderr"), errors="replace") as f:
            return f.read()

    def record_path(self):
        return os.path.join(self.home, ".config", "tech.korvane.hub", "registration_state.json")

    def key_path(self):
        return os.path.join(self.home, ".local", "share", "tech.korvane.hub", ".wg_private_key")

    def record_text(self):
        with open(self.record_path()) as f:
            return f.read()

    def client(self, *args):
        return run("ip", "-n", self.ns_client, *args, check=False)

    def interface_gone(self):
        return self.client("link", "show", "KorvaneVPN").returncode != 0

    def routes(self):
        return self.client("-4", "route", "show").stdout

    def udp_echo(self):
        return run(*self.nsexec(self.ns_client, sys.executable, "-c", UDP_CLIENT), check=False).returncode == 0

    def peer_from_registration(self, timeout=15):
        """Waits for the plugin's registration request, adds its key to the server; the requests seen."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            seen += self.hub.records()
            for r in seen:
                if r["method"] == "POST" and r["path"] == "/register":
                    self.add_peer(json.loads(r["body"])["public_key"])
                    return seen
            time.sleep(0.02)
        raise AssertionError(f"no registration request within {timeout} s: {seen}")
