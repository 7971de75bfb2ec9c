"""End-to-end test of the real window: starts the test build of the program with a temporary
HOME and the fixture front end, drives the page through the build's driver socket, and checks
start-up, the window record, the page protocol, the command channel, the permission authority,
a second launch with a deep link and a failing setup hook. Run under run-in-netns and
run-under-xvfb."""

import argparse
import functools
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from bambu_checks import BambuPrinter, add_from_page, restored_in_page
from printer_http_checks import printer_http_in_window
from auth_checks import auth_status_in_window, social_login_in_window
from device_checks import pc_name_in_page, settings_after_restart, settings_set_in_page
from gcode_checks import GcodeHub, gcode_upload_in_window
from vpn_checks import vpn_status_in_window

BROWSER_ARGUMENTS = (
    "--js-flags=--max-old-space-size=512 --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,"
    "msFloatyMode,msEdgeDesignerUI --disable-gpu --disable-gpu-compositing --disable-gpu-rasterization "
    "--use-gl=swiftshader --in-process-gpu"
)
OWN_PAGE = "korvane://localhost/"


def wait_for(what, fn, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # noqa: BLE001 - keep polling until the deadline
            last = e
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class Driver:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(60)
        self.file = self.sock.makefile("rwb")

    def call(self, op, **args):
        self.file.write((json.dumps({"op": op, **args}) + "\n").encode())
        self.file.flush()
        line = self.file.readline()
        if not line:
            raise AssertionError(f"driver closed during {op}")
        reply = json.loads(line)
        if not reply.get("ok"):
            raise AssertionError(f"driver {op} failed: {reply.get('error')}")
        return reply

    def eval(self, js):
        return self.call("eval", js=js)["value"]

    def close(self):
        self.file.close()
        self.sock.close()


class Test:
    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="korvane-gui-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.driver_path = os.path.join(self.root, "driver.sock")
        self.passed = 0
        self.failed = 0
        self.procs = []

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=self.home, NO_AT_BRIDGE="1", GDK_BACKEND="x11", KORVANE_GUI_DRIVER=self.driver_path)
        # Read only by a sanitizer build of the window: stacks unwound in full, through the
        # toolkit's libraries too, so the suppressions can name its functions.
        env["LSAN_OPTIONS"] = ("fast_unwind_on_malloc=0:suppressions="
                               + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp"))
        env.pop(BROWSER_ARGUMENTS_VAR, None)
        env.update(extra)
        return env

    def start(self, *argv, name, expect=0, **extra):
        """A window process; it is to end by itself with `expect` (see `ended`)."""
        out = open(os.path.join(self.args.artefacts, f"{name}.stdout"), "wb")
        err = open(os.path.join(self.args.artefacts, f"{name}.stderr"), "wb")
        p = subprocess.Popen([self.args.binary, *argv], env=self.env(**extra), stdout=out, stderr=err,
                             stdin=subprocess.DEVNULL, cwd=self.root)
        p.label, p.expect = name, expect
        self.procs.append(p)
        return p

    def ended(self, p, timeout=60):
        """Waits for a window process to end and fails unless it ended with its expected code, so
        a sanitizer report never passes unseen."""
        code = p.wait(timeout=timeout)
        assert code == p.expect, (f"{p.label} ended with {code}, not {p.expect}; the end of its standard error:\n"
                                  + self.output(p.label, "stderr")[-8000:])

    def output(self, name, stream):
        with open(os.path.join(self.args.artefacts, f"{name}.{stream}"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def check(self, name, fn):
        try:
            fn()
            self.passed += 1
            print(f"ok   {name}", flush=True)
        except Exception:  # noqa: BLE001 - every check reports on its own
            self.failed += 1
            print(f"FAIL {name}\n{traceback.format_exc()}", flush=True)

    def cleanup(self):
        # Every window process must have ended by itself with its code; one still running is
        # ended here, after a check that failed already.
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            elif p.returncode != p.expect:
                self.failed += 1
                print(f"FAIL {p.label} ended with {p.returncode}, not {p.expect} (see {p.label}.stderr)", flush=True)
        log_file = os.path.join(self.home, ".local/share/tech.korvane.hub/logs/KorvaneHub.log")
        if os.path.exists(log_file):
            shutil.copy(log_file, os.path.join(self.args.artefacts, "KorvaneHub.log"))
        # The keyring writes into the home until it ends, and it would outlive the tree otherwise.
        subprocess.run([WITH_KEYRING, "--end"], env=self.env(), timeout=30)
        shutil.rmtree(self.root, ignore_errors=True)


BROWSER_ARGUMENTS_VAR = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"
WITH_KEYRING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "with-keyring")


class PeerServer:
    """A printer-host stand-in: /hello answers a short text, /redirect?to=URL sends the client on.
    Keeps the paths it was asked for."""

    def __init__(self, host, port):
        self.paths = []
        paths = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the stdlib's name
                paths.append(self.path)
                if self.path.startswith("/redirect?to="):
                    self.send_response(302)
                    self.send_header("Location", self.path[len("/redirect?to="):])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = "привет".encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def xwin(title):
    """Geometry of the top-level X window with this title, as the X server has it."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        m = re.search(r'"(?P<t>[^"]*)": \(.*\)\s+(?P<w>\d+)x(?P<h>\d+)\+', line)
        if m and m.group("t") == title:
            return int(m.group("w")), int(m.group("h"))
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--entry-page", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    t = Test(args)
    bambu = BambuPrinter()
    try:
        run(t, bambu)
    finally:
        t.cleanup()
        bambu.close()
    print(f"{t.passed} passed, {t.failed} failed")
    return 1 if t.failed else 0


def unlock_keyring(t):
    """An unlocked login keyring on this session bus, as a desktop session has it: otherwise the
    Secret Service would be started on demand and wait for a password prompt nobody answers. The
    keyring lives in the throw-away home, so its password protects nothing."""
    if not shutil.which("gnome-keyring-daemon"):
        return
    env = {k: v for k, v in t.env().items()}
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"korvane-test", env=env,
                   stdout=subprocess.DEVNULL, check=True, timeout=30)


def run(t, bambu):
    unlock_keyring(t)
    gcode_hub = GcodeHub(t)  # the hub stand-in that the window's deployment names
    first = t.start(name="first", KORVANE_GUI_DEPLOYMENT=gcode_hub.deployment_file, **bambu.env())
    d = wait_for("the driver socket", lambda: os.path.exists(t.driver_path) and Driver(t.driver_path), timeout=60)
    version = wait_for("the page to report its version",
                       lambda: d.eval("return await window.__fixture.ready;"), timeout=60)

    def banner():
        text = open(os.path.join(t.home, ".config/KorvaneHub/debug.log"), encoding="utf-8").read()
        path = os.path.join(t.home, ".config/KorvaneHub/debug.log")
        pattern = (r"\A\n=== KorvaneHub starting at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ===\n"
                   + re.escape(f"Log file: {path}\n")
                   + re.escape(f"Setting {BROWSER_ARGUMENTS_VAR}...\n")
                   + re.escape(f"{BROWSER_ARGUMENTS_VAR} set; launching the desktop shell\n") + r"\Z")
        assert re.match(pattern, text), repr(text)
        assert d.call("env", name=BROWSER_ARGUMENTS_VAR)["value"] == BROWSER_ARGUMENTS

    t.check("the page answers the core's version", lambda: assert_eq(version, "1.0.245"))
    t.check("four banner lines and the browser arguments", banner)

    def window_record():
        w = d.call("window")
        assert_eq((w["title"], w["width"], w["height"]), ("Korvane Hub", 1360, 860))
        assert_eq(xwin("Korvane Hub"), (1360, 860))
        assert not w["decorated"], "the setup hook removes the frame"
        assert_eq((w["iconWidth"], w["iconHeight"]), (32, 32))
        icon = subprocess.run(["xprop", "-name", "Korvane Hub", "_NET_WM_ICON"], capture_output=True,
                              text=True).stdout
        assert "Icon (32 x 32)" in icon, icon[:200]
        d.call("resize", width=500, height=400)
        small = wait_for("the resize", lambda: (lambda w: w if (w["width"], w["height"]) != (1360, 860) else None)(
            d.call("window")), timeout=10)
        assert_eq((small["width"], small["height"]), (800, 600))
        assert_eq(xwin("Korvane Hub"), (800, 600))
        hints = subprocess.run(["xprop", "-name", "Korvane Hub", "WM_NORMAL_HINTS"], capture_output=True,
                               text=True).stdout
        assert "minimum size: 800 by 600" in hints, hints
        d.call("resize", width=1360, height=860)
        wait_for("the size back", lambda: xwin("Korvane Hub") == (1360, 860), timeout=10)

    t.check("window size, minimum size, title and icon", window_record)

    def inline_scripts():
        assert d.eval("return window.__korvaneStartupLog.some(e => e.kind === 'boot');") is True
        assert d.eval("return window.__korvaneStartupLog.filter(e => e.kind === 'csp').length;") == 0

    t.check("the hashed inline script runs", inline_scripts)

    def fallback():
        index = open(t.args.entry_page, encoding="utf-8").read()
        got = d.eval("const r = await fetch('/no/such/route'); return [r.status, r.headers.get('Content-Type'), "
                     "r.headers.get('Content-Security-Policy') !== null, await r.text()];")
        assert_eq(got[:3], [200, "text/html; charset=utf-8", True])
        assert got[3] == index, "the fallback serves the entry page"
        line = "Asset `no/such/route` not found; fallback to index.html"
        wait_for("the fallback log line", lambda: line in t.output("first", "stdout"), timeout=10)


    t.check("/no/such/route serves the entry page with the log line", fallback)

    def json_round_trip():
        value = {"text": "Привет, \u2028мир \"\\ </script>", "n": [1, -2.5, 1e300, None, True],
                 "nested": {"a": {"b": []}}, "empty": ""}
        got = d.eval(f"return await window.korvane.invoke('plugin:e2e|echo', {json.dumps(value)});")
        assert_eq(got, value)

    t.check("a JSON command round-trips", json_round_trip)

    def unreadable_arguments():
        # Half an emoji: JSON.stringify writes the lone surrogate as an escape the JSON reader refuses.
        got = d.eval("""
            const text = 'Кубик 😀'.slice(0, 7);
            const call = window.korvane.invoke('save_print_report', {doc: {title: 't', text}, suggestedName: 'x.pdf'});
            const answer = call.then(() => 'resolved', (e) => String(e));
            const late = new Promise((resolve) => setTimeout(() => resolve('no answer in 10 s'), 10000));
            return [await Promise.race([answer, late]), await window.korvane.invoke('plugin:e2e|echo', {text: 'ok'})];
        """)
        assert got[0].startswith("invalid args `doc` for command `save_print_report`: "), got
        assert "surrogate U+D800..U+DBFF" in got[0], got
        assert_eq(got[1], {"text": "ok"})

    t.check("a call whose arguments hold a lone surrogate is answered with the argument's error",
            unreadable_arguments)

    def raw_round_trip():
        got = d.eval("""
            const n = 1 << 20;
            const body = new Uint8Array(n);
            for (let i = 0; i < n; i++) body[i] = (i * 7919 + (i >> 8)) & 255;
            const out = await window.korvane.invokeRaw('plugin:e2e|echo_raw', body, {'Printer-Upload-Id': 'u-1'});
            const len = (out[0] << 24) | (out[1] << 16) | (out[2] << 8) | out[3];
            const headers = JSON.parse(new TextDecoder().decode(out.subarray(4, 4 + len)));
            const echoed = out.subarray(4 + len);
            let same = echoed.length === n;
            for (let i = 0; same && i < n; i++) same = echoed[i] === body[i];
            return {same, length: echoed.length, headers};
        """)
        assert got["same"], got["length"]
        headers = {k.lower(): v for k, v in got["headers"].items()}
        assert_eq(headers.get("printer-upload-id"), "u-1")
        assert "korvane-ipc-secret" not in headers, "the key never reaches a command"

    t.check("a 1 MiB raw-body command round-trips byte-exact", raw_round_trip)

    def acl():
        got = d.eval("try { await window.korvane.invoke('plugin:dialog|save', {}); return 'allowed'; }"
                     " catch (e) { return e; }")
        assert_eq(got, "Command plugin:dialog|save not allowed by ACL")
        got = d.eval("return await window.korvane.invoke('local_ipv4_addresses');")
        assert isinstance(got, list), got

    t.check("plugin:dialog|save is refused with the ACL text", acl)

    def large_replies():
        got = d.eval("""
            const n = 3 << 20;
            const exact = (out, n) => {
                if (!(out instanceof Uint8Array) || out.length !== n) return false;
                for (let i = 0; i < n; i++) if (out[i] !== ((i * 7919 + (i >> 8)) & 255)) return false;
                return true;
            };
            const urls = [];
            const real = window.fetch;
            window.fetch = (url, init) => { urls.push(String(url)); return real(url, init); };
            try {
                const big = await window.korvane.invoke('plugin:e2e|bytes', {n});
                const small = await window.korvane.invoke('plugin:e2e|bytes', {n: 1000});
                const raw = await window.korvane.invokeRaw('plugin:e2e|echo_raw', new Uint8Array(n));
                return {big: exact(big, n), small: exact(small, 1000), raw: raw.length, urls};
            } finally { window.fetch = real; }
        """)
        assert got["big"] and got["small"], got
        assert got["raw"] > 3 << 20, got
        # Only the raw-body call itself goes through fetch(); both large replies came past it.
        assert_eq(got["urls"], ["korvane-ipc://localhost/plugin%3Ae2e%7Cecho_raw"])

    t.check("large raw replies reach the page through the page extension, byte-exact", large_replies)

    def http_plugin():
        # The page's list admits any host on the printer ports (7125 …) and every 127.x address
        # on any port; a host name on another port, or a hop to one, is refused.
        loopback = PeerServer("127.0.0.1", 0)
        servers = [loopback]
        lp = loopback.port
        cases = [
            (f"http://127.0.0.1:{lp}/hello", f"http://127.0.0.1:{lp}/hello"),
            (f"http://localhost:{lp}/hello", None),
            (f"http://127.0.0.1:{lp}/redirect?to=http://localhost:{lp}/hello", None),
        ]
        printer_host = os.environ.get("KORVANE_GUI_PRINTER_HOST")
        if printer_host:
            printer, other = PeerServer(printer_host, 7125), PeerServer(printer_host, 9000)
            servers += [printer, other]
            h = printer_host
            cases += [
                (f"http://{h}:7125/hello", f"http://{h}:7125/hello"),
                (f"http://{h}:9000/hello", None),
                (f"http://{h}:7125/redirect?to=http://{h}:9000/hello", None),
                (f"http://{h}:7125/redirect?to=/hello", f"http://{h}:7125/hello"),
            ]
        else:
            print("     skip: the printer ports need the network namespace of run-in-netns", flush=True)
        try:
            got = d.eval(f"""
                const {{invoke}} = window.korvane;
                const get = async (url) => {{
                    try {{
                        const rid = await invoke('plugin:http|fetch', {{clientConfig: {{method: 'GET', url, headers: []}}}});
                        const head = await invoke('plugin:http|fetch_send', {{rid}});
                        let text = '';
                        for (;;) {{
                            const piece = await invoke('plugin:http|fetch_read_body', {{rid}});
                            text += new TextDecoder().decode(piece.subarray(0, piece.length - 1));
                            if (!piece[piece.length - 1]) break;
                        }}
                        return {{status: head.status, url: head.url, text}};
                    }} catch (e) {{ return {{error: String(e)}}; }}
                }};
                const out = [];
                for (const url of {json.dumps([url for url, _ in cases])}) out.push(await get(url));
                return out;""")
        finally:
            for s in servers:
                s.close()
        for (url, reached), answer in zip(cases, got):
            if reached:
                assert_eq((url, answer), (url, {"status": 200, "url": reached, "text": "привет"}))
            else:
                refused = url.split("?to=")[1] if "?to=" in url else url
                assert_eq((url, answer), (url, {"error": f"url not allowed on the configured scope: {refused}"}))
        if printer_host:
            assert_eq(other.paths, [])  # nothing reached the refused port, not even the hop

    t.check("plugin:http|fetch reaches port 7125, is refused on port 9000 and after a hop to it", http_plugin)
    t.check("a printer file streams in and an upload reports progress", lambda: printer_http_in_window(t, d))
    t.check("a dropped G-code file is staged, inspected and uploaded encrypted to the hub",
            lambda: gcode_upload_in_window(t, d, gcode_hub))
    t.check("plugin:auth|status reaches the plugin from our page and is refused from another address",
            lambda: auth_status_in_window(t, d, OWN_PAGE, back_to_our_page))
    t.check("plugin:vpn|vpn_status reaches the plugin from our page and is refused from another address",
            lambda: vpn_status_in_window(t, d, OWN_PAGE, back_to_our_page))

    def foreign_page():
        secret = d.eval("return window.__KORVANE_IPC__.secret;")
        assert re.fullmatch(r"[0-9a-f]{64}", secret)
        foreign = os.path.join(t.root, "foreign")
        os.makedirs(foreign, exist_ok=True)
        with open(os.path.join(foreign, "index.html"), "w") as f:
            f.write("<!doctype html><title>elsewhere</title><p>a page at another address</p>")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(
            http.server.SimpleHTTPRequestHandler, directory=foreign))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
            d.call("load", url=url)
            wait_for("the foreign page", lambda: (lambda u: u["value"] == url and not u["loading"])(d.call("uri")))
            assert d.eval("return typeof window.__KORVANE_IPC__;") == "undefined", "no key on a foreign page"
            # Even with the key in hand, a call from a foreign page in window main is refused.
            fetched = d.eval(f"""
                window.webkit.messageHandlers.korvane.postMessage(JSON.stringify(
                    {{kind: 'invoke', id: 1, cmd: 'local_ipv4_addresses', args: {{}}, secret: '{secret}'}}));
                const call = fetch('korvane-ipc://localhost/local_ipv4_addresses', {{
                    method: 'POST', headers: {{'Korvane-Ipc-Secret': '{secret}'}}, body: new Uint8Array(0)}});
                const late = new Promise((resolve) => setTimeout(() => resolve('no answer'), 5000));
                try {{ return String(await Promise.race([call.then((r) => r.status), late])); }}
                catch (e) {{ return 'rejected: ' + e; }}""")

            print(f"     the foreign page's fetch: {fetched}", flush=True)

            def refusals():
                rec = d.call("records")["decisions"]
                return [x for x in rec if x["origin"] == url and x["command"] == "local_ipv4_addresses"]

            seen = wait_for("both refusals", lambda: (lambda r: r if len(r) == 2 else None)(refusals()), timeout=10)
            for x in seen:
                assert_eq((x["ok"], x["window"], x["error"]),
                          (False, "main", "Command local_ipv4_addresses not allowed by ACL"))
            own = [x for x in d.call("records")["decisions"]
                   if x["origin"].startswith(OWN_PAGE) and x["command"] == "local_ipv4_addresses"]
            assert own and all(x["ok"] for x in own), "the same command from our own page is admitted"
        finally:
            server.shutdown()
            server.server_close()
        back_to_our_page(d)

    t.check("a granted command from a page at another address in window main is refused", foreign_page)

    def second_launch():
        d.call("hide")
        wait_for("the hidden window", lambda: not d.call("window")["visible"], timeout=10)
        second = t.start("korvanehub://callback?code=x", name="second")
        t.ended(second)
        wait_for("the window presented", lambda: d.call("window")["visible"], timeout=10)
        assert_eq(wait_for("the completion", lambda: d.call("records")["completions"], timeout=10),
                  ["korvanehub://callback?code=x"])
        wait_for("the page's deep-link event", lambda: d.eval(
            "return window.__fixture.events.some(e => e.event === 'deep-link://new-url' && "
            "JSON.stringify(e.payload) === JSON.stringify(['korvanehub://callback?code=x']));"), timeout=10)
        time.sleep(0.5)
        assert_eq(d.call("records")["completions"], ["korvanehub://callback?code=x"])
        assert "KorvaneHub starting up..." not in t.output("second", "stdout"), "the second launch set nothing up"
        blocks = open(os.path.join(t.home, ".config/KorvaneHub/debug.log"), encoding="utf-8").read()
        assert_eq(blocks.count("\n=== KorvaneHub starting at "), 2)

    t.check("a second launch hands its deep link over, presents the window and exits", second_launch)

    def events_in_order():
        d.eval("window.__fixture.events.length = 0; return true;")
        for i in range(200):
            d.call("emit", event="gui-test", payload={"i": i})
        got = wait_for("200 events", lambda: (lambda v: v if len(v) == 200 else None)(d.eval(
            "return window.__fixture.events.filter(e => e.event === 'gui-test').map(e => e.payload.i);")))
        assert_eq(got, list(range(200)))

    t.check("events reach the page in order", events_in_order)

    def channel():
        got = d.eval("""
            const seen = [];
            const ch = new window.korvane.Channel((m) => seen.push(m.done));
            const n = await window.korvane.invoke('plugin:e2e|count', {onProgress: ch, n: 500});
            return {n, seen: seen.slice()};
        """)
        assert_eq(got, {"n": 500, "seen": list(range(1, 501))})

    t.check("a channel delivers its messages in order, before the command's reply", channel)

    def csp_probe():
        url = OWN_PAGE + "csp-probe.html"
        d.call("load", url=url)
        wait_for("the probe page", lambda: (lambda u: u["value"] == url and not u["loading"])(d.call("uri")))
        got = wait_for("the probe", lambda: d.eval("return window.__cspProbe || null;"), timeout=20)
        assert got["exact"] is True and got["altered"] is False and got["violations"] > 0, got

    t.check("an altered inline script does not run", csp_probe)

    back_to_our_page(d)

    def restart():
        nonlocal d
        os.unlink(t.driver_path)
        try:
            d.eval("window.korvane.invoke('plugin:process|restart'); return true;")
        except (AssertionError, OSError):
            pass  # the process may restart before the driver answers
        d.close()
        d = wait_for("the restarted driver", lambda: os.path.exists(t.driver_path) and Driver(t.driver_path),
                     timeout=60)
        wait_for("the restarted page", lambda: d.eval("return await window.__fixture.ready;") == "1.0.245",
                 timeout=60)
        assert first.poll() is None, "the same process runs on"
        blocks = open(os.path.join(t.home, ".config/KorvaneHub/debug.log"), encoding="utf-8").read()
        assert_eq(blocks.count("\n=== KorvaneHub starting at "), 3)
        assert_eq(d.call("window")["title"], "Korvane Hub")

    t.check("a Bambu printer added from the page sends its states", lambda: add_from_page(bambu, d))
    t.check("a device setting stored from the page reads back", lambda: settings_set_in_page(d, t.home))
    t.check("plugin:device|pc_name answers the missing tool's failure", lambda: pc_name_in_page(d))
    t.check("a restart starts the program again as the running instance", restart)
    t.check("the device setting survives the restart", lambda: settings_after_restart(d, t.home))
    t.check("the restored printer's states and presence reach the page", lambda: restored_in_page(bambu, d))

    time.sleep(0.5)
    shot = os.path.join(t.args.artefacts, "window.png")
    wid = subprocess.run(["xwininfo", "-name", "Korvane Hub"], capture_output=True, text=True).stdout
    m = re.search(r"Window id: (0x[0-9a-f]+)", wid)
    subprocess.run(["import", "-window", m.group(1) if m else "root", shot], check=False)
    print(f"screenshot: {shot}", flush=True)

    def background():
        # Far from the page's text: the window's and the page's background, #0B0B0F.
        pixel = subprocess.run(["convert", shot, "-format", "%[pixel:p{1300,800}]", "info:"], capture_output=True,
                               text=True, check=True).stdout.strip()
        assert pixel in ("srgb(11,11,15)", "rgb(11,11,15)"), pixel

    t.check("the window shows #0B0B0F", background)

    def close():
        d.call("close")
        t.ended(first)
        # The log file (flushed at exit) has the page protocol's lines too.
        log_file = os.path.join(t.home, ".local/share/tech.korvane.hub/logs/KorvaneHub.log")
        text = open(log_file, encoding="utf-8").read()
        assert "Asset `no/such/route` not found; fallback to index.html" in text
        assert "KorvaneHub starting up..." in text

    t.check("closing the window ends the program with 0, its log file complete", close)
    d.close()

    def forced_failure():
        os.unlink(t.driver_path) if os.path.exists(t.driver_path) else None
        p = t.start(name="failing", expect=101, KORVANE_GUI_FAIL_SETUP="forced failure")
        t.ended(p)
        assert ("Failed to setup app: error encountered during setup hook: forced failure"
                in t.output("failing", "stderr")), t.output("failing", "stderr")

    t.check("a failing setup hook ends start-up with 101 and the message", forced_failure)

    def signalled():
        os.unlink(t.driver_path) if os.path.exists(t.driver_path) else None
        log_file = os.path.join(t.home, ".local/share/tech.korvane.hub/logs/KorvaneHub.log")
        os.unlink(log_file)
        p = t.start(name="signalled")
        d2 = wait_for("the driver", lambda: os.path.exists(t.driver_path) and Driver(t.driver_path), timeout=60)
        wait_for("the page", lambda: d2.eval("return await window.__fixture.ready;") == "1.0.245", timeout=60)
        # Lines are in the file while the program runs, not only after it ends.
        assert "KorvaneHub starting up..." in open(log_file, encoding="utf-8").read()
        d2.close()
        p.send_signal(signal.SIGTERM)
        t.ended(p)
        assert "stopping on a signal" in open(log_file, encoding="utf-8").read()

    t.check("SIGTERM ends the program through its normal exit, its log on disk while it runs", signalled)

    def reports():
        # The desktop's default PDF application is a recorder; the save dialog answers our path.
        recorder_log = os.path.join(t.root, "opened.log")
        recorder = os.path.join(t.root, "recorder.sh")
        with open(recorder, "w") as f:
            f.write(f"#!/bin/sh\nfor f in \"$@\"; do printf '%s\\n' \"$f\" >> '{recorder_log}'; done\n")
        os.chmod(recorder, 0o700)
        apps = os.path.join(t.home, ".local/share/applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "korvane-pdf-recorder.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={recorder} %f\n"
                    "MimeType=application/pdf;\nNoDisplay=true\n")
        os.makedirs(os.path.join(t.home, ".config"), exist_ok=True)
        with open(os.path.join(t.home, ".config/mimeapps.list"), "a") as f:
            f.write("[Default Applications]\napplication/pdf=korvane-pdf-recorder.desktop\n")
        saved = os.path.join(t.root, "saved report.pdf")
        os.unlink(t.driver_path) if os.path.exists(t.driver_path) else None
        p = t.start(name="reports", KORVANE_GUI_SAVE_PATH=saved)
        d3 = wait_for("the driver", lambda: os.path.exists(t.driver_path) and Driver(t.driver_path), timeout=60)
        wait_for("the page", lambda: d3.eval("return await window.__fixture.ready;") == "1.0.245", timeout=60)
        doc = {"pageWidthMm": 210, "pageHeightMm": 297, "images": [],
               "pages": [{"texts": [{"x": 10, "baseline": 20, "sizePt": 12, "text": "Протокол печати", "gray": 0}],
                          "rules": [], "images": []}]}
        got = d3.eval("return await window.korvane.invoke('save_print_report', %s);"
                      % json.dumps({"doc": doc, "suggestedName": "report.pdf"}))
        assert_eq(got, saved)
        with open(saved, "rb") as f:
            assert f.read(8) == b"%PDF-1.7", "a PDF file"
        printed = d3.eval("return await window.korvane.invoke('print_print_report', %s);" % json.dumps({"doc": doc}))
        wait_for("the viewer to get both files",
                 lambda: os.path.exists(recorder_log) and len(open(recorder_log).read().splitlines()) >= 2,
                 timeout=30)
        opened = sorted(open(recorder_log).read().splitlines())
        assert saved in opened, opened
        others = [o for o in opened if o != saved]
        assert len(others) == 1 and os.path.basename(others[0]).startswith("print-report-"), (printed, opened)
        d3.close()
        p.send_signal(signal.SIGTERM)
        t.ended(p)

    t.check("a report saved where the dialog answers and a printed one reach the PDF viewer", reports)
    t.check("a social sign-in from the page completes through the browser and a second launch",
            lambda: social_login_in_window(t, Driver, wait_for))


def back_to_our_page(d):
    url = OWN_PAGE + "index.html"
    d.call("load", url=url)
    wait_for("our page", lambda: (lambda u: u["value"] == url and not u["loading"])(d.call("uri")))
    wait_for("our page's client", lambda: d.eval("return await window.__fixture.ready;") == "1.0.245")


def assert_eq(got, want):
    assert got == want, f"{got!r} != {want!r}"


if __name__ == "__main__":
    sys.exit(main())
