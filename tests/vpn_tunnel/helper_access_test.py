"""Who may drive the VPN helper, with the helper installed as scripts/run installs it (mode 0750,
owner root, a group of its own, CAP_NET_ADMIN as a file capability) in a folder made here, and the
plugin's side (the tunnel driver beside it) run as another user (uid 65534) in a network namespace
made here, against wireguard-go:

  1. outside the group: every VPN operation answers "…: this user may not manage the VPN; add it
     to the korvane-vpn group", and no interface is made
  2. outside the group with the mode left open (the capability set by hand): the helper refuses
     the user itself (exit 4) before any tunnel work
  3. a member of the group connects and stops as root does; its own process holds no capability,
     only the helper does
  4. root connects and stops
Exit 77 without root, namespaces, /dev/net/tun, setcap/setpriv or wireguard-go.
"""
import argparse
import grp
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks  # noqa: E402
from tunnel_driver import TunnelDriver  # noqa: E402
from wg_rig import WgRig, keypair, require_tools, run, skip  # noqa: E402

CLIENT_VETH, SERVER_VETH = "10.231.9.1", "10.231.9.2"
OUTSIDER = 65534
REFUSED = "this user may not manage the VPN; add it to the korvane-vpn group"

checks = Checks()


def check(ok, what):
    checks.true(what, ok)
    if ok:
        print("ok   " + what, flush=True)


def free_gid():
    taken = {g.gr_gid for g in grp.getgrall()}
    return next(g for g in range(62000, 64000) if g not in taken)


def capabilities(pid):
    """CapPrm and CapEff of a process, as numbers."""
    caps = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("CapPrm", "CapEff"):
                caps[key] = int(value.strip(), 16)
    return caps


class Driver(TunnelDriver):
    """The plugin's side, as `user` with `groups` (root when none), in the client namespace."""

    def __init__(self, rig, user=None, groups=None, tag="driver"):
        prefix = []
        if user is not None:
            prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--groups=" + ",".join(map(str, groups)), "--"]
            if os.stat("/dev/net/tun").st_mode & 0o006 != 0o006:
                # A machine whose /dev/net/tun only root may open (most have it 0666): in a mount
                # namespace of this driver only, a node of the same device that the user may open.
                prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                          'mount -t tmpfs -o mode=0755 none "$1" && mknod -m 0666 "$1/tun" c 10 200 && '
                          'mount --bind "$1/tun" /dev/net/tun && shift && exec "$@"', "sh", rig.tun_dir, *prefix]
        super().__init__(rig, tag=tag, prefix=prefix)

    def pid(self):
        """The driver itself (ip netns exec, unshare, sh and setpriv replace themselves by exec)."""
        return self.proc.pid

    def helper_pid(self):
        with open(f"/proc/{self.pid()}/task/{self.pid()}/children") as f:
            children = f.read().split()
        return int(children[0]) if children else None


class Rig(WgRig):
    def __init__(self, driver, helper):
        super().__init__("kva", CLIENT_VETH, SERVER_VETH)
        os.chmod(self.tmp, 0o755)
        # The installed pair: the driver finds the helper beside itself.
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin, 0o755)
        self.driver = os.path.join(self.bin, "vpn_tunnel_driver")
        self.helper = os.path.join(self.bin, "korvane-vpn-helper")
        shutil.copy(driver, self.driver)
        shutil.copy(helper, self.helper)
        os.chmod(self.driver, 0o755)
        self.gid = free_gid()
        self.tun_dir = os.path.join(self.tmp, "tun")
        os.mkdir(self.tun_dir, 0o755)
        # The user's own files.
        home = os.path.join(self.tmp, "home")
        os.mkdir(home, 0o700)
        os.chown(home, OUTSIDER, OUTSIDER)
        self.data_dir = os.path.join(home, "data")
        self.key_file = os.path.join(home, "client.key")
        self.client_priv, self.client_pub = keypair()
        with open(self.key_file, "w") as f:
            f.write(self.client_priv + "\n")
        os.chown(self.key_file, OUTSIDER, OUTSIDER)

    def install(self, mode):
        # chown drops a file capability, so it comes first and setcap last, as in scripts/run.
        os.chown(self.helper, 0, self.gid)
        os.chmod(self.helper, mode)
        run("setcap", "cap_net_admin+ep", self.helper)

    def config(self):
        return {"endpoint": f"{SERVER_VETH}:51820", "server_pubkey": self.server_pub, "allowed_ips": "10.0.0.0/24",
                "address": "10.8.0.2/24", "dns": None, "mtu": 1420, "existing_profile_only": False}

    def interface_gone(self):
        return run("ip", "-n", self.ns_client, "link", "show", "KorvaneVPN", check=False).returncode != 0


