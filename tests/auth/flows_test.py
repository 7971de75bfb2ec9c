"""The sign-in flows through the headless runner against the identity stand-in: native sign-in
(wrong password, a plain user, second factor, an unknown stage, a password stage of its own),
the login sources, the social sign-in through the default browser of a temporary XDG tree and the
deep link back, and the registration (a taken e-mail, the e-mail step and its confirmation link,
the in-app end, cancel). Afterwards: no password, code, cookie value or token on the runner's
standard error, and nothing of the session reached the foreign origin."""
import argparse
import base64
import hashlib
import json
import os
import shutil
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
from test_browser import gio_default, install  # noqa: E402
from testpki import TestPki  # noqa: E402


check = Checks()

USERS = [
    dict(username="anna", email="anna@example.test", password="Anna-pass-1Ω", name="Anna Petrova"),
    dict(username="boris", email="boris@example.test", password="Boris-pass-2", name="Boris", mfa_code="493817",
         stages=["consent"]),
    dict(username="galina", email="galina@example.test", password="Galina-pass-3", name="Galina",
         mfa_code="275604"),
    dict(username="vera", email="vera@example.test", password="Vera-pass-4", name="Vera", stages=["ak-stage-captcha"]),
    dict(username="gleb", email="gleb@example.test", password="Gleb-pass-5", name="Gleb"),
    dict(username="dina", email="dina@example.test", password="Dina-pass-6", name="Dina"),
]
NEW_USER = {"username": "zoya", "email": "zoya@example.test", "password": "Zoya-pass-7"}
IN_APP_USER = {"username": "yana", "email": "yana@example.test", "password": "Yana-pass-8"}


def profile(name):
    u = next(u for u in USERS + [NEW_USER, IN_APP_USER] if u["username"] == name)
    return {"email": u["email"], "name": u.get("name", u["username"]), "preferred_username": u["username"]}


