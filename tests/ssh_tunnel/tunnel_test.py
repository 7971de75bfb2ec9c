"""The SSH tunnel through the headless hub against the real thing: sshd on a test port behind
websockify with a bearer-token plugin (plain and TLS with a per-run authority), reached by the
real ssh and scp through the hub's local port.

    tunnel_test.py HARNESS
"""
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)

from checks import Checks, eventually  # noqa: E402
from harness import Harness  # noqa: E402
from peers import Peers, listening_ports  # noqa: E402
from testpki import TestPki  # noqa: E402

TOKEN = "tunnel-token-5b1f0c7e"
checks = Checks()


def check(name, ok, detail=""):
    checks.true(name, ok, detail)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def first_bytes(port, timeout=10):
    """What a plain client connecting to the port hears first (b"" when it is closed on it)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            return s.recv(64)
        except socket.timeout:
            return None


def main():
    if os.geteuid() != 0:
        print("skipped: sshd and a client of another user need root")
        return 77
    harness_path = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="korvane-ssh-") as folder:
        peers = Peers(folder)
        pki = TestPki(os.path.join(folder, "pki"))
        cert, key = pki.leaf("printer", dns=["localhost"], ips=["127.0.0.1"])
        try:
            ws_port = peers.websockify(TOKEN)
            wss_port = peers.websockify(TOKEN, cert, key)
            deployment = os.path.join(folder, "deployment.json")
            with open(deployment, "w") as f:
                json.dump({"tls_ca_file": pki.ca}, f)
            stderr_path = os.path.join(folder, "harness.stderr")
            hub = Harness([harness_path, "--deployment", deployment], dict(os.environ), stderr_path)
            try:
                scenario(hub, peers, folder, ws_port, wss_port, stderr_path)
            finally:
                hub.close()
            with open(stderr_path, encoding="utf-8", errors="replace") as f:
                err = f.read()
            check("the token never reaches a log line or an error text", TOKEN not in err, err[-2000:])
        finally:
            peers.stop()
    checks.finish()


def scenario(hub, peers, folder, ws_port, wss_port, stderr_path):
    def call(cmd, args=None):
        return Harness.outcome(hub.call(cmd, args or {}))

    def stderr_text():
        with open(stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def ssh_ok(port, *command, timeout=60):
        return subprocess.run(peers.ssh(port, *command), capture_output=True, timeout=timeout)

    base = "http://127.0.0.1:%d" % ws_port
    expect_2222 = port_free(2222)
    kind, value = call("open_ssh_tunnel", {"baseUrl": base, "token": TOKEN})
    check("open answers the port", kind == "ok" and isinstance(value, dict) and list(value) == ["port"], value)
    port = value["port"]
    if expect_2222:
        check("a free 2222 is the tunnel's port", port == 2222, port)
    check("the listener is on 127.0.0.1 only", listening_ports(hub.proc.pid) == {port}, listening_ports(hub.proc.pid))

    r = ssh_ok(port, "echo", "through-the-tunnel")
    check("ssh reaches sshd through the tunnel", r.returncode == 0 and r.stdout == b"through-the-tunnel\n", r)

    # 64 MiB both ways, checked by sha256sum on both sides.
    up = os.path.join(folder, "up.bin")
    with open(up, "wb") as f:
        f.write(os.urandom(64 << 20))
    remote = os.path.join(folder, "remote.bin")
    r = subprocess.run(peers.scp(port, up, "root@127.0.0.1:" + remote), capture_output=True, timeout=300)
    check("scp uploads 64 MiB", r.returncode == 0, r.stderr)
    r = ssh_ok(port, "sha256sum", remote)
    check("the host's sha256sum of the upload matches", r.stdout.split()[:1] == [sha256(up).encode()], r)
    down = os.path.join(folder, "down.bin")
    r = subprocess.run(peers.scp(port, "root@127.0.0.1:" + remote, down), capture_output=True, timeout=300)
    check("scp downloads 64 MiB", r.returncode == 0, r.stderr)
    check("the download's sha256sum matches", os.path.exists(down) and sha256(down) == sha256(up))
    for path in (up, down, remote):
        if os.path.exists(path):
            os.remove(path)

    # A connection of another user is closed before anything is sent; ours hears sshd.
    heard = first_bytes(port)
    check("a same-user client hears sshd's banner", heard is not None and heard.startswith(b"SSH-2.0-"), heard)
    mark = len(stderr_text())
    probe = ("import socket,sys\n"
             "s=socket.create_connection(('127.0.0.1',%d),timeout=10)\n"
             "d=s.recv(64)\n"
             "sys.stdout.write(repr(d))\n" % port)
    r = subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True, timeout=30,
                       user="nobody", group="nogroup", extra_groups=[])
    check("a client running as nobody is closed at once", r.returncode == 0 and r.stdout == b"b''", r)
    check("the refusal is logged without detail",
          eventually(lambda: "ssh tunnel: refused a local connection of another user" in stderr_text()[mark:]),
          stderr_text()[mark:])
    r = ssh_ok(port, "true")
    check("the listener goes on after a refusal", r.returncode == 0, r)

    # A wrong token: the host refuses the upgrade, ssh fails, the line names the status.
    kind, value = call("open_ssh_tunnel", {"baseUrl": base, "token": "wrong-token"})
    check("open with a wrong token still answers a port", kind == "ok", value)
    wrong_port = value["port"]
    mark = len(stderr_text())
    r = ssh_ok(wrong_port, "true", timeout=60)
    check("ssh fails with a wrong token", r.returncode != 0, r)
    want = "ssh: не удалось открыть туннель: 127.0.0.1:%d refused the upgrade with status 401" % ws_port
    check("the failure is printed with the host's status", eventually(lambda: want in stderr_text()[mark:]),
          stderr_text()[mark:])

    # 2222 held by another program: the system chooses.
    kind, value = call("close_ssh_tunnel")
    check("close answers null", (kind, value) == ("ok", None), value)
    check("close stops the listener", eventually(lambda: not listening_ports(hub.proc.pid)),
          listening_ports(hub.proc.pid))
    holder = socket.socket()
    # Connections of the closed tunnel may linger in TIME_WAIT on 2222.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        holder.bind(("127.0.0.1", 2222))
        holder.listen(1)
    except OSError:
        pass  # another program has it: the same case
    kind, value = call("open_ssh_tunnel", {"baseUrl": base, "token": TOKEN})
    other = value["port"] if kind == "ok" else None
    check("2222 taken: another port", other not in (None, 2222), value)
    r = ssh_ok(other, "echo", "other-port")
    check("the other port is tunnelled the same way", r.stdout == b"other-port\n", r)

    # Reopen while a session runs: the session goes on, the old listener is gone.
    session = subprocess.Popen(peers.ssh(other, "echo started; read line; echo survived $line"),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    started = session.stdout.readline()
    check("a session runs through the first tunnel", started == b"started\n", started)
    kind, value = call("open_ssh_tunnel", {"baseUrl": base, "token": TOKEN})
    newer = value["port"] if kind == "ok" else None
    check("the reopen answers a port", newer is not None, value)
    check("only the new listener is left",
          eventually(lambda: listening_ports(hub.proc.pid) == {newer}), listening_ports(hub.proc.pid))
    out, _ = session.communicate(b"well\n", timeout=60)
    check("the session survives the reopen", session.returncode == 0 and out == b"survived well\n",
          (session.returncode, out))
    r = ssh_ok(newer, "echo", "newer")
    check("the new tunnel works", r.stdout == b"newer\n", r)
    holder.close()

    # wss with the per-run authority; the scheme's letter case does not matter.
    for base_url in ("https://127.0.0.1:%d" % wss_port, "HTTPS://127.0.0.1:%d/" % wss_port):
        kind, value = call("open_ssh_tunnel", {"baseUrl": base_url, "token": TOKEN})
        check("open over wss (%s)" % base_url, kind == "ok", value)
        if kind == "ok":
            r = ssh_ok(value["port"], "echo", "over-tls")
            check("ssh over wss (%s)" % base_url, r.stdout == b"over-tls\n", r)

    # An address outside the printer network is refused and the running tunnel stays.
    before = listening_ports(hub.proc.pid)
    kind, value = call("open_ssh_tunnel", {"baseUrl": "http://8.8.8.8:%d" % ws_port, "token": TOKEN})
    check("a public ws host is refused",
          (kind, value) == ("error", "Blocked: ws://8.8.8.8:%d/orbelund/ssh is not a trusted tunnel endpoint" % ws_port),
          value)
    check("the refusal leaves the running tunnel", listening_ports(hub.proc.pid) == before, before)
    call("close_ssh_tunnel")


if __name__ == "__main__":
    sys.exit(main())
