"""The Bambu Connect hand-off through the headless harness and GIO: a recorder registered as the
default bambu-connect handler in a private XDG tree receives the import URL exactly (the
encoding checked against Node's encodeURIComponent); with no handler the status is "missing" and
the hand-off "not_installed". The SSDP listener the commands start listens on loopback only."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

from harness_peer import Harness


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def encode_uri_component(texts):
    """The browser's encoder as Node ships it; Python's quote with the same safe set without Node."""
    if shutil.which("node"):
        script = "process.stdout.write(JSON.stringify(JSON.parse(process.argv[1]).map(encodeURIComponent)))"
        out = subprocess.run(["node", "-e", script, json.dumps(texts)], check=True, capture_output=True, text=True)
        return json.loads(out.stdout)
    return [urllib.parse.quote(t, safe="-_.!~*'()") for t in texts]


def desktop(root, with_recorder):
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_DATA_DIRS", "system-data"),
                      ("XDG_CONFIG_DIRS", "system-config")):
        env[name] = os.path.join(root, sub)
        os.makedirs(env[name], exist_ok=True)
    env.pop("XDG_CURRENT_DESKTOP", None)
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/korvane-no-bus"
    received = os.path.join(root, "received")
    if with_recorder:
        recorder = os.path.join(root, "recorder")
        with open(recorder, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s' \"$1\" > '{received}.part' && mv '{received}.part' '{received}'\n")
        os.chmod(recorder, 0o755)
        os.makedirs(os.path.join(env["XDG_DATA_HOME"], "applications"), exist_ok=True)
        with open(os.path.join(env["XDG_DATA_HOME"], "applications", "bambu-connect-recorder.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec={recorder} %u\n"
                    "MimeType=x-scheme-handler/bambu-connect;\n")
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/bambu-connect=bambu-connect-recorder.desktop\n")
    return env, received


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    args = parser.parse_args()
    failures = []
    root = tempfile.mkdtemp(prefix="korvane-connect-")
    try:
        jobs = os.path.join(root, "Печать", "Деталь №1 (v2) & 'final' ~50%")
        os.makedirs(jobs)
        job = os.path.join(jobs, "Part A+B.GCODE.3MF")
        with open(job, "w") as f:
            f.write("sliced")
        harness_args = [args.harness, "--ssdp-bind", "127.0.0.1", "--ssdp-port", str(free_udp_port())]

        env, received = desktop(os.path.join(root, "with"), True)
        h = Harness(harness_args, env, os.path.join(root, "with.log"))
        status = h.call("bambu_connect_status")
        sent = h.call("bambu_connect_send", {"path": job})
        code = h.close()
        if status.get("reply") != "installed":
            failures.append(f"status with a handler: {status}")
        if "reply" not in sent or sent["reply"] is not None:
            failures.append(f"hand-off: {sent}")
        if code != 0:
            failures.append(f"harness exit {code}")
        deadline = time.monotonic() + 20
        while not os.path.exists(received) and time.monotonic() < deadline:
            time.sleep(0.02)
        path_enc, name_enc = encode_uri_component([job, os.path.basename(job)])
        expected = f"bambu-connect://import-file?path={path_enc}&name={name_enc}&version=1.0.0"
        got = open(received).read() if os.path.exists(received) else None
        if got != expected:
            failures.append(f"the handler got {got!r}, expected {expected!r}")
        log = open(os.path.join(root, "with.log")).read()
        if log.count("Отправка в Bambu Connect") != 1 or job in log:
            failures.append(f"log: {log}")

        env, received = desktop(os.path.join(root, "without"), False)
        h = Harness(harness_args, env, os.path.join(root, "without.log"))
        status = h.call("bambu_connect_status")
        sent = h.call("bambu_connect_send", {"path": job})
        not_sliced = h.call("bambu_connect_send", {"path": os.path.join(root, "with", "recorder")})
        code = h.close()
        if status.get("reply") != "missing":
            failures.append(f"status without a handler: {status}")
        if sent.get("error") != "not_installed":
            failures.append(f"hand-off without a handler: {sent}")
        if not_sliced.get("error") != "not_sliced":
            failures.append(f"a file that is not sliced: {not_sliced}")
        if code != 0:
            failures.append(f"harness exit {code}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
