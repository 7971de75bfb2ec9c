#!/usr/bin/env python3
"""download_to_file through the headless hub beside `curl -o` of the same file from the same
loopback server (sendfile from a file of random bytes), each written into the same folder. Prints
both throughputs and the ratio hub / curl (goal >= 0.9); best of --runs rounds, alternating.

usage: download_bench.py --harness KORVANE_HARNESS [--size BYTES] [--runs N] [--smoke]"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "transfer"))
from peers import MiB, Harness, Peer, private_env  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--harness", required=True)
ap.add_argument("--size", type=int, default=1 << 30)
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--smoke", action="store_true", help="a tiny size; checks that both run, not the goal")
args = ap.parse_args()
size = 8 * MiB if args.smoke else args.size
runs = 1 if args.smoke else args.runs

work = tempfile.mkdtemp(prefix="korvane-transfer-bench-")
try:
    source = os.path.join(work, "source.bin")
    digest = hashlib.sha256()
    with open(source, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 4 * MiB))
            digest.update(block)
            f.write(block)
            left -= len(block)
    server = Peer(serve=[("source", source)])
    url = server.origin + "/static/source"
    saves = os.path.join(work, "saves")
    os.makedirs(saves)
    hub = Harness([args.harness, "--save-into", saves], private_env(os.path.join(work, "home")),
                  os.path.join(work, "hub.stderr"))

    def hub_once(i):
        target = os.path.join(saves, "hub-%d.bin" % i)
        started = time.monotonic()
        kind, value = hub.outcome(hub.call("download_to_file", {"url": url, "suggestedName": os.path.basename(target),
                                                                 "downloadId": "bench"}, timeout=900))
        elapsed = time.monotonic() - started
        if kind != "ok" or os.path.getsize(target) != size:
            sys.exit("the hub's download failed: %r" % (value,))
        return elapsed, target

    def curl_once(i):
        target = os.path.join(saves, "curl-%d.bin" % i)
        started = time.monotonic()
        subprocess.run(["curl", "-sS", "--fail", "--noproxy", "*", "-o", target, url], check=True)
        elapsed = time.monotonic() - started
        return elapsed, target

    hub_times, curl_times = [], []
    for i in range(runs):
        for measure, times in ((hub_once, hub_times), (curl_once, curl_times)):
            elapsed, target = measure(i)
            times.append(elapsed)
            if i == 0 and measure is hub_once:
                with open(target, "rb") as f:
                    got = hashlib.file_digest(f, "sha256").hexdigest() if hasattr(hashlib, "file_digest") else None
                if got is not None and got != digest.hexdigest():
                    sys.exit("the hub's file differs from the source")
            os.unlink(target)
    try:
        hub.close()
    finally:
        server.stop()

    hub_rate = size / min(hub_times) / 1e6
    curl_rate = size / min(curl_times) / 1e6
    ratio = hub_rate / curl_rate
    print("download_to_file, %d MiB over loopback: %.0f MB/s (best of %d: %.2f s)" % (size >> 20, hub_rate, runs, min(hub_times)))
    print("curl -o, the same file:                 %.0f MB/s (best of %d: %.2f s)" % (curl_rate, runs, min(curl_times)))
    print("ratio hub / curl: %.2f (goal >= 0.9)%s" % (ratio, "" if args.smoke else (" met" if ratio >= 0.9 else " NOT met")))
    if not args.smoke and ratio < 0.9:
        sys.exit(1)
finally:
    shutil.rmtree(work, ignore_errors=True)
