#!/usr/bin/env python3
"""A stand-in for the identity server over HTTPS on 127.0.0.1, for the sign-in tests.

    python3 identity_stub.py CERT KEY [CLIENT_ID]     prints its port on the first line

Token endpoint: authorization_code (PKCE S256 verified, codes single-use, redirect_uri and
client_id checked) and refresh_token (rotation: every grant issues a new refresh token and
spends the old one; a spent one presented again revokes its whole family). Userinfo with a bearer
access token. Authorize and the flow executor answer what a test scripted (sign-in flows grow
here). Every request is recorded, except those to the test controls under /_test/:

    POST /_test/mint_code  {"code_challenge", "redirect_uri"?}   -> {"code"}  (a finished sign-in)
    POST /_test/revoke     {"token"} | {"all_access": true}
    POST /_test/config     {"access_ttl", "profile", "slow_ms", "refresh_issues_new"}
    POST /_test/script     {"path", "responses": [{"status", "headers": [[k, v]], "body", "delay_ms"}]}
    GET  /_test/requests   -> [{"method", "path", "query", "headers", "body"}]
    GET  /_test/issued     -> every token and code handed out
    GET  /_test/stats      -> {"refresh_grants", "code_grants", "reuse_detected"}
"""
import base64
import hashlib
import hmac
import http.server
import json
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

CLIENT_ID = sys.argv[3] if len(sys.argv) > 3 else "korvanetestclient0000000000000000000000a"
REDIRECT_URI = "korvanehub://callback"
SIGNING_KEY = secrets.token_bytes(32)
ISSUER = "https://id.korvane.test/application/o/korvanehub/"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.codes = {}  # code -> {challenge, redirect_uri, used}
        self.access = {}  # token -> {exp, revoked, sub}
        self.refresh = {}  # token -> {family, used, revoked}
        self.issued = []
        self.requests = []
        self.scripts = {}  # path -> [response]
        self.config = {"access_ttl": 3600, "slow_ms": 0, "refresh_issues_new": True,
                       "profile": {"email": "anna@example.test", "name": "Anna Test",
                                   "preferred_username": "anna", "sub": "user-1"}}
        self.stats = {"refresh_grants": 0, "code_grants": 0, "reuse_detected": 0}

    def jwt(self, ttl):
        now = int(time.time())
        header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = b64url(json.dumps({"iss": ISSUER, "sub": self.config["profile"].get("sub", "user-1"), "iat": now,
                                     "exp": now + ttl, "jti": secrets.token_hex(8)}).encode())
        sig = b64url(hmac.new(SIGNING_KEY, f"{header}.{payload}".encode(), hashlib.sha256).digest())
        return f"{header}.{payload}.{sig}", now + ttl

    def issue(self, family=None, with_refresh=True):
        token, exp = self.jwt(int(self.config["access_ttl"]))
        self.access[token] = {"exp": exp, "revoked": False}
        self.issued.append(token)
        reply = {"access_token": token, "token_type": "Bearer", "expires_in": int(self.config["access_ttl"]),
                 "id_token": "not-used"}
        if with_refresh:
            rt = "rt-" + secrets.token_urlsafe(24)
            self.refresh[rt] = {"family": family or secrets.token_hex(8), "used": False, "revoked": False}
            self.issued.append(rt)
            reply["refresh_token"] = rt
        return reply


