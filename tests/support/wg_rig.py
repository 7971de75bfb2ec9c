"""Two network namespaces made for one test run and joined by veth, with wireguard-go as the VPN
server in one of them (10.0.0.1/24 on its interface, a route to the clients' 10.8.0.0/24).
Everything made here goes when the rig is left.

    with WgRig("kvt", client_veth, server_veth) as rig:
        rig.setup_namespaces()
        rig.start_server(peer_public_key, "10.8.0.2/32")
"""
import base64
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


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def run(*args, check=True, timeout=30):
    return subprocess.run(list(args), check=check, timeout=timeout, capture_output=True, text=True)


def keypair():
    """(private, public) in WireGuard's base64."""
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


class WgRig:
    def __init__(self, prefix, client_veth, server_veth):
        tag = uuid.uuid4().hex[:6]
        self.ns_client, self.ns_server = f"{prefix}-c-{tag}", f"{prefix}-s-{tag}"
        short = prefix[0] + prefix[-1]
        self.veth_client, self.veth_server = f"{short}c{tag}", f"{short}s{tag}"
        self.wg_if = f"{short}w{tag}"
        self.client_veth_address, self.server_veth_address = client_veth, server_veth
        self.tmp = tempfile.mkdtemp(prefix=f"korvane-{prefix}-")
        self.procs, self.namespaces = [], []
        self.server_priv, self.server_pub = keypair()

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

    def setup_namespaces(self):
        for ns in (self.ns_client, self.ns_server):
            if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
                skip("cannot make a network namespace")
            self.namespaces.append(ns)
        run("ip", "-n", self.ns_client, "link", "add", self.veth_client, "type", "veth", "peer", "name",
            self.veth_server, "netns", self.ns_server)
        for ns, dev, addr in ((self.ns_client, self.veth_client, self.client_veth_address),
                              (self.ns_server, self.veth_server, self.server_veth_address)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")

    def start_server(self, peer_public_key=None, peer_allowed_ips=None):
        """wireguard-go listening on 51820 of the server namespace, with one peer when given."""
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
        peer = ["peer", peer_public_key, "allowed-ips", peer_allowed_ips] if peer_public_key else []
        run(*self.nsexec(self.ns_server, "wg", "set", self.wg_if, "private-key", server_key, "listen-port", "51820",
                         *peer))
        run("ip", "-n", self.ns_server, "addr", "add", "10.0.0.1/24", "dev", self.wg_if)
        run("ip", "-n", self.ns_server, "link", "set", self.wg_if, "up")
        run("ip", "-n", self.ns_server, "route", "add", "10.8.0.0/24", "dev", self.wg_if)
