"""Talks to the headless runner (korvane-harness) line by line while it runs: requests go in as
they are needed, and every output line is kept with the moment it arrived.

    h = Harness([runner, "--product-plugins", "--deployment", file], env, stderr_path)
    kind, value = h.outcome(h.call("plugin:auth|status"))
"""
import base64
import itertools
import json
import os
import subprocess
import threading
import time


def home_env(home, **extra):
    """The environment of a runner with a home of its own (config and data folders inside it), no
    session bus and no display, so that nothing of the user's is read or written; `extra` is set
    on top."""
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"))
    env.update(extra)
    return env


class Harness:
    def __init__(self, argv, env=None, stderr_path=None):
        """Standard error goes to `stderr_path` (appended), or stays the test's own."""
        self._stderr = open(stderr_path, "ab") if stderr_path else None
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr, env=env)
        self.lines = []  # (arrival, parsed line)
        self._replies = {}  # request id -> reply line
        self._reply_texts = {}  # request id -> the reply line as the runner wrote it
        self._cv = threading.Condition()
        self._ids = itertools.count(1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            if not raw.strip():
                continue
            line = json.loads(raw)
            with self._cv:
                self.lines.append((time.monotonic(), line))
                if "id" in line:
                    self._replies[line["id"]] = line
                    self._reply_texts[line["id"]] = raw.decode().rstrip("\n")
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def send(self, cmd, args=None, raw=None, body=None, headers=None, page=None, args_text=None, raw_base64=None):
        """Sends one request (JSON arguments, or their JSON text as it is, a raw body, or one already
        in base64 (bytes), or another JSON body); its id."""
        request_id = next(self._ids)
        request = {"id": request_id, "cmd": cmd}
        if args_text is not None:
            line = json.dumps(request, ensure_ascii=False)[:-1] + ',"args":' + args_text + "}"
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
            return request_id
        if raw is not None:
            request["raw"] = base64.b64encode(raw).decode()
        elif body is not None:
            request["body"] = body
        elif raw_base64 is None:
            request["args"] = args or {}
        if headers:
            request["headers"] = headers
        if page:
            request["page"] = page
        if raw_base64 is not None:
            # A body sent again and again is encoded once, and its line goes out in pieces, never
            # joined: the test spends no CPU on it while the runner waits for it.
            head = json.dumps(request, ensure_ascii=False)[:-1] + ',"raw":"'
            for piece in (head.encode(), raw_base64, b'"}\n'):
                self.proc.stdin.write(piece)
            self.proc.stdin.flush()
            return request_id
        self.proc.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        self.proc.stdin.flush()
        return request_id

    def reply(self, request_id, timeout=60):
        """The reply line of a request: {"id", "reply"}, {"id", "raw"} or {"id", "error"}."""
        with self._cv:
            if not self._cv.wait_for(lambda: request_id in self._replies or not self._running(), timeout) \
                    or request_id not in self._replies:
                raise AssertionError(f"no reply to request {request_id}; lines so far: {self.lines[-5:]}")
            return self._replies[request_id]

    def reply_text(self, request_id, timeout=60):
        """The reply line of a request byte for byte, as the runner wrote it."""
        self.reply(request_id, timeout)
        with self._cv:
            return self._reply_texts[request_id]

    def done(self, request_id):
        """Whether the request has been answered."""
        with self._cv:
            return request_id in self._replies

    def result(self, request_id, timeout=60):
        return self.outcome(self.reply(request_id, timeout))

    def channel(self, channel_id=None):
        """(arrival, channel id, message) of every channel message (of one channel)."""
        with self._cv:
            return [(t, line["channel"], line["message"]) for t, line in self.lines
                    if "channel" in line and channel_id in (None, line["channel"])]

    def _running(self):
        return self.proc.poll() is None or self._reader.is_alive()

    def call(self, cmd, args=None, timeout=60, **kw):
        return self.reply(self.send(cmd, args, **kw), timeout)

    @staticmethod
    def outcome(reply):
        """What a command answered: ("ok", value), ("ok", bytes) for a raw reply, or ("error", text)."""
        if "error" in reply:
            return ("error", reply["error"])
        if "raw" in reply:
            return ("ok", base64.b64decode(reply["raw"]))
        return ("ok", reply["reply"])

    def wait(self, predicate, timeout, start=0):
        """The first (index, line) from `start` on that matches."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for i in range(start, len(self.lines)):
                    if predicate(self.lines[i][1]):
                        return i, self.lines[i][1]
                left = deadline - time.monotonic()
                if left <= 0 or not self._running():
                    raise AssertionError(f"timed out waiting; lines so far: {self.lines[-5:]}")
                self._cv.wait(left)

    def events(self, name, start=0):
        """(index, arrival, payload) of every event of that name."""
        with self._cv:
            return [(i, t, line["payload"]) for i, (t, line) in enumerate(self.lines)
                    if i >= start and line.get("event") == name]

    def count(self):
        with self._cv:
            return len(self.lines)

    def sanitized(self):
        """Whether the runner is a sanitizer build: its own bookkeeping makes memory figures meaningless."""
        with open("/proc/%d/maps" % self.proc.pid) as f:
            return "libasan" in f.read()

    def vm_hwm_kib(self):
        """The runner's peak resident memory so far."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def close(self, timeout=20, expect=0):
        """Ends the input, as the window closing ends the program, and waits for the end; the exit
        code. An end with another code than `expect`, or none within `timeout`, fails: a sanitizer
        report never passes unseen. A runner ended on purpose goes through `kill` instead."""
        self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        finally:
            self._reader.join(5)
            if self._stderr:
                self._stderr.close()
        if code != expect:
            ended = f"ended with {code}" if code is not None else f"did not end within {timeout} s"
            raise AssertionError(f"the runner {ended}, not {expect}{self._stderr_tail()}")
        return code

    def _stderr_tail(self, size=8000):
        if not self._stderr:
            return " (its standard error is the test's own)"
        with open(self._stderr.name, "rb") as f:
            f.seek(0, 2)
            f.seek(max(0, f.tell() - size))
            return "; the end of its standard error:\n" + f.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
