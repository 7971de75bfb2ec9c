"""A Bambu printer's side for tests: a per-run test authority whose leaf carries the serial,
mosquitto as the printer's TLS broker (the access code as the bblp password), the fake printer
behind it and SSDP announcements. `wrap` puts a command into the printer's network namespace
(the identity when the test already runs in one)."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(*argv):
    subprocess.run(list(argv), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_authority(d, serial):
    """Writes root.pem/root.der and a leaf (leaf.pem, leaf.key) for `serial`; returns root.der."""
    cnf = os.path.join(d, "ca.cnf")
    with open(cnf, "w") as f:
        f.write("[req]\ndistinguished_name = dn\nprompt = no\nstring_mask = default\nutf8 = yes\n[dn]\n"
                "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                "subjectKeyIdentifier = hash\n")
    with open(os.path.join(d, "leaf.ext"), "w") as f:
        f.write("[ext]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                "extendedKeyUsage = serverAuth\n")
    p = lambda name: os.path.join(d, name)  # noqa: E731
    for key in ("root.key", "leaf.key"):
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", p(key))
    run("openssl", "req", "-config", cnf, "-x509", "-new", "-key", p("root.key"), "-subj",
        "/O=Korvane Test/CN=Test Root", "-days", "3650", "-extensions", "ca_ext", "-out", p("root.pem"), "-sha256")
    run("openssl", "req", "-config", cnf, "-new", "-key", p("leaf.key"), "-subj", "/CN=" + serial,
        "-out", p("leaf.csr"))
    run("openssl", "x509", "-req", "-in", p("leaf.csr"), "-CA", p("root.pem"), "-CAkey", p("root.key"),
        "-set_serial", "1", "-days", "30", "-out", p("leaf.pem"), "-sha256", "-extfile", p("leaf.ext"),
        "-extensions", "ext")
    run("openssl", "x509", "-in", p("root.pem"), "-outform", "DER", "-out", p("root.der"))
    return p("root.der")


class Printer:
    """mosquitto listening with TLS on port 8883 of every address in `hosts` (and plainly on
    127.0.0.1:1883 for the fake printer), and the fake printer. Needs make_authority(d, …) first."""

    def __init__(self, d, serial, code, hosts, mosquitto, passwd_tool, wrap=lambda argv: argv):
        self.d, self.serial, self.wrap = d, serial, wrap
        self.children = []
        passwd = os.path.join(d, "passwd")
        run(passwd_tool, "-b", "-c", passwd, "bblp", code)
        run(passwd_tool, "-b", passwd, "printer", "printer-pw")
        with open(os.path.join(d, "acl"), "w") as f:
            f.write("user bblp\ntopic read device/+/report\ntopic write device/+/request\n"
                    "user printer\ntopic readwrite device/#\n")
        tls = "certfile {0}/leaf.pem\nkeyfile {0}/leaf.key\n".format(d)
        conf = os.path.join(d, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"per_listener_settings false\nallow_anonymous false\npersistence false\n"
                    f"password_file {passwd}\nacl_file {d}/acl\nuser root\nlog_dest file {d}/mosquitto.log\n"
                    + "".join(f"listener 8883 {h}\n{tls}" for h in hosts) + "listener 1883 127.0.0.1\n")
        self.children.append(subprocess.Popen(wrap([mosquitto, "-c", conf])))
        self.log = open(os.path.join(d, "printer.log"), "w+")
        self.children.append(subprocess.Popen(
            wrap([sys.executable, "-u", os.path.join(HERE, "fleet_printer.py"), "--port", "1883",
                  "--serial", serial, "--user", "printer", "--password", "printer-pw"]),
            stdout=self.log, stderr=subprocess.STDOUT))
        self.wait_for("READY", 30)

    def lines(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read().splitlines()

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines()):
                return
            time.sleep(0.05)
        raise AssertionError(f"the fake printer never printed {text!r}")

    def announce(self, source):
        """One NOTIFY multicast from `source`."""
        run(*self.wrap([sys.executable, os.path.join(HERE, "announce.py"), self.serial, source]))

    def broker_log(self):
        with open(os.path.join(self.d, "mosquitto.log")) as f:
            return f.read()

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
