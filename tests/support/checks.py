"""The checks of the Python peer tests: every failure is printed at once (a later crash of the
script still shows what went wrong) and counted, so a table reports every case, not only the
first; finish() prints the tally and exits 1 when anything failed. And a wait for a condition."""
import sys
import time


class Checks:
    def __init__(self):
        self.count = 0
        self.failures = []

    def eq(self, name, got, want):
        self.count += 1
        if got != want:
            self.fail("%s\n  expected %r\n  got      %r" % (name, want, got))

    def true(self, name, cond, detail=""):
        self.count += 1
        if not cond:
            self.fail("%s %s" % (name, detail) if detail else name)

    def peak_memory(self, name, harness, limit_kib):
        """The harness's runner has stayed under limit_kib of resident memory; not checked on a
        sanitizer build, whose shadow memory and quarantine inflate the figure."""
        if harness.sanitized():
            print("SKIP %s: a sanitizer build" % name, flush=True)
            return
        hwm = harness.vm_hwm_kib()
        self.true(name, hwm < limit_kib, "peak resident memory %d KiB" % hwm)

    def fail(self, text):
        self.failures.append(text)
        print("FAIL", text, flush=True)

    def finish(self):
        print("%d of %d checks passed" % (self.count - len(self.failures), self.count), flush=True)
        sys.exit(1 if self.failures else 0)


def eventually(predicate, timeout=5.0, every=0.05):
    """True as soon as predicate() is; its last answer once the time is up."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(every)
    return predicate()
