"""Runs the headless harness over a list of requests and returns its output lines by id."""
import json
import subprocess


def run(harness, requests, args=(), prefix=(), timeout=60):
    """A request is a dict, or a line of text sent as it is."""
    text = "".join((r if isinstance(r, str) else json.dumps(r)) + "\n" for r in requests)
    proc = subprocess.run([*prefix, harness, *args], input=text.encode(), capture_output=True, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"harness exited {proc.returncode}: {proc.stderr.decode()}")
    lines = [json.loads(l) for l in proc.stdout.decode().splitlines() if l.strip()]
    by_id = {l["id"]: l for l in lines if "id" in l}
    return lines, by_id, proc.stderr.decode()
