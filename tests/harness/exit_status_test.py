"""How a test ends the runner: `Harness.close` fails unless the runner ended by itself with the
expected code, and shows the end of its standard error (where a sanitizer writes its report). And
the real runner ends normally with an SSH tunnel open and a connection through it in progress."""
import os
import socket
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from checks import Checks  # noqa: E402
from harness import Harness  # noqa: E402

check = Checks()
REPORT = "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010"


def stand_in(code, report="", ignore_end=False):
    """A runner stand-in: reads its input to the end, writes `report` to standard error and ends
    with `code`; or, with ignore_end, never ends by itself."""
    script = ("import sys, time\nsys.stdin.read()\nsys.stderr.write(sys.argv[1])\n"
              + ("time.sleep(120)\n" if ignore_end else "") + "sys.exit(int(sys.argv[2]))\n")
    return [sys.executable, "-c", script, report, str(code)]


def close_outcome(h, **kw):
    try:
        return ("returned", h.close(**kw))
    except AssertionError as e:
        return ("failed", str(e))


def harness_close(folder):
    log = os.path.join(folder, "stand-in.stderr")
    cases = [
        # (what, stand-in, close arguments, outcome, texts the failure holds)
        ("a normal end answers 0", stand_in(0), {}, "returned", ()),
        ("an end with 1 fails with the report", stand_in(1, REPORT), {}, "failed", ("ended with 1, not 0", REPORT)),
        ("an end with 23 (a leak report) fails", stand_in(23, "SUMMARY: AddressSanitizer: 24 byte(s) leaked"), {},
         "failed", ("ended with 23", "SUMMARY: AddressSanitizer: 24 byte(s) leaked")),
        ("an expected code is answered", stand_in(101), {"expect": 101}, "returned", ()),
        ("0 where another code is expected fails", stand_in(0), {"expect": 101}, "failed", ("ended with 0, not 101",)),
        ("no end within the time fails", stand_in(0, ignore_end=True), {"timeout": 1}, "failed",
         ("did not end within 1 s",)),
    ]
    for what, argv, kw, want, texts in cases:
        open(log, "w").close()
        kind, value = close_outcome(Harness(argv, dict(os.environ), log), **kw)
        check.eq(what, kind, want)
        if kind == "returned":
            check.eq(what + ": the code", value, kw.get("expect", 0))
        for text in texts:
            check.true(what + ": the message holds " + repr(text), kind == "failed" and text in value, value)
    kind, value = close_outcome(Harness(stand_in(1), dict(os.environ)))
    check.true("without a file it says where standard error went",
               kind == "failed" and "standard error is the test's own" in value, value)


def tunnel_open_at_exit(harness, folder):
    stalled = socket.socket()
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(4)  # its connections are never answered: the tunnel's waits for a handshake answer
    stalled.settimeout(10)
    upstream = None
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = os.path.join(folder, "home")
        h = Harness([harness], env, os.path.join(folder, "runner.stderr"))
        try:
            kind, value = h.outcome(h.call("open_ssh_tunnel", {"baseUrl": "http://127.0.0.1:%d" % stalled.getsockname()[1],
                                                               "token": "t"}))
            check.eq("the tunnel opens", kind, "ok")
            client = socket.create_connection(("127.0.0.1", value["port"]), timeout=10) if kind == "ok" else None
            if client:
                # The tunnel has taken the connection once it dials the host: one still waiting in
                # the listener's queue would be reset, not closed, when the runner ends.
                upstream, _ = stalled.accept()
        except BaseException:
            h.kill()
            raise
        kind, value = close_outcome(h)
        check.eq("with the tunnel open, the end of input ends the runner with 0", (kind, value), ("returned", 0))
        if client:
            client.settimeout(10)
            check.eq("and its connection is closed", client.recv(1), b"")
            client.close()
    finally:
        if upstream:
            upstream.close()
        stalled.close()


def main():
    with tempfile.TemporaryDirectory(prefix="korvane-exit-") as folder:
        harness_close(folder)
        tunnel_open_at_exit(sys.argv[1], folder)
    check.finish()


if __name__ == "__main__":
    main()
