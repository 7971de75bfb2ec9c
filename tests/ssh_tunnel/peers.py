"""The real peers of the tunnel tests, each started by the test and stopped with it: sshd on a
test port with a generated host key, websockify in front of it with a bearer-token plugin (plain
or TLS), and the ssh/scp command lines that trust exactly that host key."""
import os
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SSHD = "/usr/sbin/sshd"
WEBSOCKIFY = "/usr/bin/websockify"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("peer exited with %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("peer never listened on %d" % port)


def listening_ports(pid):
    """Ports that process `pid` listens on at 127.0.0.1."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    with open("/proc/%d/net/tcp" % pid) as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A" and fields[1].startswith("0100007F:") and fields[9] in inodes:
                ports.add(int(fields[1][9:], 16))
    return ports


class Peers:
    """sshd and websockify; `stop()` ends both."""

    def __init__(self, folder):
        self.folder = folder
        self.procs = []
        os.makedirs(folder, exist_ok=True)
        p = lambda name: os.path.join(folder, name)
        self.host_key, self.client_key = p("host_key"), p("client_key")
        for key in (self.host_key, self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        with open(self.client_key + ".pub") as f, open(p("authorized_keys"), "w") as out:
            out.write(f.read())
        with open(self.host_key + ".pub") as f:
            host_pub = f.read().split()
        self.known_hosts = p("known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write("korvane-test-sshd %s %s\n" % (host_pub[0], host_pub[1]))
        self.token_file = p("token")
        self.sshd_port = free_port()
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        config = p("sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "Port %d" % self.sshd_port,
                "ListenAddress 127.0.0.1",
                "HostKey " + self.host_key,
                "PidFile " + p("sshd.pid"),
                "AuthorizedKeysFile " + p("authorized_keys"),
                "PermitRootLogin prohibit-password",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "UsePAM no",
                "StrictModes no",
                "Subsystem sftp /usr/lib/openssh/sftp-server",
                "LogLevel ERROR",
                ""]))
        self.sshd_log = open(p("sshd.log"), "ab")
        sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdout=self.sshd_log, stderr=self.sshd_log)
        self.procs.append(sshd)
        wait_listening(self.sshd_port, sshd)

    def websockify(self, token, cert=None, key=None, auth=True):
        """A websockify in front of sshd; its port."""
        with open(self.token_file, "w") as f:
            f.write(token)
        port = free_port()
        argv = [WEBSOCKIFY]
        if auth:
            argv += ["--auth-plugin", "bearer_auth.BearerToken", "--auth-source", self.token_file]
        if cert:
            argv += ["--cert", cert, "--key", key, "--ssl-only"]
        argv += ["127.0.0.1:%d" % port, "127.0.0.1:%d" % self.sshd_port]
        env = dict(os.environ, PYTHONPATH=HERE)
        log = open(os.path.join(self.folder, "websockify-%d.log" % port), "ab")
        proc = subprocess.Popen(argv, stdout=log, stderr=log, env=env)
        self.procs.append(proc)
        wait_listening(port, proc)
        return port

    def ssh_options(self, port):
        return ["-F", "/dev/null", "-i", self.client_key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + self.known_hosts,
                "-o", "HostKeyAlias=korvane-test-sshd", "-o", "ConnectTimeout=20", "-o", "LogLevel=ERROR"]

    def ssh(self, port, *command):
        return ["ssh"] + self.ssh_options(port) + ["-p", str(port), "root@127.0.0.1"] + list(command)

    def scp(self, port, source, target):
        return ["scp", "-q"] + self.ssh_options(port) + ["-P", str(port), source, target]

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.sshd_log.close()
