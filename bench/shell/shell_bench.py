#!/usr/bin/env python3
"""Benchmarks of the desktop shell, each figure printed beside its reference from the same run:

- start to first paint, and the proportional memory (PSS, and the private USS) of the program
  with its web processes while the page is idle, beside a bare web view showing the same page;
- page→core raw bytes: a file the page holds sent as raw-body commands in pieces with several
  requests in flight, beside the same bytes posted from the same page to a loopback HTTP server;
- core→page raw replies of 64 MiB, 256 MiB and 1 GiB (to a JSON command and to a raw-body command,
  written into their memory file as they are made, and to a JSON command whose reply is built
  whole first), beside a loopback HTTP GET of the same size read by the same page with
  getReader(), with the core's peak memory during each reply beside the reply's size.

Run under tests/gui/run-under-xvfb. --smoke runs small sizes once and only checks completion."""

import argparse
import http.server
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20
PAGE_ORIGIN = "korvane://localhost"
UPLOAD_TARGET = 200.0  # MiB/s, and at least the loopback figure
DOWNLOAD_TARGET = 100.0  # MiB/s
DOWNLOAD_RATIO = 1.5  # at least this times the loopback GET
MEMORY_ALLOWANCE = 64  # MiB the core may hold beyond the reply itself
DOWNLOAD_SIZES = ((64 * MiB, 5), (256 * MiB, 3), (1024 * MiB, 3))  # size, runs of each kind
SMOKE_SIZES = ((4 * MiB, 1),)
DOWNLOAD_KINDS = {
    "invoke": "a JSON command",
    "invokeRaw": "a raw-body command",
    "invokeWhole": "a JSON command, built whole",
    "loopback": "",  # the reference
}


# ---- the loopback HTTP server the page compares with ----

BLOCK = bytes((i * 131 + 7) & 255 for i in range(65536)) * 16  # 1 MiB of the page's pattern


class Reference(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ReferenceHandler)
        self.origins = set()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class ReferenceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # a reply's head and body go out without waiting for an ACK

    def cors(self):
        origin = self.headers.get("Origin")
        self.server.origins.add(origin)
        if origin == PAGE_ORIGIN:
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Access-Control-Expose-Headers", "Content-Length")

    def do_OPTIONS(self):  # noqa: N802 - the stdlib's name
        self.send_response(204)
        self.cors()
        self.send_header("Access-Control-Allow-Methods", "GET, POST")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):  # noqa: N802
        left = int(self.headers.get("Content-Length", "0"))
        received = 0
        while left:
            piece = self.rfile.read(min(left, 4 * MiB))
            if not piece:
                break
            received += len(piece)
            left -= len(piece)
        body = json.dumps({"received": received}).encode()
        self.send_response(200)
        self.cors()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):  # noqa: N802
        size = int(self.path.split("size=")[1]) if "size=" in self.path else 0
        self.send_response(200)
        self.cors()
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        view = memoryview(BLOCK)
        while size:
            n = min(size, len(BLOCK))
            self.wfile.write(view[:n])
            size -= n

    def log_message(self, *args):
        pass


# ---- processes ----

def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def rollup_kib(pid):
    """PSS and private (USS) kilobytes of one process."""
    got = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Pss", "Private_Clean", "Private_Dirty"):
                    got[name] = int(rest.split()[0])
    except OSError:
        pass
    return got.get("Pss", 0), got.get("Private_Clean", 0) + got.get("Private_Dirty", 0)


def cpu_seconds(pids):
    ticks = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def memory(pid):
    """PSS and USS of the process and everything it started, in MiB, and the PSS of its parts by
    name. PSS shares the libraries' pages among every process that maps them, so it moves with
    whatever else runs on the machine; USS does not."""
    parts, uss = {}, 0
    for p in descendants(pid):
        pss, private = rollup_kib(p)
        parts[comm(p)] = parts.get(comm(p), 0) + pss
        uss += private
    return (sum(parts.values()) / 1024, uss / 1024), {k: round(v / 1024, 1) for k, v in sorted(parts.items()) if v}


