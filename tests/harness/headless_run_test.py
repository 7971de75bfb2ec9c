#!/usr/bin/env python3
"""`KORVANE_HEADLESS=1 scripts/run` as the README gives it: every line of standard output is JSON,
even though the set-up (packages, configure, build) runs first."""
import json
import os
import subprocess
import sys

source, build = sys.argv[1], sys.argv[2]
env = dict(os.environ, KORVANE_HEADLESS="1", KORVANE_BUILD_DIR=build)
request = json.dumps({"id": 1, "cmd": "local_ipv4_addresses"}) + "\n"
proc = subprocess.run([os.path.join(source, "scripts/run")], input=request.encode(), capture_output=True,
                      env=env, timeout=900)
if proc.returncode != 0:
    print(f"FAIL scripts/run exited {proc.returncode}:\n{proc.stderr.decode(errors='replace')[-4000:]}")
    sys.exit(1)
lines = [l for l in proc.stdout.decode().splitlines()]
replies = []
for line in lines:
    try:
        replies.append(json.loads(line))
    except ValueError:
        print(f"FAIL a line of standard output is not JSON: {line!r}")
        sys.exit(1)
answers = [r for r in replies if r.get("id") == 1]
if len(answers) != 1 or not isinstance(answers[0].get("reply"), list):
    print(f"FAIL no reply to the request: {replies}")
    sys.exit(1)
print("ok", len(lines), "lines, all JSON")