def refused(answer):
    return "error" in answer and answer["error"].endswith(": " + REFUSED)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--helper", required=True)
    args = ap.parse_args()
    require_tools()
    for tool in ("setcap", "setpriv"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    with Rig(args.driver, args.helper) as rig:
        rig.setup_namespaces()
        rig.start_server(rig.client_pub, "10.8.0.2/32")
        rig.install(0o750)
        check(run("getcap", rig.helper).stdout.strip().endswith("cap_net_admin=ep"), "the helper holds cap_net_admin")

        # 1. Outside the group: exec refuses, and the plugin says why.
        d = Driver(rig, OUTSIDER, [OUTSIDER], "outsider")
        answers = {op: d.call(op) for op in ("is_available", "status", "runtime_status", "stop")}
        answers["start"] = d.call("start", config=rig.config())
        check(all(refused(a) for a in answers.values()), f"outside the group every operation is refused ({answers['start']})")
        check(answers["start"]["error"] == f"Failed to start the VPN helper {rig.helper}: {REFUSED}",
              "the refusal names the helper and the group")
        check(rig.interface_gone(), "outside the group no interface is made")
        d.close()

        # 2. The mode left open: the helper itself refuses before any tunnel work.
        rig.install(0o755)
        d = Driver(rig, OUTSIDER, [OUTSIDER], "open-mode")
        start = d.call("start", config=rig.config())
        check(refused(start), f"mode left open: the start is refused ({start})")
        check(rig.interface_gone(), "mode left open: no interface is made")
        d.close()
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        fd = theirs.fileno()
        direct = subprocess.run(rig.nsexec(rig.ns_client, "setpriv", f"--reuid={OUTSIDER}", f"--regid={OUTSIDER}",
                                           f"--groups={OUTSIDER}", "--", rig.helper),
                                preexec_fn=lambda: os.dup2(fd, 3), pass_fds=(3,), capture_output=True, text=True,
                                timeout=10)
        theirs.close()
        ours.close()
        check(direct.returncode == 4 and f"korvane-vpn-helper: refused: {REFUSED}" in direct.stderr,
              f"mode left open: the helper exits 4 with its reason ({direct.returncode}, {direct.stderr.strip()})")
        rig.install(0o750)

        # 3. A member of the group connects as root does; only the helper holds the capability.
        d = Driver(rig, OUTSIDER, [OUTSIDER, rig.gid], "member")
        started = d.call("start", config=rig.config())
        check(started == {"ok": ["10.0.0.0/24"]}, f"a member of the group connects ({started})")
        check(d.call("status") == {"ok": "Connected"}, "a member of the group: status Connected")
        helper_pid = d.helper_pid()
        plugin_caps = capabilities(d.pid())
        helper_caps = capabilities(helper_pid) if helper_pid else {}
        check(plugin_caps == {"CapPrm": 0, "CapEff": 0}, f"the plugin's process holds no capability ({plugin_caps})")
        net_admin = 1 << 12
        check(helper_caps.get("CapEff", 0) & net_admin != 0 and helper_caps.get("CapEff") == net_admin,
              f"the helper holds CAP_NET_ADMIN and nothing else ({helper_caps})")
        check(d.call("stop") == {"ok": None} and rig.interface_gone(), "a member of the group: stop removes the interface")
        d.close()

        # 4. Root.
        d = Driver(rig, tag="root")
        check(d.call("start", config=rig.config()) == {"ok": ["10.0.0.0/24"]}, "root connects")
        check(d.call("stop") == {"ok": None} and rig.interface_gone(), "root: stop removes the interface")
        d.close()

    checks.finish()


if __name__ == "__main__":
    main()
