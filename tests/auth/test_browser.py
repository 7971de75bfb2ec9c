#!/usr/bin/env python3
"""A tiny "browser" for the sign-in tests, installed as the default x-scheme-handler/https
application of a temporary XDG tree (see install() below).

    test_browser.py --ca CA --out FILE --log FILE [--launch PROGRAM] URL

Follows the redirects of URL (TLS checked against the test authority; cookies kept per origin and
sent back only to the origin that set them) until a korvanehub:// location, then delivers that
URL as the desktop would: appends it as one line to --out, and with --launch also starts PROGRAM
with the URL as its argument (a second launch of the program). Every visit goes to --log as one
JSON line.
"""
import argparse
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import urllib.parse

MAX_HOPS = 20


def follow(url, ca):
    context = ssl.create_default_context(cafile=ca)
    jars = {}  # origin -> {name: value}
    hops = []
    for _ in range(MAX_HOPS):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme == "korvanehub":
            return url, hops
        if parts.scheme != "https":
            raise RuntimeError(f"refusing to visit {parts.scheme}: URL")
        origin = (parts.hostname, parts.port or 443)
        conn = http.client.HTTPSConnection(parts.hostname, parts.port or 443, context=context, timeout=15)
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        headers = {"Accept": "text/html"}
        jar = jars.setdefault(origin, {})
        if jar:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in jar.items())
        conn.request("GET", target, headers=headers)
        reply = conn.getresponse()
        reply.read()
        for value in reply.headers.get_all("Set-Cookie") or []:
            name, _, rest = value.split(";", 1)[0].partition("=")
            jar[name.strip()] = rest.strip()
        conn.close()
        hops.append({"url": urllib.parse.urlunsplit(parts[:3] + ("", "")), "status": reply.status})
        location = reply.headers.get("Location")
        if reply.status not in (301, 302, 303, 307, 308) or not location:
            raise RuntimeError(f"stopped at {reply.status} without a redirect")
        url = urllib.parse.urljoin(url, location)
    raise RuntimeError("too many redirects")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ca", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--launch")
    parser.add_argument("url")
    args = parser.parse_args()
    entry = {"opened": args.url}
    try:
        callback, entry["hops"] = follow(args.url, args.ca)
        entry["delivered"] = callback
        with open(args.out, "a") as f:
            f.write(callback + "\n")
        if args.launch:
            entry["launch_exit"] = subprocess.run([args.launch, callback], stdin=subprocess.DEVNULL,
                                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                  timeout=60).returncode
    except Exception as e:  # noqa: BLE001 - the test reads what went wrong from the log
        entry["error"] = str(e)
    with open(args.log, "a") as f:
        f.write(json.dumps(entry) + "\n")
    return 0 if "error" not in entry else 1


def install(data_home, config_home, ca, out, log, launch=None, name="korvane-test-browser"):
    """Makes this program the default https application of the XDG tree (data_home, config_home);
    answers the desktop file id."""
    apps = os.path.join(data_home, "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(config_home, exist_ok=True)
    argv = [sys.executable, os.path.abspath(__file__), "--ca", ca, "--out", out, "--log", log]
    if launch:
        argv += ["--launch", launch]
    quoted = " ".join('"%s"' % a.replace("\\", "\\\\").replace('"', '\\"') for a in argv)
    with open(os.path.join(apps, name + ".desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Korvane test browser\n"
                f"Exec={quoted} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\nTerminal=false\n")
    with open(os.path.join(config_home, "mimeapps.list"), "a") as f:
        f.write(f"[Default Applications]\nx-scheme-handler/https={name}.desktop\n")
    if shutil.which("update-desktop-database"):
        subprocess.run(["update-desktop-database", apps], check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return name + ".desktop"


def gio_default(env):
    """What `gio mime x-scheme-handler/https` names as the default, under this environment."""
    if not shutil.which("gio"):
        return None
    out = subprocess.run(["gio", "mime", "x-scheme-handler/https"], env=env, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Default application for"):
            return line.rsplit(":", 1)[1].strip()
    return None


if __name__ == "__main__":
    sys.exit(main())