class CorePeak:
    """The core process's peak memory while one task runs, sampled: its resident set (and the
    kernel's own high-water mark of it, reset before the task) plus the memory files of replies
    it holds open, whose pages are in no mapping and so in no resident set."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.stop = threading.Event()
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # resets VmHWM
        except OSError:
            pass
        self.idle = self.sample()[0]
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def status_kib(self):
        got = {}
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    name, _, rest = line.partition(":")
                    if name in ("VmRSS", "VmHWM"):
                        got[name] = int(rest.split()[0])
        except OSError:
            pass
        return got.get("VmRSS", 0), got.get("VmHWM", 0)

    def memory_files(self):
        held = 0
        folder = f"/proc/{self.pid}/fd"
        try:
            entries = os.listdir(folder)
        except OSError:
            return 0
        for entry in entries:
            path = os.path.join(folder, entry)
            try:
                if os.readlink(path).startswith("/memfd:korvane-reply"):
                    held += os.stat(path).st_blocks * 512  # the pages it has, not its length
            except OSError:
                pass
        return held

    def sample(self):
        rss, hwm = self.status_kib()
        return rss * 1024 + self.memory_files(), hwm * 1024

    def watch(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, self.sample()[0])
            time.sleep(0.004)

    def end(self):
        """The peak above the level before the task, in bytes."""
        self.stop.set()
        self.thread.join()
        now, hwm = self.sample()
        return max(self.peak, now, hwm) - self.idle


def wait_for(what, fn, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = fn()
        if got is not None:
            return got
        time.sleep(0.01)
    raise RuntimeError(f"timed out waiting for {what}")


class Launch:
    def __init__(self, bench, argv, name, stdin=None, **env):
        self.root = tempfile.mkdtemp(prefix=f"korvane-bench-{name}-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        environment = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        environment.update(HOME=self.home, NO_AT_BRIDGE="1", GDK_BACKEND="x11", **env)
        # A sanitizer build of the window keeps the window test's suppressions of what the toolkit
        # holds until exit (they need the stacks unwound in full).
        environment["LSAN_OPTIONS"] = "fast_unwind_on_malloc=0:suppressions=" + os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "gui", "lsan.supp")
        self.stdout = os.path.join(bench.artefacts, f"{name}.stdout")
        self.stderr = os.path.join(bench.artefacts, f"{name}.stderr")
        self.started = time.time()
        self.proc = subprocess.Popen([a.replace("@HOME@", self.home) for a in argv], env=environment, stdin=stdin,
                                     stdout=open(self.stdout, "wb"), stderr=open(self.stderr, "wb"), cwd=self.root)

    def end(self, timeout=20, expect=None):
        """Waits for the end (ending it when it does not come); with `expect`, the program must have
        ended by itself with that code, so a sanitizer report never passes unseen."""
        forced = False
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                forced = True
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)
        if expect is not None and (forced or self.proc.returncode != expect):
            with open(self.stderr, "rb") as f:
                tail = f.read()[-8000:].decode("utf-8", "replace")
            ended = f"did not end within {timeout} s" if forced else f"ended with {self.proc.returncode}"
            raise RuntimeError(f"the program {ended}, not {expect}; the end of its standard error:\n{tail}")


# ---- the benchmark ----

class Bench:
    def __init__(self, args):
        self.args = args
        self.artefacts = args.artefacts
        os.makedirs(self.artefacts, exist_ok=True)
        self.reference = Reference()
        self.results = os.path.join(self.artefacts, "results.jsonl")
        self.settle = 1.0 if args.smoke else 3.0

    def bare(self, index):
        launch = Launch(self, [self.args.bare, self.args.page, "@HOME@/webview"], f"bare-{index}")
        try:
            def reported():
                with open(launch.stdout) as f:
                    for line in f:
                        if line.startswith("{"):
                            return json.loads(line)
                return None

            paint = wait_for("the bare view's first paint", reported, 60)["paint"] / 1000 - launch.started
            time.sleep(self.settle)
            mem, parts = memory(launch.proc.pid)
            return paint, mem, parts
        finally:
            launch.proc.send_signal(signal.SIGTERM)
            launch.end()

    def program(self, index, transfers):
        open(self.results, "w").close()
        launch = Launch(self, [self.args.binary], f"program-{index}", stdin=subprocess.PIPE,
                        KORVANE_BENCH_RESULTS=self.results, KORVANE_BENCH_REFERENCE_ORIGIN=self.reference.origin)
        seen = 0

        def task(**t):
            nonlocal seen
            launch.proc.stdin.write((json.dumps(t) + "\n").encode())
            launch.proc.stdin.flush()

            def result():
                with open(self.results) as f:
                    lines = f.read().splitlines()
                return json.loads(lines[seen]) if len(lines) > seen else None

            r = wait_for(f"the page's {t}", result, 600)
            seen += 1
            if not r.get("ok"):
                raise RuntimeError(f"{t}: {r.get('error')}")
            return r

        try:
            paint = task(run="paint")["paint"] / 1000 - launch.started
            time.sleep(self.settle)
            mem, parts = memory(launch.proc.pid)
            figures = transfers(task, launch.proc.pid) if transfers else None
            launch.proc.stdin.close()  # the page's next task is to quit
        except BaseException:
            launch.end()
            raise
        launch.end(expect=0)
        return paint, mem, parts, figures

    def transfers(self, task, pid):
        smoke = self.args.smoke
        up, reps = (8 * MiB, 1) if smoke else (256 * MiB, 5)
        groups = [[("upload", "channel", {"bytes": up, "piece": MiB, "inflight": 6}),
                   ("upload", "loopback", {"bytes": up, "piece": MiB, "inflight": 6,
                                           "url": self.reference.origin + "/sink"})]]
        runs = [reps]
        for size, n in SMOKE_SIZES if smoke else DOWNLOAD_SIZES:
            group = []
            for via in DOWNLOAD_KINDS:
                extra = {"bytes": size}
                if via == "loopback":
                    extra["url"] = f"{self.reference.origin}/source?size={size}"
                group.append(("download", f"{via} {size // MiB}", extra))
            groups.append(group)
            runs.append(n)
        keys = [(run, via) for group in groups for run, via, _ in group]
        rates = {k: [] for k in keys}
        cpu = {k: 0.0 for k in keys}
        moved = {k: 0 for k in keys}
        peaks = {k: 0 for k in keys}
        # Alternating within a group (the downloads of one size beside their loopback GET), so a
        # drift of the machine touches every kind alike.
        for group, n in zip(groups, runs):
            for _ in range(n):
                for run, via, extra in group:
                    before = cpu_seconds(descendants(pid))
                    sampler = CorePeak(pid)
                    try:
                        r = task(run=run, via=via.split()[0], **extra)
                    finally:
                        peak = sampler.end()
                    cpu[(run, via)] += cpu_seconds(descendants(pid)) - before
                    moved[(run, via)] += r["bytes"]
                    rates[(run, via)].append(r["bytes"] / MiB / r["seconds"])
                    peaks[(run, via)] = max(peaks[(run, via)], peak)
        return {k: {"MiB/s": statistics.median(v), "runs": [round(x, 1) for x in v],
                    "cpu s/GiB": cpu[k] / (moved[k] / (1 << 30)), "core peak MiB": peaks[k] / MiB}
                for k, v in rates.items()}, up

    def run(self):
        launches = 1 if self.args.smoke else 3
        bare, program, figures = [], [], None
        for i in range(launches):
            bare.append(self.bare(i))
            last = i == launches - 1
            paint, mem, parts, f = self.program(i, self.transfers if last else None)
            program.append((paint, mem, parts))
            if last:
                figures = f
        return self.report(bare, program, figures)

    def report(self, bare, program, figures):
        def med(rows, i):
            return statistics.median(r[i] for r in rows)

        rates, up = figures
        lines = []
        out = {"launches": len(program)}

        def row(name, ours, ref, unit, ref_name, note=""):
            ratio = ours / ref if ref else float("inf")
            note = "" if self.args.smoke else note
            lines.append(f"{name:<62} {ours:8.2f} {unit:<5}  {ref_name:<14} {ref:8.2f} {unit:<5}  ×{ratio:4.2f}  {note}")
            return ratio

        paint_p, paint_b = med(program, 0), med(bare, 0)
        row("start to first paint (median)", paint_p, paint_b, "s", "bare web view")
        pss_p, pss_b = (statistics.median(r[1][0] for r in rows) for rows in (program, bare))
        uss_p, uss_b = (statistics.median(r[1][1] for r in rows) for rows in (program, bare))
        row("memory: PSS with web processes, idle page", pss_p, pss_b, "MiB", "bare web view")
        row("memory: USS with web processes, idle page", uss_p, uss_b, "MiB", "bare web view")
        out.update(paint_s={"program": paint_p, "bare": paint_b}, pss_mib={"program": pss_p, "bare": pss_b},
                   uss_mib={"program": uss_p, "bare": uss_b}, pss_parts={"program": program[-1][2], "bare": bare[-1][2]})

        up_c, up_l = rates[("upload", "channel")]["MiB/s"], rates[("upload", "loopback")]["MiB/s"]
        met = up_c >= UPLOAD_TARGET and up_c >= up_l
        row(f"page→core raw bytes ({up // MiB} MiB in 1 MiB pieces)", up_c, up_l, "MiB/s", "loopback POST",
            f"target ≥{UPLOAD_TARGET:.0f} MiB/s and ≥1.0×: {'met' if met else 'NOT met'}")
        for size, _ in SMOKE_SIZES if self.args.smoke else DOWNLOAD_SIZES:
            n = size // MiB
            label = f"{n} MiB" if n < 1024 else f"{n // 1024} GiB"
            down_l = rates[("download", f"loopback {n}")]["MiB/s"]
            ours = [(via, name) for via, name in DOWNLOAD_KINDS.items() if via != "loopback"]
            for via, name in ours:
                v = rates[("download", f"{via} {n}")]["MiB/s"]
                met = v >= DOWNLOAD_TARGET and v >= DOWNLOAD_RATIO * down_l
                row(f"core→page raw reply ({label}) to {name}", v, down_l, "MiB/s", "loopback GET",
                    f"target ≥{DOWNLOAD_TARGET:.0f} MiB/s and ≥{DOWNLOAD_RATIO}×: {'met' if met else 'NOT met'}")
            for via, name in ours:
                peak = rates[("download", f"{via} {n}")]["core peak MiB"]
                row(f"  core's peak memory above idle, {name}", peak, n, "MiB", "reply size",
                    f"target ≤ reply + {MEMORY_ALLOWANCE} MiB: {'met' if peak <= n + MEMORY_ALLOWANCE else 'NOT met'}")
        lines.append("")
        lines.append("CPU of the program with its web processes (s per GiB moved): " + ", ".join(
            f"{run} {via} {v['cpu s/GiB']:.2f}" for (run, via), v in rates.items()))
        lines.append("core's peak memory above idle (MiB): " + ", ".join(
            f"{run} {via} {v['core peak MiB']:.0f}" for (run, via), v in rates.items()))
        lines.append("runs (MiB/s): " + "; ".join(f"{run} {via} {v['runs']}" for (run, via), v in rates.items()))
        lines.append(f"PSS parts (MiB): program {program[-1][2]}; bare web view {bare[-1][2]}")
        lines.append(f"origins seen by the loopback server: {sorted(o or '-' for o in self.reference.origins)}")
        out["transfers"] = {f"{run} {via}": v for (run, via), v in rates.items()}
        if self.args.smoke:
            lines.insert(0, "smoke run: small sizes, one run each; the figures mean nothing")
        print("\n".join(lines), flush=True)
        with open(os.path.join(self.artefacts, "summary.json"), "w") as f:
            json.dump(out, f, indent=2, ensure_ascii=False)
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    bench = Bench(args)
    try:
        return bench.run()
    finally:
        bench.reference.shutdown()


if __name__ == "__main__":
    sys.exit(main())
