"""A per-run test authority and the server certificates it signs, for the TLS stand-ins.

    pki = TestPki(folder)
    cert, key = pki.leaf("hub")                  # localhost and 127.0.0.1
    cert, key = pki.leaf("other", dns=["other.korvane.test"], ips=[])
    pki.ca                                       # the file the hub is told to trust
"""
import os
import subprocess


class TestPki:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.ca = os.path.join(folder, "ca.pem")
        self._ca_key = os.path.join(folder, "ca.key")
        self._run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", self._ca_key, "-out", self.ca, "-days", "2", "-subj", "/CN=Korvane Test CA")

    def leaf(self, name, dns=("localhost",), ips=("127.0.0.1",)):
        """(certificate file, key file) for a server with these names."""
        p = lambda ext: os.path.join(self.folder, f"{name}.{ext}")
        names = [f"DNS:{d}" for d in dns] + [f"IP:{i}" for i in ips]
        with open(p("cnf"), "w") as f:
            f.write("[leaf]\nsubjectAltName=%s\n" % ",".join(names))
        self._run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p("key"),
                  "-out", p("csr"), "-subj", f"/CN={name}")
        self._run("x509", "-req", "-in", p("csr"), "-CA", self.ca, "-CAkey", self._ca_key, "-CAcreateserial",
                  "-days", "2", "-extfile", p("cnf"), "-extensions", "leaf", "-out", p("pem"))
        return p("pem"), p("key")

    @staticmethod
    def _run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