STATE = State()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body=b"", headers=(), content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        sent = set()
        for k, v in headers:
            self.send_header(k, v)
            sent.add(k.lower())
        if "content-type" not in sent and body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _record(self, body):
        url = urllib.parse.urlsplit(self.path)
        with STATE.lock:
            STATE.requests.append({"method": self.command, "path": url.path, "query": url.query,
                                   "headers": {k.lower(): v for k, v in self.headers.items()},
                                   "body": body.decode("utf-8", "replace")})

    def _scripted(self, path):
        with STATE.lock:
            queue = STATE.scripts.get(path)
            r = queue.pop(0) if queue else None
        if r is None:
            return False
        if r.get("delay_ms"):
            time.sleep(r["delay_ms"] / 1000)
        body = r.get("body", "")
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        self._send(r.get("status", 200), body.encode(), [tuple(h) for h in r.get("headers", [])])
        return True

    def do_GET(self):  # noqa: N802 - the stdlib's name
        self._handle(b"")

    def do_POST(self):  # noqa: N802
        self._handle(self._body())

    def _handle(self, body):
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/_test/"):
            return self._control(path, body)
        self._record(body)
        if STATE.config["slow_ms"]:
            time.sleep(STATE.config["slow_ms"] / 1000)
        if self._scripted(path):
            return
        if path == "/application/o/token/" and self.command == "POST":
            return self._token(body)
        if path == "/application/o/userinfo/":
            return self._userinfo()
        if path == "/application/o/authorize/":
            nxt = urllib.parse.quote(self.path, safe="")
            return self._send(302, headers=[("Location", f"/if/flow/default-authentication-flow/?next={nxt}")])
        self._send(404, {"detail": "Not found."})

    def _token(self, body):
        form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            return self._send(400, {"error": "invalid_request", "error_description": "form body expected"})
        if form.get("client_id") != CLIENT_ID:
            return self._send(400, {"error": "invalid_client"})
        grant = form.get("grant_type")
        with STATE.lock:
            if grant == "authorization_code":
                code = STATE.codes.get(form.get("code", ""))
                if not code or code["used"]:
                    return self._send(400, {"error": "invalid_grant", "error_description": "unknown or used code"})
                code["used"] = True
                if form.get("redirect_uri") != code["redirect_uri"]:
                    return self._send(400, {"error": "invalid_grant", "error_description": "redirect_uri mismatch"})
                verifier = form.get("code_verifier", "")
                if b64url(hashlib.sha256(verifier.encode()).digest()) != code["challenge"]:
                    return self._send(400, {"error": "invalid_grant", "error_description": "PKCE verification failed"})
                STATE.stats["code_grants"] += 1
                return self._send(200, STATE.issue())
            if grant == "refresh_token":
                rt = STATE.refresh.get(form.get("refresh_token", ""))
                if not rt or rt["revoked"]:
                    return self._send(400, {"error": "invalid_grant", "error_description": "refresh token invalid"})
                if rt["used"]:
                    # A spent refresh token again: somebody copied it; the whole family goes.
                    STATE.stats["reuse_detected"] += 1
                    for other in STATE.refresh.values():
                        if other["family"] == rt["family"]:
                            other["revoked"] = True
                    return self._send(400, {"error": "invalid_grant", "error_description": "refresh token reused"})
                STATE.stats["refresh_grants"] += 1
                if STATE.config["refresh_issues_new"]:
                    rt["used"] = True
                    return self._send(200, STATE.issue(rt["family"]))
                return self._send(200, STATE.issue(with_refresh=False))
        self._send(400, {"error": "unsupported_grant_type"})

    def _userinfo(self):
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with STATE.lock:
            a = STATE.access.get(token)
            ok = a is not None and not a["revoked"] and a["exp"] > time.time()
            profile = dict(STATE.config["profile"])
        if not ok:
            return self._send(401, {"detail": "Authentication credentials were not provided."})
        self._send(200, profile)

    def _control(self, path, body):
        data = json.loads(body) if body else {}
        with STATE.lock:
            if path == "/_test/mint_code":
                code = "code-" + secrets.token_urlsafe(16)
                STATE.codes[code] = {"challenge": data["code_challenge"], "used": False,
                                     "redirect_uri": data.get("redirect_uri", REDIRECT_URI)}
                STATE.issued.append(code)
                out = {"code": code}
            elif path == "/_test/revoke":
                for token, a in STATE.access.items():
                    if data.get("all_access") or token == data.get("token"):
                        a["revoked"] = True
                out = {}
            elif path == "/_test/config":
                STATE.config.update(data)
                out = STATE.config
            elif path == "/_test/script":
                STATE.scripts.setdefault(data["path"], []).extend(data["responses"])
                out = {}
            elif path == "/_test/requests":
                out = STATE.requests
            elif path == "/_test/issued":
                out = STATE.issued
            elif path == "/_test/stats":
                out = STATE.stats
            else:
                out = None
        if out is None:
            return self._send(404, {"detail": "no such control"})
        self._send(200, out)


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
