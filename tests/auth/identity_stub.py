#!/usr/bin/env python3
"""A stand-in for the identity server over HTTPS on 127.0.0.1, for the sign-in tests.

    python3 identity_stub.py CERT KEY [CLIENT_ID] [--foreign CERT KEY]

prints its port on the first line and, with --foreign, the port of a second server (another
origin, its own certificate) on the second line.

Token endpoint: authorization_code (PKCE S256 verified, codes single-use, redirect_uri and
client_id checked) and refresh_token (rotation: every grant issues a new refresh token and
spends the old one; a spent one presented again revokes its whole family). Userinfo with a bearer
access token answers the profile of the user the code was issued for.

Sign-in flows, with their state kept per session cookie (`authentik_session`; the CSRF cookie
`authentik_csrf` must come back in the `X-authentik-CSRF` header of every executor POST, else 403;
both cookies are replaced when a session signs in):
  GET /application/o/authorize/?...   checks the request; a signed-in session gets a 302 to
      korvanehub://callback?code=…&state=… (through the foreign origin first with "foreign_hop"),
      any other a 302 to the sign-in flow page with the request as `next`.
  /api/v3/flows/executor/default-authentication-flow/   identification (password on the same page,
      or a password stage of its own with "separate_password"), the user's extra stages (consent,
      or any component name for a stage the client does not know), then either the second factor
      (a configured code; a right code signs the session in) or user-login (remember_me); the end is
      an xak-flow-redirect to `next`. A stage answered well is answered with a 302 back to the
      executor, as the real server does.
  /api/v3/flows/executor/korvane-enrollment/   a prompt (username, email, password), refused with
      `response_errors` for a taken name or e-mail; then the e-mail stage (the confirmation link is
      "clicked" by a test control) or, with "enrollment_end" = "redirect", the user is made and
      signed in and the flow ends with a redirect to `next`.
  /api/v3/flows/executor/hub-provider-<slug>/   200 for providers with a flow of their own, else 404.
  /if/flow/hub-provider-<slug>/?next=…, /source/oauth/login/<slug>/?next=…   the provider's sign-in:
      a 302 through the foreign origin (the "provider") back to /source/oauth/callback/<slug>/,
      which answers the 302 to korvanehub://callback for the authorize request in `next`.
The foreign server answers /bounce?to=URL with a 302 to URL (and a cookie of its own) and records
every request with its headers.

Every request is recorded, except those to the test controls under /_test/:

    POST /_test/mint_code  {"code_challenge", "redirect_uri"?, "user"?}  -> {"code"}  (a finished sign-in)
    POST /_test/revoke     {"token"} | {"all_access": true}
    POST /_test/config     {"access_ttl", "profile", "slow_ms", "refresh_issues_new", "foreign_hop",
                            "separate_password", "enrollment_end", "extra_sources",
                            "mfa_delay_ms" (the answer to a second-factor code comes that late)}
    POST /_test/user       {"username", "email", "password", "name"?, "mfa_code"?, "stages"?}
    POST /_test/provider   {"slug", "name", "icon_url"?, "user", "own_flow"?, "error"?}
    POST /_test/confirm_email {"email"?}   -> {"callback"}  (the newest registration when no e-mail)
    POST /_test/script     {"path", "responses": [{"status", "headers": [[k, v]], "body", "delay_ms"}]}
    GET  /_test/requests   -> [{"method", "path", "query", "headers", "body"}]
    GET  /_test/foreign_requests -> the same for the foreign server
    GET  /_test/issued     -> every token, code and cookie value handed out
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
import traceback
import urllib.parse

ARGS = [a for a in sys.argv[1:]]
FOREIGN_FILES = None
if "--foreign" in ARGS:
    i = ARGS.index("--foreign")
    FOREIGN_FILES = (ARGS[i + 1], ARGS[i + 2])
    del ARGS[i:i + 3]
CLIENT_ID = ARGS[2] if len(ARGS) > 2 else "korvanetestclient0000000000000000000000a"
REDIRECT_URI = "korvanehub://callback"
SIGNING_KEY = secrets.token_bytes(32)
ISSUER = "https://id.korvane.test/application/o/korvanehub/"
AUTH_FLOW = "default-authentication-flow"
ENROLL_FLOW = "korvane-enrollment"
EXECUTOR = "/api/v3/flows/executor/"
ORIGIN = ""  # set once listening
FOREIGN_ORIGIN = ""


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def pkce_challenge(verifier):
    return b64url(hashlib.sha256(verifier.encode()).digest())


def error_list(text, code="invalid"):
    return [{"string": text, "code": code}]


class State:
    def __init__(self):
        self.lock = threading.RLock()
        self.codes = {}  # code -> {challenge, redirect_uri, used, user}
        self.access = {}  # token -> {exp, revoked, user}
        self.refresh = {}  # token -> {family, used, revoked, user}
        self.issued = []
        self.requests = []
        self.foreign_requests = []
        self.scripts = {}  # path -> [response]
        self.users = {}  # username -> {username, email, password, name, mfa_code, stages, sub}
        self.providers = {}  # slug -> {slug, name, icon_url, user, own_flow, error}
        self.sessions = {}  # session id -> {csrf, user, flows: {slug: flow}}
        self.registrations = []  # [{username, email, password, name, next, confirmed}]
        self.config = {"access_ttl": 3600, "slow_ms": 0, "refresh_issues_new": True,
                       "profile": {"email": "anna@example.test", "name": "Anna Test",
                                   "preferred_username": "anna", "sub": "user-1"},
                       "foreign_hop": False, "separate_password": False, "enrollment_end": "email",
                       "extra_sources": [], "mfa_delay_ms": 0}
        self.stats = {"refresh_grants": 0, "code_grants": 0, "reuse_detected": 0}

    def profile(self, user):
        u = self.users.get(user) if user else None
        if not u:
            return dict(self.config["profile"])
        return {"email": u["email"], "name": u["name"], "preferred_username": u["username"], "sub": u["sub"]}

    def jwt(self, ttl, user):
        now = int(time.time())
        header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = b64url(json.dumps({"iss": ISSUER, "sub": self.profile(user).get("sub", "user-1"), "iat": now,
                                     "exp": now + ttl, "jti": secrets.token_hex(8)}).encode())
        sig = b64url(hmac.new(SIGNING_KEY, f"{header}.{payload}".encode(), hashlib.sha256).digest())
        return f"{header}.{payload}.{sig}", now + ttl

    def issue(self, family=None, with_refresh=True, user=None):
        token, exp = self.jwt(int(self.config["access_ttl"]), user)
        self.access[token] = {"exp": exp, "revoked": False, "user": user}
        self.issued.append(token)
        reply = {"access_token": token, "token_type": "Bearer", "expires_in": int(self.config["access_ttl"]),
                 "id_token": "not-used"}
        if with_refresh:
            rt = "rt-" + secrets.token_urlsafe(24)
            self.refresh[rt] = {"family": family or secrets.token_hex(8), "used": False, "revoked": False,
                                "user": user}
            self.issued.append(rt)
            reply["refresh_token"] = rt
        return reply

    def mint(self, challenge, user, redirect_uri=REDIRECT_URI):
        code = "code-" + secrets.token_urlsafe(16)
        self.codes[code] = {"challenge": challenge, "used": False, "redirect_uri": redirect_uri, "user": user}
        self.issued.append(code)
        return code

    def find_user(self, uid):
        for u in self.users.values():
            if uid == u["username"] or uid.lower() == u["email"].lower():
                return u
        return None


STATE = State()


def authorize_params(url):
    """The query of an authorize request (a whole URL or its path and query), or None when it is
    not one this client may make."""
    parts = urllib.parse.urlsplit(url)
    if parts.path != "/application/o/authorize/":
        return None
    q = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
    if (q.get("response_type") != "code" or q.get("client_id") != CLIENT_ID or q.get("redirect_uri") != REDIRECT_URI
            or q.get("code_challenge_method") != "S256" or not q.get("code_challenge") or "state" not in q
            or "openid" not in q.get("scope", "").split(" ")):
        return None
    return q


def callback_url(params, user):
    code = STATE.mint(params["code_challenge"], user)
    return REDIRECT_URI + "?" + urllib.parse.urlencode({"code": code, "state": params["state"]})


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
        for k, v in list(headers) + getattr(self, "_cookies_out", []):
            self.send_header(k, v)
            sent.add(k.lower())
        if "content-type" not in sent and body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _redirect(self, location):
        self._send(302, headers=[("Location", location)])

    def _entry(self, body):
        url = urllib.parse.urlsplit(self.path)
        return {"method": self.command, "path": url.path, "query": url.query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace")}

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
        self._guarded(b"")

    def do_POST(self):  # noqa: N802
        self._guarded(self._body())

    def _guarded(self, body):
        self._cookies_out = []
        try:
            self._handle(body)
        except Exception:  # noqa: BLE001 - a fault of the stand-in shows up as a 500 with its trace
            self._cookies_out = []
            self._send(500, traceback.format_exc(), content_type="text/plain")

    def _handle(self, body):
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/_test/"):
            return self._control(path, body)
        with STATE.lock:
            STATE.requests.append(self._entry(body))
        if STATE.config["slow_ms"]:
            time.sleep(STATE.config["slow_ms"] / 1000)
        if self._scripted(path):
            return
        if path == "/application/o/token/" and self.command == "POST":
            return self._token(body)
        if path == "/application/o/userinfo/":
            return self._userinfo()
        with STATE.lock:
            if path == "/application/o/authorize/" and self.command == "GET":
                return self._authorize()
            if path.startswith(EXECUTOR) and path.endswith("/") and path.count("/") == 6:
                return self._executor(path[len(EXECUTOR):-1], body)
            if path.startswith("/if/flow/hub-provider-") or path.startswith("/source/oauth/login/"):
                return self._provider_page(path)
            if path.startswith("/source/oauth/callback/"):
                return self._provider_callback(path)
            if path.startswith("/if/flow/"):
                self._session()
                return self._send(200, "<!doctype html><title>authentik</title>", content_type="text/html")
        self._send(404, {"detail": "Not found."})

    # ---- sessions -----------------------------------------------------------------------------

    def _request_cookies(self):
        out = {}
        for part in (self.headers.get("Cookie") or "").split(";"):
            if "=" in part:
                k, v = part.split("=", 1)
                out[k.strip()] = v.strip()
        return out

    def _plant(self, sid, sess):
        STATE.issued += [sid, sess["csrf"]]
        self._cookies_out += [
            ("Set-Cookie", f"authentik_session={sid}; expires=Thu, 01 Jan 2099 00:00:00 GMT; HttpOnly; "
                           "Max-Age=86400; Path=/; SameSite=None; Secure"),
            ("Set-Cookie", f"authentik_csrf={sess['csrf']}; expires=Thu, 01 Jan 2099 00:00:00 GMT; "
                           "Max-Age=31449600; Path=/; SameSite=Lax"),
        ]

    def _session(self):
        """(session id, session) of the request's cookie; a new one (cookies planted) otherwise."""
        sid = self._request_cookies().get("authentik_session")
        if sid in STATE.sessions:
            return sid, STATE.sessions[sid]
        sid = secrets.token_urlsafe(24)
        sess = {"csrf": secrets.token_urlsafe(24), "user": None, "flows": {}}
        STATE.sessions[sid] = sess
        self._plant(sid, sess)
        return sid, sess

    def _sign_in(self, sid, sess, user):
        """A session that signs in gets a new id and a new CSRF token, as the real server does."""
        del STATE.sessions[sid]
        sess["user"] = user
        sess["csrf"] = secrets.token_urlsafe(24)
        sid = secrets.token_urlsafe(24)
        STATE.sessions[sid] = sess
        self._plant(sid, sess)

    # ---- authorize ----------------------------------------------------------------------------

    def _authorize(self):
        params = authorize_params(self.path)
        if params is None:
            return self._send(400, {"error": "invalid_request", "error_description": "bad authorization request"})
        _, sess = self._session()
        if not sess["user"]:
            nxt = urllib.parse.quote(self.path, safe="")
            return self._redirect(f"/if/flow/{AUTH_FLOW}/?next={nxt}")
        if STATE.config["foreign_hop"] and "korvane_hop" not in urllib.parse.parse_qs(urllib.parse.urlsplit(
                self.path).query):
            back = ORIGIN + self.path + "&korvane_hop=1"
            return self._redirect(FOREIGN_ORIGIN + "/bounce?to=" + urllib.parse.quote(back, safe=""))
        self._redirect(callback_url(params, sess["user"]))

    # ---- flow executor ------------------------------------------------------------------------

    def _executor(self, slug, body):
        if slug.startswith("hub-provider-"):
            p = STATE.providers.get(slug[len("hub-provider-"):])
            if not p or not p["own_flow"]:
                return self._send(404, {"detail": "Not found."})
            return self._send(200, {"type": "native", "component": "ak-stage-identification",
                                    "flow_info": {"title": p["name"]}, "sources": []})
        if slug not in (AUTH_FLOW, ENROLL_FLOW):
            return self._send(404, {"detail": "Not found."})
        sid, sess = self._session()
        query = urllib.parse.urlsplit(self.path).query
        if self.command == "POST":
            sent = self._request_cookies().get("authentik_csrf")
            if not sent or self.headers.get("X-authentik-CSRF") != sent or sent != sess["csrf"]:
                return self._send(403, {"detail": "CSRF Failed: CSRF token missing or incorrect."})
            try:
                answer = json.loads(body)
            except ValueError:
                return self._send(400, {"detail": "JSON parse error"})
            if not isinstance(answer, dict):
                return self._send(400, {"detail": "Invalid data. Expected a dictionary."})
        flow = sess["flows"].get(slug)
        if flow is None:
            nxt = dict(urllib.parse.parse_qsl(query)).get("next", "/")
            flow = {"slug": slug, "next": nxt, "user": None, "token": secrets.token_urlsafe(12),
                    "stage": "identification" if slug == AUTH_FLOW else "prompt", "plan": []}
            sess["flows"][slug] = flow
        if self.command == "GET":
            return self._send(200, self._challenge(flow))
        if slug == AUTH_FLOW:
            return self._auth_answer(sid, sess, flow, answer, query)
        return self._enroll_answer(sid, sess, flow, answer, query)

    def _challenge(self, flow, errors=None):
        title = "Регистрация в Korvane" if flow["slug"] == ENROLL_FLOW else "Вход в Korvane"
        c = {"type": "native", "flow_info": {"title": title, "layout": "stacked", "cancel_url": "/flows/-/cancel/"}}
        stage = flow["stage"]
        if stage == "identification":
            sources = [{"name": p["name"], "icon_url": p["icon_url"],
                        "challenge": {"type": "native", "component": "xak-flow-redirect",
                                      "to": f"/source/oauth/login/{p['slug']}/"}}
                       for p in STATE.providers.values()] + list(STATE.config["extra_sources"])
            c.update(component="ak-stage-identification", user_fields=["username", "email"],
                     password_fields=not STATE.config["separate_password"], primary_action="Войти",
                     sources=sources, show_source_labels=False,
                     enroll_url=f"/if/flow/{ENROLL_FLOW}/")
        elif stage == "password":
            c.update(component="ak-stage-password", pending_user=flow["user"])
        elif stage == "consent":
            c.update(component="ak-stage-consent", token=flow["token"], pending_user=flow["user"],
                     header_text="Korvane Hub запрашивает доступ", permissions=[{"id": "email", "name": "E-mail"}])
        elif stage == "mfa":
            c.update(component="ak-stage-authenticator-validate", pending_user=flow["user"],
                     device_challenges=[{"device_class": "totp", "device_uid": "1", "challenge": {}}],
                     configuration_stages=[])
        elif stage == "user-login":
            c.update(component="ak-stage-user-login", pending_user=flow["user"])
        elif stage == "prompt":
            c.update(component="ak-stage-prompt", fields=[
                {"field_key": "username", "type": "username", "label": "Имя пользователя", "required": True,
                 "placeholder": "anna", "initial_value": "", "order": 0, "sub_text": "", "choices": None},
                {"field_key": "email", "type": "email", "label": "E-mail", "required": True,
                 "placeholder": "name@example.test", "order": 1, "sub_text": "Сюда придёт письмо", "choices": None},
                {"field_key": "password", "type": "password", "label": "Пароль", "required": True,
                 "placeholder": None, "order": 2, "choices": None},
            ])
        elif stage == "email":
            c["flow_info"]["title"] = "Подтвердите адрес"
            c.update(component="ak-stage-email")
        else:  # a stage the client has never heard of
            c.update(component=stage)
        if errors:
            c["response_errors"] = errors
        return c

    def _advance(self, sid, sess, flow, query):
        """The stage answered well: the next one, or the end of the flow."""
        if flow["plan"]:
            flow["stage"] = flow["plan"].pop(0)
            return self._redirect(f"{EXECUTOR}{flow['slug']}/" + (f"?{query}" if query else ""))
        del sess["flows"][flow["slug"]]
        self._sign_in(sid, sess, flow["user"])
        self._send(200, {"type": "redirect", "component": "xak-flow-redirect", "to": flow["next"]})

    def _auth_answer(self, sid, sess, flow, answer, query):
        stage = flow["stage"]
        if stage == "identification":
            user = STATE.find_user(str(answer.get("uid_field", "")))
            if STATE.config["separate_password"]:
                if not user:
                    return self._send(200, self._challenge(flow, {"uid_field": error_list("Failed to authenticate.")}))
            elif not user or answer.get("password") != user["password"]:
                return self._send(200, self._challenge(flow, {"non_field_errors": error_list("Invalid password")}))
            flow["user"] = user["username"]
            flow["plan"] = (["password"] if STATE.config["separate_password"] else []) + list(user["stages"]) + \
                (["mfa"] if user["mfa_code"] else ["user-login"])
            return self._advance(sid, sess, flow, query)
        if stage == "password":
            if answer.get("password") != STATE.users[flow["user"]]["password"]:
                return self._send(200, self._challenge(flow, {"password": error_list("Invalid password")}))
            return self._advance(sid, sess, flow, query)
        if stage == "consent":
            if answer.get("token") != flow["token"]:
                return self._send(200, self._challenge(flow, {"token": error_list("Invalid consent token")}))
            return self._advance(sid, sess, flow, query)
        if stage == "mfa":
            if STATE.config["mfa_delay_ms"]:
                STATE.lock.release()  # other sessions go on meanwhile
                try:
                    time.sleep(STATE.config["mfa_delay_ms"] / 1000)
                finally:
                    STATE.lock.acquire()
            if answer.get("code") != STATE.users[flow["user"]]["mfa_code"]:
                return self._send(200, self._challenge(flow, {"code": error_list("Invalid Token")}))
            return self._advance(sid, sess, flow, query)
        if stage == "user-login":
            if not isinstance(answer.get("remember_me"), bool):
                return self._send(200, self._challenge(flow, {"remember_me": error_list("This field is required.",
                                                                                        "required")}))
            return self._advance(sid, sess, flow, query)
        return self._send(200, self._challenge(flow, {"non_field_errors": error_list("Unexpected answer")}))

    def _enroll_answer(self, sid, sess, flow, answer, query):
        if flow["stage"] != "prompt":
            return self._send(200, self._challenge(flow))
        errors = {}
        for key in ("username", "email", "password"):
            if not isinstance(answer.get(key), str) or not answer[key]:
                errors[key] = error_list("This field is required.", "required")
        if not errors:
            taken = lambda key, value: any(  # noqa: E731
                value.lower() == r[key].lower() for r in list(STATE.users.values()) + STATE.registrations)
            if taken("username", answer["username"]):
                errors["username"] = error_list("Username already used", "unique")
            if taken("email", answer["email"]):
                errors["email"] = error_list("Email already used", "unique")
        if errors:
            return self._send(200, self._challenge(flow, errors))
        reg = {"username": answer["username"], "email": answer["email"], "password": answer["password"],
               "name": answer.get("name") or answer["username"], "next": flow["next"], "confirmed": False}
        if STATE.config["enrollment_end"] == "redirect":
            self._add_user(reg)
            flow["user"] = reg["username"]
            return self._advance(sid, sess, flow, query)
        STATE.registrations.append(reg)
        flow["stage"] = "email"
        self._redirect(f"{EXECUTOR}{ENROLL_FLOW}/" + (f"?{query}" if query else ""))

    @staticmethod
    def _add_user(data):
        STATE.users[data["username"]] = {
            "username": data["username"], "email": data["email"], "password": data["password"],
            "name": data.get("name") or data["username"], "mfa_code": data.get("mfa_code"),
            "stages": list(data.get("stages", [])), "sub": "sub-" + hashlib.sha256(data["username"].encode()).hexdigest()[:12]}
        STATE.issued.append(data["password"])
        if data.get("mfa_code"):
            STATE.issued.append(data["mfa_code"])

    # ---- social providers ---------------------------------------------------------------------

    def _provider_page(self, path):
        if path.startswith("/if/flow/hub-provider-"):
            slug = path[len("/if/flow/hub-provider-"):].rstrip("/")
            own = True
        else:
            slug = path[len("/source/oauth/login/"):].rstrip("/")
            own = False
        p = STATE.providers.get(slug)
        nxt = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query)).get("next", "")
        if not p or p["own_flow"] != own or authorize_params(nxt) is None:
            return self._send(404, {"detail": "Not found."})
        back = ORIGIN + f"/source/oauth/callback/{slug}/?" + urllib.parse.urlencode({"next": nxt})
        self._redirect(FOREIGN_ORIGIN + "/bounce?to=" + urllib.parse.quote(back, safe=""))

    def _provider_callback(self, path):
        slug = path[len("/source/oauth/callback/"):].rstrip("/")
        p = STATE.providers.get(slug)
        params = authorize_params(dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query)).get("next", ""))
        if not p or params is None:
            return self._send(404, {"detail": "Not found."})
        if p["error"]:
            return self._redirect(REDIRECT_URI + "?" + urllib.parse.urlencode({"error": p["error"],
                                                                              "state": params["state"]}))
        self._redirect(callback_url(params, p["user"]))

    # ---- tokens -------------------------------------------------------------------------------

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
                if pkce_challenge(verifier) != code["challenge"]:
                    return self._send(400, {"error": "invalid_grant", "error_description": "PKCE verification failed"})
                STATE.stats["code_grants"] += 1
                return self._send(200, STATE.issue(user=code["user"]))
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
                    return self._send(200, STATE.issue(rt["family"], user=rt["user"]))
                return self._send(200, STATE.issue(with_refresh=False, user=rt["user"]))
        self._send(400, {"error": "unsupported_grant_type"})

    def _userinfo(self):
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with STATE.lock:
            a = STATE.access.get(token)
            ok = a is not None and not a["revoked"] and a["exp"] > time.time()
            profile = STATE.profile(a["user"]) if a else None
        if not ok:
            return self._send(401, {"detail": "Authentication credentials were not provided."})
        self._send(200, profile)

    # ---- test controls ------------------------------------------------------------------------

    def _control(self, path, body):
        data = json.loads(body) if body else {}
        with STATE.lock:
            if path == "/_test/mint_code":
                out = {"code": STATE.mint(data["code_challenge"], data.get("user"),
                                          data.get("redirect_uri", REDIRECT_URI))}
            elif path == "/_test/revoke":
                for token, a in STATE.access.items():
                    if data.get("all_access") or token == data.get("token"):
                        a["revoked"] = True
                out = {}
            elif path == "/_test/config":
                STATE.config.update(data)
                out = STATE.config
            elif path == "/_test/user":
                self._add_user(data)
                out = STATE.profile(data["username"])
            elif path == "/_test/provider":
                STATE.providers[data["slug"]] = {"slug": data["slug"], "name": data["name"],
                                                 "icon_url": data.get("icon_url"), "user": data.get("user"),
                                                 "own_flow": bool(data.get("own_flow")), "error": data.get("error")}
                out = {}
            elif path == "/_test/confirm_email":
                out = self._confirm(data.get("email"))
            elif path == "/_test/script":
                STATE.scripts.setdefault(data["path"], []).extend(data["responses"])
                out = {}
            elif path == "/_test/requests":
                out = STATE.requests
            elif path == "/_test/foreign_requests":
                out = STATE.foreign_requests
            elif path == "/_test/issued":
                out = STATE.issued
            elif path == "/_test/stats":
                out = STATE.stats
            else:
                out = None
        if out is None:
            return self._send(404, {"detail": "no such control"})
        self._send(200, out)

    def _confirm(self, email):
        """The confirmation link opened in the browser: the user exists from now on, and the flow's
        final redirect is the app's callback for the registration's authorize request."""
        waiting = [r for r in STATE.registrations if not r["confirmed"] and (email is None or r["email"] == email)]
        if not waiting:
            return None
        reg = waiting[-1]
        reg["confirmed"] = True
        STATE.registrations.remove(reg)
        self._add_user(reg)
        params = authorize_params(reg["next"])
        if params is None:
            return {"error": "the registration's next is no authorize request"}
        return {"callback": callback_url(params, reg["username"])}


class ForeignHandler(Handler):
    """Another origin (a provider, a gateway): sends the client on and keeps what reached it."""

    def _guarded(self, body):
        url = urllib.parse.urlsplit(self.path)
        with STATE.lock:
            STATE.foreign_requests.append(self._entry(body))
        self._cookies_out = []
        to = dict(urllib.parse.parse_qsl(url.query)).get("to")
        if url.path != "/bounce" or not to:
            return self._send(404, {"detail": "Not found."})
        # A cookie of its own, which must never come back to the identity server.
        self._send(302, headers=[("Location", to), ("Set-Cookie", "foreign_tracker=ft-value; Path=/")])


def serve(cert, key, handler):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def main():
    global ORIGIN, FOREIGN_ORIGIN
    server = serve(ARGS[0], ARGS[1], Handler)
    ORIGIN = f"https://127.0.0.1:{server.server_address[1]}"
    print(server.server_address[1], flush=True)
    if FOREIGN_FILES:
        foreign = serve(FOREIGN_FILES[0], FOREIGN_FILES[1], ForeignHandler)
        FOREIGN_ORIGIN = f"https://127.0.0.1:{foreign.server_address[1]}"
        threading.Thread(target=foreign.serve_forever, daemon=True).start()
        print(foreign.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
