#!/usr/bin/env python3
"""KVX encryption throughput (1 MiB segments) beside `openssl speed -evp aes-256-gcm` at 16 KiB
blocks on the same machine in the same run; prints both figures and the ratio (goal >= 0.8)."""
import argparse
import re
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--tool", required=True)
ap.add_argument("--smoke", action="store_true", help="small sizes; checks that both run, not the goal")
args = ap.parse_args()

size = 32 << 20 if args.smoke else 1 << 30
out = subprocess.run([args.tool, str(size)], check=True, capture_output=True, text=True).stdout
kvx = float(re.search(r"kvx_bytes_per_second (\d+)", out).group(1))

seconds = "1" if args.smoke else "3"
speed = subprocess.run(["openssl", "speed", "-evp", "aes-256-gcm", "-bytes", "16384", "-seconds", seconds],
                       check=True, capture_output=True, text=True).stdout
# The table's last line: "AES-256-GCM   <value>k" in thousands of bytes per second.
line = [l for l in speed.splitlines() if l.lower().startswith("aes-256-gcm")][-1]
openssl = float(line.split()[-1].rstrip("k")) * 1000

ratio = kvx / openssl
print("KVX encryption, 1 MiB segments, %d MiB: %.0f MB/s" % (size >> 20, kvx / 1e6))
print("openssl speed -evp aes-256-gcm, 16 KiB blocks: %.0f MB/s" % (openssl / 1e6))
print("ratio KVX / openssl: %.2f (goal >= 0.8)" % ratio)
if not args.smoke and ratio < 0.8:
    sys.exit(1)
