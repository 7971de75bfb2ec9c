"""Starts identity_stub.py with a certificate of the run's test authority and talks to its test
controls.

    stub = Stub(pki)                  # listening on 127.0.0.1
    stub = Stub(pki, foreign=True)    # and a second origin on another port (stub.foreign_origin)
    stub.origin                       # https://127.0.0.1:PORT
    code = stub.mint_code(verifier)   # a finished sign-in for that PKCE verifier
    stub.user(...), stub.provider(...), stub.config(...), stub.confirm_email()
    stub.requests(), stub.foreign_requests(), stub.issued(), stub.stats(), stub.stop()
"""
import base64
import hashlib
import json
import os
import ssl
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_ID = "korvanetestclient0000000000000000000000a"


def challenge(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


class Stub:
    def __init__(self, pki, name="identity", foreign=False):
        self.cert, self.key = pki.leaf(name)
        self._ssl = ssl.create_default_context(cafile=pki.ca)
        argv = [sys.executable, os.path.join(HERE, "identity_stub.py"), self.cert, self.key, CLIENT_ID]
        if foreign:
            argv += ["--foreign", *pki.leaf(name + "-foreign")]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())
        self.origin = f"https://127.0.0.1:{self.port}"
        self.foreign_origin = f"https://127.0.0.1:{int(self.proc.stdout.readline())}" if foreign else None
        self.client_id = CLIENT_ID

    def control(self, path, data=None):
        body = None if data is None else json.dumps(data).encode()
        req = urllib.request.Request(self.origin + "/_test/" + path, data=body, method="POST" if body else "GET")
        with urllib.request.urlopen(req, context=self._ssl, timeout=10) as r:
            return json.loads(r.read())

    def mint_code(self, verifier):
        return self.control("mint_code", {"code_challenge": challenge(verifier)})["code"]

    def config(self, **values):
        return self.control("config", values)

    def user(self, username, email, password, **more):
        return self.control("user", {"username": username, "email": email, "password": password, **more})

    def provider(self, slug, name, user, **more):
        return self.control("provider", {"slug": slug, "name": name, "user": user, **more})

    def confirm_email(self, email=None):
        return self.control("confirm_email", {"email": email})["callback"]

    def requests(self):
        return self.control("requests")

    def foreign_requests(self):
        return self.control("foreign_requests")

    def issued(self):
        return self.control("issued")

    def stats(self):
        return self.control("stats")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
