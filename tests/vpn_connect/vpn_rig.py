"""Two network namespaces joined by veth, made for one test run:

  client  10.231.9.1 (veth)  the headless runner with the real VPN plugin, the hub stand-in on its
                             own loopback (HTTPS, a test authority made for this run)
  server  10.231.9.2 (veth)  wireguard-go with 10.0.0.1/24 and a UDP echo on 10.0.0.1:9000

The client's key pair is made by the plugin: the rig reads it from the registration request the
hub stand-in records and adds that peer to the server. Everything made here goes at the end.
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(TESTS, "support"))
from harness import Harness  # noqa: E402
from wg_rig import SKIP, WgRig, keypair, require_tools, run, skip  # noqa: E402,F401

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


class Hub:
    """tests/vpn_hub/hub.py in the client namespace."""

    def __init__(self, rig):
        folder = os.path.join(rig.tmp, "hub")
        self.proc = subprocess.Popen(rig.nsexec(rig.ns_client, sys.executable, os.path.join(TESTS, "vpn_hub", "hub.py"),
                                                folder),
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


class Rig(WgRig):
    def __init__(self, runner):
        super().__init__("kvq", CLIENT_VETH, SERVER_VETH)
        self.runner = runner
        self.home = os.path.join(self.tmp, "home")
        self.peers = []
        self.hub = None

    def setup(self, echo_seconds=200):
        self.setup_namespaces()
        self.start_server()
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
