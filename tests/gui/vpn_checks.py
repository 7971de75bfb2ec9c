"""The VPN plugin through the real permission authority in the window: `plugin:vpn|vpn_status`
from our own page reaches the plugin (no tunnel: "Disconnected"), the read-only commands answer
a clean home's record, and the same command from a page at another address is refused."""

import functools
import http.server
import os
import threading
import time


def _wait(what, fn, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = fn()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def vpn_status_in_window(t, d, own_page, back_to_our_page):
    got = d.eval("try { return {ok: await window.korvane.invoke('plugin:vpn|vpn_status')}; }"
                 " catch (e) { return {error: String(e)}; }")
    assert got == {"ok": "Disconnected"}, got
    # Member order as the page sees it.
    keys = d.eval("return Object.keys(await window.korvane.invoke('plugin:vpn|vpn_check_keys_sync'));")
    assert keys == ["in_sync", "local_key", "server_key"], keys
    missing = d.eval("try { await window.korvane.invoke('plugin:vpn|vpn_quick_connect'); return 'answered'; }"
                     " catch (e) { return e; }")
    assert missing == "No access token available. Please log in first.", missing

    secret = d.eval("return window.__KORVANE_IPC__.secret;")
    foreign = os.path.join(t.root, "foreign-vpn")
    os.makedirs(foreign, exist_ok=True)
    with open(os.path.join(foreign, "index.html"), "w") as f:
        f.write("<!doctype html><title>elsewhere</title><p>a page at another address</p>")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(
        http.server.SimpleHTTPRequestHandler, directory=foreign))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
        d.call("load", url=url)
        _wait("the foreign page", lambda: (lambda u: u["value"] == url and not u["loading"])(d.call("uri")), 30)
        # Even with the key in hand, the call from a foreign page is refused.
        d.eval(f"""
            window.webkit.messageHandlers.korvane.postMessage(JSON.stringify(
                {{kind: 'invoke', id: 8, cmd: 'plugin:vpn|vpn_status', args: {{}}, secret: '{secret}'}}));
            return true;""")

        def refusals():
            rec = d.call("records")["decisions"]
            return [x for x in rec if x["origin"] == url and x["command"] == "plugin:vpn|vpn_status"]

        seen = _wait("the refusal", refusals, 10)
        for x in seen:
            assert (x["ok"], x["error"]) == (False, "Command plugin:vpn|vpn_status not allowed by ACL"), x
        own = [x for x in d.call("records")["decisions"]
               if x["origin"].startswith(own_page) and x["command"] == "plugin:vpn|vpn_status"]
        assert own and all(x["ok"] for x in own), "the same command from our own page is admitted"
    finally:
        server.shutdown()
        server.server_close()
    back_to_our_page(d)