def b64_challenge(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


def wait_for(what, fn, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = fn()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Run:
    def __init__(self, args, home):
        self.args, self.home = args, home
        self.env = home_env(home)
        self.pki = TestPki(os.path.join(home, "pki"))
        self.log = os.path.join(home, "stderr.log")
        self.stub = Stub(self.pki, foreign=True)
        self.deployment = os.path.join(home, "deployment.json")
        with open(self.deployment, "w") as f:
            json.dump({"identity_server_origin": self.stub.origin, "identity_client_id": self.stub.client_id,
                       "tls_ca_file": self.pki.ca}, f)
        self.delivered = os.path.join(home, "browser-delivered.txt")
        self.visits = os.path.join(home, "browser-visits.jsonl")
        self.browser = install(self.env["XDG_DATA_HOME"], self.env["XDG_CONFIG_HOME"], self.pki.ca, self.delivered,
                               self.visits)
        self.h = None

    def harness(self):
        self.h = Harness([self.args.harness, "--product-plugins", "--deployment", self.deployment], env=self.env,
                         stderr_path=self.log)
        return self.h

    def call(self, cmd, args=None):
        return self.h.result(self.h.send(cmd, args or {}))

    def deep_link(self, *urls):
        start = self.h.count()
        self.h.proc.stdin.write((json.dumps({"deep_link": list(urls)}) + "\n").encode())
        self.h.proc.stdin.flush()
        return start

    def outcome_event(self, start):
        """The first sign-in event from line `start` on: (name, payload)."""
        _, line = self.h.wait(lambda l: l.get("event") in ("auth-status-changed", "social-login-failed"), 20, start)
        return line["event"], line["payload"]

    def sign_in_events(self, start):
        return [(line["event"], line["payload"]) for _, line in self.h.lines[start:]
                if line.get("event") in ("auth-status-changed", "social-login-failed")]

    def browser_visits(self):
        if not os.path.exists(self.visits):
            return []
        with open(self.visits) as f:
            return [json.loads(line) for line in f if line.strip()]

    def browser_delivery(self, count):
        """The `count`-th visit of the browser (waits for it)."""
        visits = wait_for(f"browser visit {count}", lambda: (lambda v: v if len(v) >= count else None)(
            self.browser_visits()))
        return visits[count - 1]

    def requests_since(self, n):
        return self.stub.requests()[n:]

    def stderr(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()


def authenticated(status, who):
    return (status[0] == "ok" and isinstance(status[1], dict) and list(status[1]) == ["status", "token", "userInfo"]
            and status[1]["status"] == "authenticated" and status[1]["userInfo"] == profile(who))


def native(r):
    h = r.harness()
    r.stub.config(foreign_hop=True)
    check.eq("a code before any sign-in", r.call("plugin:auth|mfa_submit", {"code": "493817"}), ("error", "Flow timeout"))

    wrong = r.call("plugin:auth|login_native", {"username": "anna", "password": "not-her-password"})
    check.eq("wrong password", wrong, ("error", "Login failed: Неверный логин или пароль."))
    unknown = r.call("plugin:auth|login_native", {"username": "nobody", "password": "x"})
    check.eq("unknown user", unknown, ("error", "Login failed: Неверный логин или пароль."))

    n1 = len(r.stub.requests())
    anna = r.call("plugin:auth|login_native", {"username": "anna", "password": USERS[0]["password"]})
    check.true("a user without second factor: authenticated with the profile", authenticated(anna, "anna"), anna)
    reqs = r.requests_since(n1)
    posts = [q for q in reqs if q["method"] == "POST" and "/flows/executor/" in q["path"]]
    check.eq("two answers: identification, then remember_me",
             [json.loads(q["body"]) for q in posts],
             [{"uid_field": "anna", "password": USERS[0]["password"]}, {"remember_me": True}])
    for q in posts:
        cookies = dict(p.strip().split("=", 1) for p in q["headers"].get("cookie", "").split(";") if "=" in p)
        check.true("the CSRF header is the CSRF cookie", q["headers"].get("x-authentik-csrf") == cookies.get(
            "authentik_csrf") and cookies.get("authentik_csrf"), q["headers"])
        check.eq("answers are JSON", q["headers"].get("content-type"), "application/json")
    authorizes = [q for q in reqs if q["path"] == "/application/o/authorize/"]
    check.true("authorize asked before the flow and again for the code (through the foreign hop)",
               len(authorizes) >= 3, [q["query"][:40] for q in authorizes])
    query = urllib.parse.parse_qsl(authorizes[0]["query"])
    check.eq("authorize parameters in order", [k for k, _ in query],
             ["response_type", "client_id", "redirect_uri", "scope", "state", "code_challenge",
              "code_challenge_method"])
    token_posts = [q for q in reqs if q["path"] == "/application/o/token/"]
    check.eq("one code exchange", len(token_posts), 1)
    form = dict(urllib.parse.parse_qsl(token_posts[0]["body"])) if token_posts else {}
    check.eq("the exchange's verifier matches the authorize request's challenge (PKCE verified)",
             b64_challenge(form.get("code_verifier", "")), dict(query).get("code_challenge"))
    check.true("the foreign origin was one hop of the code chase",
               any(q["path"] == "/bounce" for q in r.stub.foreign_requests()))
    check.eq("status after the sign-in", r.call("plugin:auth|status"), anna)

    # Second factor (after a consent stage): parked, a wrong code, the right one.
    boris = r.call("plugin:auth|login_native", {"username": "boris", "password": USERS[1]["password"]})
    check.eq("second factor asked", boris, ("ok", {"status": "mfa_required"}))
    wrong_code = r.call("plugin:auth|mfa_submit", {"code": "000000"})
    check.eq("a wrong code", wrong_code, ("error", "MFA failed: code: Invalid Token"))
    n2 = len(r.stub.requests())
    right = r.call("plugin:auth|mfa_submit", {"code": "493817"})
    check.true("the right code afterwards: authenticated", authenticated(right, "boris"), right)
    check.eq("the code posted alone",
             [json.loads(q["body"]) for q in r.requests_since(n2) if q["method"] == "POST" and "/executor/" in q["path"]],
             [{"code": "493817"}])
    check.eq("nothing parked any more", r.call("plugin:auth|mfa_submit", {"code": "493817"}),
             ("error", "Flow timeout"))

    # A refusal that comes back late never puts its flow back over a newer one.
    check.eq("first flow parked", r.call("plugin:auth|login_native",
                                        {"username": "boris", "password": USERS[1]["password"]}),
             ("ok", {"status": "mfa_required"}))
    r.stub.config(mfa_delay_ms=1500)
    late = h.send("plugin:auth|mfa_submit", {"code": "111111"})
    time.sleep(0.2)
    check.eq("a newer flow parked meanwhile", r.call("plugin:auth|login_native",
                                                    {"username": "galina", "password": USERS[2]["password"]}),
             ("ok", {"status": "mfa_required"}))
    check.eq("the late refusal", h.result(late), ("error", "MFA failed: code: Invalid Token"))
    r.stub.config(mfa_delay_ms=0)
    galina = r.call("plugin:auth|mfa_submit", {"code": "275604"})
    check.true("the newer flow is the parked one", authenticated(galina, "galina"), galina)

    unknown_stage = r.call("plugin:auth|login_native", {"username": "vera", "password": USERS[3]["password"]})
    check.eq("an unknown stage", unknown_stage, ("error", "Login failed: Unknown stage: ak-stage-captcha"))

    # A password stage of its own, refused under `password`.
    r.stub.config(separate_password=True)
    got = r.call("plugin:auth|login_native", {"username": "anna", "password": "wrong"})
    check.eq("password stage: wrong password", got, ("error", "Login failed: password: Invalid password"))
    n3 = len(r.stub.requests())
    got = r.call("plugin:auth|login_native", {"username": "anna", "password": USERS[0]["password"]})
    check.true("password stage: authenticated", authenticated(got, "anna"), got)
    check.eq("identification, password and remember_me answered",
             [json.loads(q["body"]) for q in r.requests_since(n3) if q["method"] == "POST" and "/executor/" in q["path"]],
             [{"uid_field": "anna", "password": USERS[0]["password"]}, {"password": USERS[0]["password"]},
              {"remember_me": True}])
    r.stub.config(separate_password=False, foreign_hop=False)

    sources = r.call("plugin:auth|login_sources")
    check.eq("login sources", sources, ("ok", [
        {"slug": "github", "name": "GitHub", "icon_url": "https://icons.example.test/github.svg"},
        {"slug": "gitlab", "name": "GitLab", "icon_url": None},
        {"slug": "denied", "name": "Denied", "icon_url": None},
        {"slug": "keycloak", "name": "Keycloak", "icon_url": None}]))
    if sources[0] == "ok" and sources[1]:
        check.eq("source key order", list(sources[1][0]), ["slug", "name", "icon_url"])
    h.close()


def social(r):
    h = r.harness()
    visits = 0

    def start(slug):
        nonlocal visits
        got = r.call("plugin:auth|start_social_login", {"slug": slug})
        check.eq(f"start {slug}: the browser", got, ("ok", "browser"))
        visits += 1
        return r.browser_delivery(visits)

    n0 = len(r.stub.requests())
    visit = start("github")
    check.true("no own flow: the source page with the whole authorize URL",
               visit["opened"].startswith(r.stub.origin + "/source/oauth/login/github/?next=" +
                                          urllib.parse.quote(r.stub.origin, safe="")), visit["opened"])
    check.true("the probe asked for the provider's flow", any(
        q["path"] == "/api/v3/flows/executor/hub-provider-github/" for q in r.requests_since(n0)))
    callback = visit.get("delivered", "")
    check.true("the browser came back with a callback", callback.startswith("korvanehub://callback?code="), visit)
    mark = r.deep_link(callback)
    event = r.outcome_event(mark)
    check.true("the deep link signs in", event[0] == "auth-status-changed" and
               authenticated(("ok", event[1]), "gleb"), event)
    time.sleep(0.5)
    check.eq("exactly one event", len(r.sign_in_events(mark)), 1)
    mark = r.deep_link(callback)
    check.eq("the same callback again", r.outcome_event(mark), ("social-login-failed", {"error": "Flow timeout"}))

    visit = start("gitlab")
    check.true("an own flow: the flow page with the authorize path",
               visit["opened"].startswith(r.stub.origin + "/if/flow/hub-provider-gitlab/?next=%2Fapplication%2Fo"
                                                          "%2Fauthorize%2F%3Fresponse_type%3Dcode%26"), visit["opened"])
    mark = r.deep_link(visit.get("delivered", ""))
    event = r.outcome_event(mark)
    check.true("signed in through the provider's own flow", event[0] == "auth-status-changed" and
               authenticated(("ok", event[1]), "dina"), event)

    visit = start("github")
    check.eq("cancel", r.call("plugin:auth|cancel_social_login"), ("ok", None))
    mark = r.deep_link(visit.get("delivered", ""))
    check.eq("a callback after cancel", r.outcome_event(mark), ("social-login-failed", {"error": "Flow timeout"}))

    visit = start("denied")
    check.true("the provider refused", "error=access_denied" in visit.get("delivered", ""), visit)
    mark = r.deep_link(visit.get("delivered", ""))
    check.eq("access_denied", r.outcome_event(mark), ("social-login-failed", {"error": "Sign-in cancelled"}))

    # A deep link of another host starts nothing.
    mark = r.deep_link("korvanehub://elsewhere?code=x&state=y")
    time.sleep(0.7)
    check.eq("another host: no sign-in event", r.sign_in_events(mark), [])

    # A registration started while a social sign-in waits leaves that sign-in completable.
    visit = start("github")
    step = r.call("plugin:auth|enrollment_start")
    check.eq("enrollment started meanwhile", (step[0], step[1].get("step") if step[0] == "ok" else step), ("ok", "fields"))
    mark = r.deep_link(visit.get("delivered", ""))
    event = r.outcome_event(mark)
    check.true("the waiting social sign-in still completes", event[0] == "auth-status-changed" and
               authenticated(("ok", event[1]), "gleb"), event)
    check.eq("enrollment_cancel", r.call("plugin:auth|enrollment_cancel"), ("ok", None))
    h.close()


def enrollment(r):
    h = r.harness()
    first = r.call("plugin:auth|enrollment_start")
    ok = first[0] == "ok" and isinstance(first[1], dict)
    check.eq("start: a form", (first[1].get("step"), first[1].get("title"), first[1].get("errors")) if ok else first,
             ("fields", "Регистрация в Korvane", {}))
    fields = first[1].get("fields", []) if ok else []
    check.eq("the fields", fields, [
        {"fieldKey": "username", "type": "username", "label": "Имя пользователя", "required": True,
         "placeholder": "anna", "initialValue": "", "subText": "", "choices": None},
        {"fieldKey": "email", "type": "email", "label": "E-mail", "required": True,
         "placeholder": "name@example.test", "initialValue": None, "subText": "Сюда придёт письмо", "choices": None},
        {"fieldKey": "password", "type": "password", "label": "Пароль", "required": True,
         "placeholder": None, "initialValue": None, "subText": None, "choices": None}])
    if fields:
        check.eq("field key order", list(fields[0]),
                 ["fieldKey", "type", "label", "required", "placeholder", "initialValue", "subText", "choices"])
    if ok:
        check.eq("step key order", list(first[1]), ["step", "title", "fields", "errors"])

    n0 = len(r.stub.requests())
    taken = r.call("plugin:auth|enrollment_submit", {"data": {**NEW_USER, "email": "ANNA@example.test"}})
    check.eq("a taken e-mail", (taken[0], taken[1].get("step"), taken[1].get("errors")) if taken[0] == "ok" else taken,
             ("ok", "fields", {"email": ["Email already used"]}))
    check.eq("the data posted unchanged",
             [json.loads(q["body"]) for q in r.requests_since(n0) if q["method"] == "POST"],
             [{**NEW_USER, "email": "ANNA@example.test"}])
    pending = r.call("plugin:auth|enrollment_submit", {"data": NEW_USER})
    check.eq("the e-mail step", pending, ("ok", {"step": "emailPending", "title": "Подтвердите адрес"}))
    callback = r.stub.confirm_email("zoya@example.test")
    mark = r.deep_link(callback)
    event = r.outcome_event(mark)
    check.true("the confirmation's callback signs the new user in", event[0] == "auth-status-changed" and
               authenticated(("ok", event[1]), "zoya"), event)
    check.true("status: the new user", authenticated(r.call("plugin:auth|status"), "zoya"))

    # Cancelled: a later submit finds nothing.
    r.call("plugin:auth|enrollment_start")
    check.eq("cancel", r.call("plugin:auth|enrollment_cancel"), ("ok", None))
    check.eq("submit after cancel", r.call("plugin:auth|enrollment_submit", {"data": IN_APP_USER}),
             ("error", "Flow timeout"))

    # The flow that ends in the app: the code is chased, the user signed in at once.
    r.stub.config(enrollment_end="redirect")
    r.call("plugin:auth|enrollment_start")
    mark = h.count()
    done = r.call("plugin:auth|enrollment_submit", {"data": IN_APP_USER})
    check.eq("done in the app", done, ("ok", {"step": "done"}))
    wait_for("the event", lambda: r.sign_in_events(mark))
    time.sleep(0.3)
    events = r.sign_in_events(mark)
    check.true("one event: the new user signed in", len(events) == 1 and events[0][0] == "auth-status-changed" and
               authenticated(("ok", events[0][1]), "yana"), events)
    check.eq("nothing parked after done", r.call("plugin:auth|enrollment_submit", {"data": IN_APP_USER}),
             ("error", "Flow timeout"))
    r.stub.config(enrollment_end="email")
    h.close()


def leaks(r):
    err = r.stderr()
    secrets_seen = [s for s in r.stub.issued() if s] + [u["password"] for u in USERS] + \
        [NEW_USER["password"], IN_APP_USER["password"], "not-her-password", "000000", "111111"]
    check.true("the stand-in issued codes, tokens and cookies", len(secrets_seen) > 30, len(secrets_seen))
    check.eq("no password, code, cookie value or token on standard error",
             sorted({s[:12] for s in secrets_seen if s in err}), [])
    check.true("the runner wrote diagnostic lines", "[auth]" in err)
    foreign = r.stub.foreign_requests()
    check.true("the foreign origin was visited", len(foreign) >= 2, len(foreign))
    check.eq("no cookie and no CSRF header at the foreign origin",
             [q["path"] for q in foreign if "cookie" in q["headers"] or "x-authentik-csrf" in q["headers"]], [])
    check.eq("the foreign origin's cookie never came back",
             [q["path"] for q in r.stub.requests() if "foreign_tracker" in q["headers"].get("cookie", "")], [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    args = parser.parse_args()
    args.harness = os.path.abspath(args.harness)
    home = tempfile.mkdtemp(prefix="korvane-flows-")
    r = None
    try:
        r = Run(args, home)
        picked = gio_default(r.env)
        if picked is None:
            print("no gio tool to confirm the browser handler; cannot run the browser sign-in")
            sys.exit(77)
        if picked != r.browser:
            print(f"FAIL GIO does not pick the test browser ({picked!r})")
            sys.exit(1)
        for u in USERS:
            r.stub.user(**u)
        r.stub.provider("github", "GitHub", "gleb", icon_url="https://icons.example.test/github.svg")
        r.stub.provider("gitlab", "GitLab", "dina", own_flow=True)
        r.stub.provider("denied", "Denied", "gleb", error="access_denied")
        r.stub.config(extra_sources=[
            {"icon_url": "https://icons.example.test/nameless.svg", "challenge": {"to": "/source/oauth/login/x/"}},
            {"name": "Keycloak", "challenge": {"redirect_uri": "https://id.example.test/source/oauth/callback/keycloak/",
                                               "to": "/source/oauth/login/other/"}},
            {"name": "No slug", "challenge": {"to": "/somewhere/else/"}}])
        for part in (native, social, enrollment):
            try:
                part(r)
            except AssertionError as e:
                check.eq(f"{part.__name__} ran to its end", str(e), "")
            finally:
                if r.h and r.h.proc.poll() is None:
                    r.h.kill()
        leaks(r)
    finally:
        if r:
            r.stub.stop()
        shutil.rmtree(home, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
