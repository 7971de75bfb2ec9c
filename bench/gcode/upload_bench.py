#!/usr/bin/env python3
"""The whole hub upload of a file (hash + encrypt + PUT, through the headless hub) beside
`curl -T` of a file of the same size to the same storage URL of the same HTTPS stand-in, in the
same run. Prints both times, the ratio (curl time / ours, i.e. our throughput relative to curl's;
goal >= 0.8) and the hub's peak resident memory after a small and after the large upload, which
must not grow with the file."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from harness import Harness, home_env  # noqa: E402

MIB = 1 << 20


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def run_curl(url, ca, path):
    start = time.monotonic()
    proc = subprocess.Popen(["curl", "-sS", "--fail", "--noproxy", "*", "--cacert", ca, "-T", path, "-o", os.devnull, url])
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.monotonic() - start
    if status != 0:
        raise SystemExit("curl -T failed")
    return took, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--smoke", action="store_true", help="small sizes; checks that both run, not the goal")
    ap.add_argument("--large-mib", type=int, help="the large file's size (default 1024, 64 with --smoke)")
    args = ap.parse_args()
    small, large = (8 * MIB, 64 * MIB) if args.smoke else (64 * MIB, 1 << 30)
    if args.large_mib:
        large = args.large_mib * MIB
    work = tempfile.mkdtemp(prefix="korvane-upload-bench-")
    hub = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "..", "tests", "gcode", "hub_standin.py"),
                            os.path.join(work, "hub"), "sink"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    h = None
    try:
        info = json.loads(hub.stdout.readline())
        origin = "https://127.0.0.1:%d" % info["port"]
        deployment = os.path.join(work, "deployment.json")
        with open(deployment, "w") as f:
            json.dump({"hub_host": "127.0.0.1", "tls_ca_file": info["ca"]}, f)
        env = home_env(work)
        h = Harness([args.harness, "--deployment", deployment], env, os.path.join(work, "stderr.log"))

        def ours(path):
            start = time.monotonic()
            kind, value = h.result(h.send("upload_gcode_asset", {"path": path, "apiBase": origin, "authToken": "b"}), 1800)
            if kind != "ok":
                raise SystemExit("upload failed: %s" % value)
            return time.monotonic() - start

        h.result(h.send("cancel_gcode_upload", {"sha256": "warm-up"}))
        rss_start = h.vm_hwm_kib()
        small_file = sparse_file(os.path.join(work, "small.gcode"), small)
        ours(small_file)
        rss_small = h.vm_hwm_kib()
        large_file = sparse_file(os.path.join(work, "large.gcode"), large)
        # Files of the same size, and the same storage URL, for both.
        url = origin + "/storage/bench?X-Signature=s"
        curl_time, curl_rss = run_curl(url, info["ca"], large_file)
        our_time = ours(large_file)
        rss_large = h.vm_hwm_kib()
        ratio = curl_time / our_time
        print("hub upload of %d MiB (hash + encrypt + PUT): %.2f s, %.0f MB/s" % (large >> 20, our_time, large / our_time / 1e6))
        print("curl -T of %d MiB to the same storage URL: %.2f s, %.0f MB/s, peak RSS %d KiB"
              % (large >> 20, curl_time, large / curl_time / 1e6, curl_rss))
        print("ratio ours / curl (throughput): %.2f (goal >= 0.8)" % ratio)
        print("hub peak RSS: %d KiB at start, %d KiB after %d MiB, %d KiB after %d MiB (growth with the file: %d KiB)"
              % (rss_start, rss_small, small >> 20, rss_large, large >> 20, rss_large - rss_small))
        if not args.smoke and ratio < 0.8:
            return 1
        return 0
    finally:
        try:
            if h:
                h.close()
        finally:
            hub.stdin.close()
            hub.wait(10)
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
