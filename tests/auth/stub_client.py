"""Starts identity_stub.py with a certificate of the run's test authority and talks to its test
controls.

    stub = Stub(pki)                  # listening on 127.0.0.1
    stub.origin                       # https://127.0.0.1:PORT
    code = stub.mint_code(verifier)   # a finished sign-in for that PKCE verifier
    stub.requests(), stub.issued(), stub.stats(), stub.stop()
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
    def __init__(self, pki, name="identity"):
        self.cert, self.key = pki.leaf(name)
        self._ssl = ssl.create_default_context(cafile=pki.ca)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "identity_stub.py"), self.cert, self.key,
                                      CLIENT_ID], stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())
        self.origin = f"https://127.0.0.1:{self.port}"
        self.client_id = CLIENT_ID

    def control(self, path, data=None):
        body = None if data is None else json.dumps(data).encode()
        req = urllib.request.Request(self.origin + "/_test/" + path, data=body, method="POST" if body else "GET")
        with urllib.request.urlopen(req, context=self._ssl, timeout=10) as r:
            return json.loads(r.read())

    def mint_code(self, verifier):
        return self.control("mint_code", {"code_challenge": challenge(verifier)})["code"]

    def requests(self):
        return self.control("requests")

    def issued(self):
        return self.control("issued")

    def stats(self):
        return self.control("stats")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
