"""Talks to the headless harness line by line while it runs: requests go in as they are needed,
and every output line is kept with the moment it arrived."""
import itertools
import json
import subprocess
import threading
import time


class Harness:
    def __init__(self, argv, env, stderr_path):
        self._stderr = open(stderr_path, "ab")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr, env=env)
        self.lines = []  # (arrival, parsed line)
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
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def send(self, cmd, args=None):
        """Sends one request; its id."""
        request_id = next(self._ids)
        request = {"id": request_id, "cmd": cmd, "args": args or {}}
        self.proc.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        self.proc.stdin.flush()
        return request_id

    def reply(self, request_id, timeout=30):
        """The reply line of a request: {"id", "reply"} or {"id", "error"}."""
        return self.wait(lambda line: line.get("id") == request_id, timeout)[1]

    def call(self, cmd, args=None, timeout=30):
        return self.reply(self.send(cmd, args), timeout)

    def wait(self, predicate, timeout, start=0):
        """The first (index, line) from `start` on that matches."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for i in range(start, len(self.lines)):
                    if predicate(self.lines[i][1]):
                        return i, self.lines[i][1]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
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

    def close(self, timeout=20):
        """Ends the input, as the window closing ends the program; the exit code."""
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            self._reader.join(5)
            self._stderr.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
