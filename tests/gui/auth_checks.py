"""The sign-in plugin in the window: `plugin:auth|status` from our own page reaches the plugin
through the real permission authority (an empty token store answers unauthenticated without any
request) and is refused from a page at another address; a social sign-in started from the page
completes through the default browser and a second launch of the program."""
import json
import os
import signal
import sys

from foreign_page import refused_from_foreign_page

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("support", "auth"):
    sys.path.insert(0, os.path.join(HERE, "..", folder))
from stub_client import Stub  # noqa: E402
from test_browser import gio_default, install  # noqa: E402
from testpki import TestPki  # noqa: E402


def auth_status_in_window(t, d, own_page, back_to_our_page):
    got = d.eval("return await window.korvane.invoke('plugin:auth|status');")
    assert got == {"status": "unauthenticated"}, got
    keys = d.eval("return Object.keys(await window.korvane.invoke('plugin:auth|restore_session'));")
    assert keys == ["status"], keys
    missing = d.eval("try { await window.korvane.invoke('plugin:auth|get_token'); return 'answered'; }"
                     " catch (e) { return e; }")
    assert missing == "Not authenticated", missing

    refused_from_foreign_page(t, d, own_page, back_to_our_page, "plugin:auth|status", 7)


def social_login_in_window(t, driver_factory, wait_for):
    """A social sign-in from the page: the program hands the provider page to the default browser
    of the home's XDG tree (the test browser), which follows the identity stand-in and launches the
    program a second time with the korvanehub://callback link; the running window completes the
    sign-in and the page receives `auth-status-changed`."""
    pki = TestPki(os.path.join(t.root, "auth-pki"))
    stub = Stub(pki, foreign=True)
    p = None
    try:
        stub.user("gleb", "gleb@example.test", "Gleb-pass-5", name="Gleb")
        stub.provider("github", "GitHub", "gleb")
        deployment = os.path.join(t.root, "auth-deployment.json")
        with open(deployment, "w") as f:
            json.dump({"identity_server_origin": stub.origin, "identity_client_id": stub.client_id,
                       "tls_ca_file": pki.ca}, f)
        delivered = os.path.join(t.root, "browser-delivered.txt")
        visits = os.path.join(t.root, "browser-visits.jsonl")
        data_home, config_home = os.path.join(t.home, ".local/share"), os.path.join(t.home, ".config")
        name = install(data_home, config_home, pki.ca, delivered, visits, launch=t.args.binary)
        picked = gio_default(t.env())
        assert picked == name, f"GIO picks {picked!r} for https, not the test browser"

        if os.path.exists(t.driver_path):
            os.unlink(t.driver_path)
        p = t.start(name="social", KORVANE_GUI_DEPLOYMENT=deployment)
        d = wait_for("the driver", lambda: os.path.exists(t.driver_path) and driver_factory(t.driver_path), timeout=60)
        wait_for("the page", lambda: d.eval("return await window.__fixture.ready;") == "1.0.245", timeout=60)
        got = d.eval("return await window.korvane.invoke('plugin:auth|start_social_login', {slug: 'github'});")
        assert got == "browser", got
        seen = wait_for("auth-status-changed in the page", lambda: d.eval(
            "const e = window.__fixture.events.find(e => e.event === 'auth-status-changed');"
            "return e ? {keys: Object.keys(e.payload), status: e.payload.status, user: e.payload.userInfo,"
            " failed: window.__fixture.events.filter(e => e.event === 'social-login-failed').length} : null;"),
            timeout=60)
        assert seen["keys"] == ["status", "token", "userInfo"], seen
        assert seen["status"] == "authenticated", seen
        assert seen["user"] == {"email": "gleb@example.test", "name": "Gleb", "preferred_username": "gleb"}, seen
        assert seen["failed"] == 0, seen
        # The browser logs its visit once the second launch has ended, which can be after the page
        # saw the sign-in.
        wait_for("the browser's visit log", lambda: os.path.exists(visits) and os.path.getsize(visits) > 0, timeout=60)
        with open(visits) as f:
            visit = json.loads(f.readline())
        assert visit["opened"].startswith(stub.origin + "/source/oauth/login/github/?next="), visit
        assert visit.get("launch_exit") == 0, visit
        assert visit["delivered"].startswith("korvanehub://callback?code="), visit
        status = d.eval("return await window.korvane.invoke('plugin:auth|status');")
        assert status.get("status") == "authenticated", status
        d.close()
        p.send_signal(signal.SIGTERM)
        t.ended(p)
    finally:
        if p and p.poll() is None:
            p.kill()
            p.wait()
        stub.stop()
