"""A plugin command sent from a page at another address, with the page key in hand, is refused by
the window's permission authority, while the same command from our own page was admitted."""

import functools
import http.server
import os
import threading
import time


def wait(what, fn, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = fn()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def refused_from_foreign_page(t, d, own_page, back_to_our_page, command, request_id):
    secret = d.eval("return window.__KORVANE_IPC__.secret;")
    foreign = os.path.join(t.root, "foreign-" + command.replace(":", "-").replace("|", "-"))
    os.makedirs(foreign, exist_ok=True)
    with open(os.path.join(foreign, "index.html"), "w") as f:
        f.write("<!doctype html><title>elsewhere</title><p>a page at another address</p>")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(
        http.server.SimpleHTTPRequestHandler, directory=foreign))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
        d.call("load", url=url)
        wait("the foreign page", lambda: (lambda u: u["value"] == url and not u["loading"])(d.call("uri")), 30)
        d.eval(f"""
            window.webkit.messageHandlers.korvane.postMessage(JSON.stringify(
                {{kind: 'invoke', id: {request_id}, cmd: '{command}', args: {{}}, secret: '{secret}'}}));
            return true;""")

        def refusals():
            rec = d.call("records")["decisions"]
            return [x for x in rec if x["origin"] == url and x["command"] == command]

        seen = wait("the refusal", refusals, 10)
        for x in seen:
            assert (x["ok"], x["error"]) == (False, f"Command {command} not allowed by ACL"), x
        own = [x for x in d.call("records")["decisions"]
               if x["origin"].startswith(own_page) and x["command"] == command]
        assert own and all(x["ok"] for x in own), "the same command from our own page is admitted"
    finally:
        server.shutdown()
        server.server_close()
    back_to_our_page(d)
