"""The sign-in plugin through the headless runner against the identity stand-in: a session made
by a code exchange, the offline rule, one refresh for a revoked token, one grant for twenty
concurrent refreshes, logout, paired tokens, and no token, cookie or code in the token files or
in the log. Runs with the key file and, when dbus-run-session and gnome-keyring are there, again
inside a keyring session of its own (the Secret Service)."""
import argparse
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from checks import Checks  # noqa: E402
from harness import Harness, home_env  # noqa: E402
from stub_client import Stub  # noqa: E402
from testpki import TestPki  # noqa: E402

WITH_KEYRING = os.path.join(HERE, "..", "support", "with-keyring")

check = Checks()

LABEL_SOURCE = {"kind": "moonraker", "printerId": "p1", "recordingId": "42", "version": "3", "title": "Benchy",
                "sha256": None}
LABEL_REVIEW = {"verdict": "defect", "duration": 600.0,
                "defects": [{"start": 12.25, "end": 30.0, "kind": "stringing", "point": {"time": 20.5, "x": 0.5, "y": 0.25}}],
                "note": "", "printerModel": "P1S", "material": "PLA", "camera": "top",
                "cameraPosition": {"xPercent": 50.0, "yPercent": 25.0}}


class Run:
    """One home, one stand-in, the runner started as often as a scenario needs."""

    def __init__(self, args, home, env, label):
        self.args, self.home, self.env, self.label = args, home, env, label
        self.pki = TestPki(os.path.join(home, "pki"))
        self.log = os.path.join(home, "stderr.log")
        self.issued = set()
        self.stub = None
        self.start_stub()

    def start_stub(self):
        self.stub = Stub(self.pki)
        self.deployment = os.path.join(self.home, "deployment.json")
        with open(self.deployment, "w") as f:
            json.dump({"identity_server_origin": self.stub.origin, "identity_client_id": self.stub.client_id,
                       "tls_ca_file": self.pki.ca}, f)

    def stop_stub(self):
        self.issued.update(self.stub.issued())
        self.stub.stop()

    def harness(self):
        return Harness([self.args.harness, "--product-plugins", "--deployment", self.deployment], env=self.env,
                       stderr_path=self.log)

    def calls(self, *requests):
        h = self.harness()
        out = [h.result(h.send(cmd, args or {})) for cmd, args in requests]
        h.close()
        return out

    def exchange(self):
        verifier = secrets.token_urlsafe(32)
        code = self.stub.mint_code(verifier)
        with open(self.log, "ab") as err:
            p = subprocess.run([self.args.exchange, self.deployment, code, verifier], env=self.env,
                               stdout=subprocess.PIPE, stderr=err, timeout=60)
        return json.loads(p.stdout), code, verifier

    def stderr(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()


def scenario(args, label, env, home, expect_tag):
    r = Run(args, home, env, label)
    auth_dir = os.path.join(home, "config", "tech.korvane.hub", "auth")
    L = lambda s: f"{label}: {s}"  # noqa: E731
    try:
        (first,) = r.calls(("plugin:auth|status", None))
        check.eq(L("empty store: unauthenticated"), first, ("ok", {"status": "unauthenticated"}))
        check.eq(L("empty store: no request"), r.stub.requests(), [])

        status, code, verifier = r.exchange()
        check.eq(L("code exchange signs in"), status.get("status"), "authenticated")
        check.eq(L("the profile"), status.get("userInfo"),
                 {"email": "anna@example.test", "name": "Anna Test", "preferred_username": "anna"})
        reqs = r.stub.requests()
        check.eq(L("token then userinfo"), [(q["method"], q["path"]) for q in reqs],
                 [("POST", "/application/o/token/"), ("GET", "/application/o/userinfo/")])
        form = urllib.parse.parse_qsl(reqs[0]["body"])
        check.eq(L("the code grant's fields in order"), form,
                 [("grant_type", "authorization_code"), ("client_id", r.stub.client_id), ("code", code),
                  ("redirect_uri", "korvanehub://callback"), ("code_verifier", verifier)])
        check.eq(L("bearer token on userinfo"), reqs[1]["headers"].get("authorization"), "Bearer " + status["token"])

        (st,) = r.calls(("plugin:auth|status", None))
        check.eq(L("status answers the session"), st, ("ok", status))
        raw = open(os.path.join(auth_dir, "access_token"), "rb").read()
        check.eq(L("token file protected by the expected store"), (raw[:1], raw[5]), (b"\xff", expect_tag))

        # The annotation commands bind to the account of the stored token.
        labels = r.calls(("velquist_labels_save", {"source": LABEL_SOURCE, "review": LABEL_REVIEW, "expectedRevision": 0}),
                         ("velquist_labels_list", None))
        check.eq(L("annotations of the signed-in account"),
                 [(k, v["revision"] if k == "ok" and isinstance(v, dict) else v) for k, v in labels[:1]], [("ok", 1)])
        check.eq(L("the account's list"), (labels[1][0], len(labels[1][1])), ("ok", 1))

        # A revoked access token: status refreshes exactly once.
        r.stub.control("revoke", {"all_access": True})
        before = r.stub.stats()["refresh_grants"]
        (renewed,) = r.calls(("plugin:auth|status", None))
        check.eq(L("revoked token: still authenticated"), renewed[1].get("status"), "authenticated")
        check.true(L("revoked token: a new token"), renewed[1].get("token") != status["token"])
        check.eq(L("revoked token: one grant"), r.stub.stats()["refresh_grants"] - before, 1)
        check.true(L("the refresh line"), "[auth] refresh succeeded" in r.stderr())

        # Twenty refreshes at once in a fresh runner: one grant, every caller the same new token.
        before = r.stub.stats()
        h = r.harness()
        ids = [h.send("plugin:auth|refresh") for _ in range(20)]
        answers = [h.result(i) for i in ids]
        h.close()
        after = r.stub.stats()
        check.eq(L("20 refreshes: one grant"), after["refresh_grants"] - before["refresh_grants"], 1)
        check.eq(L("20 refreshes: no reuse seen"), after["reuse_detected"], before["reuse_detected"])
        check.eq(L("20 refreshes: all authenticated"),
                 [a for a in answers if a[0] != "ok" or a[1].get("status") != "authenticated"], [])
        check.eq(L("20 refreshes: one token"), len({a[1]["token"] for a in answers if a[0] == "ok"}), 1)
        check.true(L("the rotation line"), "[auth] refresh: taking tokens rotated moments ago" in r.stderr())

        # Paired tokens, and a refused sign-in that leaves the session as it was.
        paired = r.calls(("plugin:auth|save_paired_token", {"printerId": "p1", "token": "pair-secret-1"}),
                         ("plugin:auth|get_paired_token", {"printerId": "p1"}),
                         ("plugin:auth|get_paired_token", {"printerId": "nobody"}),
                         ("plugin:auth|delete_paired_token", {"printerId": "nobody"}),
                         ("plugin:auth|save_paired_token", {"printerId": "p2"}),
                         ("plugin:auth|login_native", {"username": "u", "password": "p"}))
        check.eq(L("paired tokens"), paired[:4], [("ok", None), ("ok", "pair-secret-1"), ("ok", None), ("ok", None)])
        check.eq(L("a missing argument"), paired[4],
                 ("error", "invalid args `token` for command `plugin:auth|save_paired_token`: "
                           "command plugin:auth|save_paired_token missing required key token"))
        check.eq(L("a sign-in of a user the server does not know"), paired[5],
                 ("error", "Login failed: Неверный логин или пароль."))
        r.issued.add("pair-secret-1")

        # Offline: a short-lived token, then the stand-in goes away.
        r.stub.control("config", {"access_ttl": 4})
        r.stub.control("revoke", {"all_access": True})
        (short,) = r.calls(("plugin:auth|status", None))
        check.eq(L("short-lived session"), short[1].get("status"), "authenticated")
        r.stop_stub()
        (offline,) = r.calls(("plugin:auth|status", None))
        check.eq(L("offline: kept from the cache"), offline, short)
        check.true(L("offline line"), "[auth] auth server unreachable (Offline: error sending request for url (" in
                   r.stderr())
        time.sleep(5)
        (expired,) = r.calls(("plugin:auth|status", None))
        check.eq(L("offline and expired: unauthenticated"), expired, ("ok", {"status": "unauthenticated"}))

        # Logout, then restore: nothing is sent.
        r.start_stub()
        out = r.calls(("plugin:auth|logout", None), ("plugin:auth|restore_session", None),
                      ("plugin:auth|status", None), ("plugin:auth|get_token", None))
        check.eq(L("logout and restore"), out, [("ok", None), ("ok", {"status": "unauthenticated"}),
                                                ("ok", {"status": "unauthenticated"}), ("error", "Not authenticated")])
        check.eq(L("no request after logout"), r.stub.requests(), [])
        check.eq(L("files after logout"), sorted(f for f in os.listdir(auth_dir) if not f.endswith(".lock")),
                 ["logged_out", "paired_tokens"])
        check.true(L("restore lines"), "[auth] user explicitly logged out, skipping auto-restore" in r.stderr())
        signed_out = r.calls(("velquist_labels_list", None), ("velquist_labels_load", {"source": LABEL_SOURCE}))
        check.eq(L("annotations after logout"), signed_out, [("error", "Sign in to annotate recordings")] * 2)
        r.stop_stub()

        # Nothing the stand-in issued, in any file under the home or in the log.
        secrets_seen = [s for s in r.issued if s]
        check.true(L("the stand-in issued tokens"), len(secrets_seen) >= 6, len(secrets_seen))
        leaks = []
        for root, _, files in os.walk(home):
            for name in files:
                path = os.path.join(root, name)
                if path.startswith(os.path.join(home, "pki")) or name == "deployment.json" or \
                        not os.path.isfile(path) or os.path.islink(path):
                    continue
                data = open(path, "rb").read()
                leaks += [(path, s[:12]) for s in secrets_seen if s.encode() in data]
        check.eq(L("no issued secret in any file or the log"), leaks, [])
    finally:
        if r.stub:
            r.stub.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--exchange", required=True)
    args = parser.parse_args()
    args.harness, args.exchange = os.path.abspath(args.harness), os.path.abspath(args.exchange)
    if os.environ.get("KORVANE_IN_KEYRING") == "1":
        home = os.environ["HOME"]
        scenario(args, "Secret Service", dict(os.environ), home, 1)
        check.finish()
    home = tempfile.mkdtemp(prefix="korvane-auth-")
    try:
        scenario(args, "key file", home_env(home), home, 2)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if all(shutil.which(tool) for tool in ("dbus-run-session", "dbus-send", "gnome-keyring-daemon")):
        home = tempfile.mkdtemp(prefix="korvane-auth-keyring-")
        try:
            env = home_env(home)
            env.update(KORVANE_IN_KEYRING="1", XDG_RUNTIME_DIR=home)
            code = subprocess.run(["dbus-run-session", "--", WITH_KEYRING, "--on-this-bus", sys.executable,
                                   os.path.abspath(__file__), "--harness", args.harness, "--exchange", args.exchange],
                                  env=env, timeout=240).returncode
            check.eq("the keyring session's checks", code, 0)
        finally:
            shutil.rmtree(home, ignore_errors=True)
    else:
        print("no dbus-run-session or gnome-keyring: the Secret Service part is skipped")
    check.finish()


if __name__ == "__main__":
    main()
