"""`KORVANE_HEADLESS=1 scripts/run` as the README gives it: every line of standard output is JSON,
even though the set-up (packages, configure, build) runs first, and the application's own plugins
(sign-in, device) answer as in the window."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import home_env  # noqa: E402

source, build = sys.argv[1], sys.argv[2]
failures = []
with tempfile.TemporaryDirectory(prefix="korvane-headless-") as home:
    env = home_env(home, KORVANE_HEADLESS="1", KORVANE_BUILD_DIR=build)
    requests = [
        {"id": 1, "cmd": "local_ipv4_addresses"},
        {"id": 2, "cmd": "plugin:auth|status"},
        {"id": 3, "cmd": "plugin:device|settings_set", "args": {"key": "units", "value": "mm"}},
    ]
    proc = subprocess.run([os.path.join(source, "scripts/run")], input="".join(json.dumps(r) + "\n" for r in requests).encode(),
                          capture_output=True, env=env, timeout=900)
    if proc.returncode != 0:
        print(f"FAIL scripts/run exited {proc.returncode}:\n{proc.stderr.decode(errors='replace')[-4000:]}")
        sys.exit(1)
    lines = proc.stdout.decode().splitlines()
    replies = []
    for line in lines:
        try:
            replies.append(json.loads(line))
        except ValueError:
            print(f"FAIL a line of standard output is not JSON: {line!r}")
            sys.exit(1)
    by_id = {}
    for r in replies:
        by_id.setdefault(r.get("id"), []).append(r)

    def answer(n):
        got = by_id.get(n, [])
        if len(got) != 1:
            failures.append(f"request {n}: {len(got)} answers in {replies}")
            return {}
        return got[0]

    if not isinstance(answer(1).get("reply"), list):
        failures.append(f"local_ipv4_addresses: {by_id.get(1)}")
    if answer(2) != {"id": 2, "reply": {"status": "unauthenticated"}}:
        failures.append(f"plugin:auth|status: {by_id.get(2)}")
    if answer(3) != {"id": 3, "reply": None}:
        failures.append(f"plugin:device|settings_set: {by_id.get(3)}")
    settings = os.path.join(home, "config", "tech.korvane.hub", "settings.json")
    try:
        with open(settings) as f:
            stored = json.load(f)
    except (OSError, ValueError) as e:
        stored = f"unreadable: {e}"
    if stored != {"units": "mm"}:
        failures.append(f"settings file: {stored}")
for f in failures:
    print("FAIL", f)
if failures:
    sys.exit(1)
print("ok", len(lines), "lines, all JSON; the sign-in and device plugins answer")
