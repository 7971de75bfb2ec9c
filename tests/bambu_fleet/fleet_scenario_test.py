"""The fleet end to end through the headless harness: mosquitto with a per-run test authority
and a fake printer behind it, and SSDP announcements, all inside two network namespaces made
here (the hub at 10.0.0.1; the printer host at 10.0.0.2 and 10.0.0.3, joined by a veth pair).
Nothing reaches the root namespace's network. Needs root, mosquitto and openssl; skips (77)
without them. With KORVANE_FLEET_DEBUG=<file> a failure also copies the whole harness log there
and prints the broker's log and the printer's last lines."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

from harness_peer import Harness
from printer_peer import Printer, make_authority, run

SERIAL = "01P00A391800001"
ID = "bambu:" + SERIAL
CODE = "12345678"


def find(program):
    return shutil.which(program) or next(
        (p for p in (f"/usr/sbin/{program}", f"/sbin/{program}") if os.access(p, os.X_OK)), None)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class World:
    """Namespaces, test authority, broker and printer; torn down whatever happens."""

    def __init__(self, tmp):
        tag = uuid.uuid4().hex[:6]
        self.hub_ns = f"kvfleet-hub-{tag}"
        self.printer_ns = f"kvfleet-prn-{tag}"
        self.tmp = tmp
        self.printer = None
        self.namespaces = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.printer:
            self.printer.stop()
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)

    def in_printer(self, *argv):
        return ["ip", "netns", "exec", self.printer_ns, *argv]

    def in_hub(self, *argv):
        return ["ip", "netns", "exec", self.hub_ns, *argv]

    def network(self):
        hub_link, printer_link = "kvh" + self.hub_ns[-6:], "kvp" + self.printer_ns[-6:]
        run("ip", "netns", "add", self.hub_ns)
        self.namespaces.append(self.hub_ns)
        run("ip", "netns", "add", self.printer_ns)
        self.namespaces.append(self.printer_ns)
        run("ip", "-n", self.hub_ns, "link", "add", hub_link, "type", "veth", "peer", "name", printer_link,
            "netns", self.printer_ns)
        for ns in (self.hub_ns, self.printer_ns):
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", self.hub_ns, "addr", "add", "10.0.0.1/24", "dev", hub_link)
        run("ip", "-n", self.printer_ns, "addr", "add", "10.0.0.2/24", "dev", printer_link)
        run("ip", "-n", self.printer_ns, "addr", "add", "10.0.0.3/24", "dev", printer_link)
        run("ip", "-n", self.hub_ns, "link", "set", hub_link, "up")
        run("ip", "-n", self.printer_ns, "link", "set", printer_link, "up")
        run("ip", "-n", self.hub_ns, "route", "add", "224.0.0.0/4", "dev", hub_link)
        run("ip", "-n", self.printer_ns, "route", "add", "224.0.0.0/4", "dev", printer_link)

    def authority(self):
        return make_authority(self.tmp, SERIAL)

    def broker(self, mosquitto, passwd_tool):
        self.printer = Printer(self.tmp, SERIAL, CODE, ["10.0.0.2", "10.0.0.3"], mosquitto, passwd_tool,
                               wrap=lambda argv: self.in_printer(*argv))

    def printer_lines(self):
        return self.printer.lines()

    def announce(self, harness, source, timeout=20):
        """Announces from `source` until the hub shows the printer there."""
        start = harness.count()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.printer.announce(source)
            for _, _, payload in harness.events("bambu-presence", start):
                if any(p["serial"] == SERIAL and p["host"] == source and p["online"] for p in payload):
                    return payload
            time.sleep(0.2)
        raise Failure(f"no bambu-presence for an announcement from {source}")

    def established(self):
        """Local addresses of the broker's established TLS connections."""
        out = subprocess.run(self.in_printer("ss", "-Htn", "state", "established", "( sport = :8883 )"),
                             check=True, capture_output=True, text=True).stdout
        return [line.split()[2] for line in out.splitlines() if line.strip()]


def harness_env(tmp):
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_CACHE_HOME", "cache")):
        env[name] = os.path.join(tmp, sub)
        os.makedirs(env[name], exist_ok=True)
    # No keyring answers here: the access code is protected with the key file.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/korvane-no-bus"
    return env


def first_run(world, start):
    h = start()
    try:
        not_seen = h.call("bambu_add_send", {"serial": SERIAL})
        check(not_seen.get("error") == "not_seen", f"bambu_add_send before any announcement: {not_seen}")

        probe = h.call("bambu_probe", {"host": "10.0.0.2"})
        check(list(probe.get("reply", {}).items()) ==
              [("serial", SERIAL), ("modelName", "P1S"), ("modelCode", "C12"), ("host", "10.0.0.2")],
              f"bambu_probe: {probe}")

        wrong = h.call("bambu_add_control", {"host": "10.0.0.2", "serial": SERIAL, "code": "87654321"})
        check(wrong.get("error") == "auth_failed", f"wrong code: {wrong}")
        check(not h.events("bambu-state"), "a refused printer sent a state")

        added = h.call("bambu_add_control", {"host": "10.0.0.2", "serial": SERIAL, "name": " Цех 1 ", "code": CODE})
        view = added.get("reply")
        check(view is not None and list(view) == ["id", "serial", "modelCode", "modelName", "name", "level", "host",
                                                  "addedAt"], f"bambu_add_control: {added}")
        check((view["id"], view["name"], view["level"], view["host"]) == (ID, "Цех 1", "control", "10.0.0.2"),
              f"entry view: {view}")

        # The printer reports a new temperature every 100 ms: events still come at most twice a second.
        time.sleep(3.5)
        states = [(t, p) for _, t, p in h.events("bambu-state") if p["id"] == ID]
        check(len(states) >= 4, f"only {len(states)} bambu-state events in 3.5 s")
        gaps = [b[0] - a[0] for a, b in zip(states, states[1:])]
        check(min(gaps) >= 0.4, f"bambu-state events too close together: {gaps}")
        check(len(states) <= 9, f"{len(states)} bambu-state events in 3.5 s")
        payload = states[-1][1]
        check(list(payload) == ["id", "state"] and list(payload["state"])[:6] ==
              ["id", "serial", "model", "vendor", "connection", "activity"], f"state form: {payload}")
        check(payload["state"]["connection"] == "online" and payload["state"]["activity"] == "printing",
              f"state: {payload}")

        cancelled = h.call("bambu_command", {"id": ID, "command": "cancel"})
        check(cancelled.get("reply", "missing") is None, f"cancel: {cancelled}")
        check(any('"command": "stop"' in line or '"command":"stop"' in line for line in world.printer_lines()
                  if line.startswith("REQUEST")), "the printer never received stop")
    finally:
        code = h.close()
    check(code == 0, f"the first run exited with {code}")


def second_run(world, start):
    h = start()
    try:
        # Restored without any command: its first state, and the listener is running.
        h.wait(lambda l: l.get("event") == "bambu-state" and l["payload"]["id"] == ID, 15)
        check(not [l for _, l in h.lines if "id" in l], "no command was sent yet")
        world.announce(h, "10.0.0.2")
        check(any(a.startswith("10.0.0.2:") for a in world.established()), "no session to 10.0.0.2")

        # The printer is announced at its other address: the saved host follows, and so does the session.
        world.announce(h, "10.0.0.3")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            listed = h.call("bambu_list").get("reply", [])
            sessions = world.established()
            if listed and listed[0]["host"] == "10.0.0.3" and any(a.startswith("10.0.0.3:") for a in sessions) \
                    and not any(a.startswith("10.0.0.2:") for a in sessions):
                break
            time.sleep(0.2)
        else:
            raise Failure(f"the printer did not move to 10.0.0.3: {listed}, sessions {world.established()}")

        # The new session is up once it asked for its full report (the third session to do so:
        # the first run's, the restored one, this one).
        deadline = time.monotonic() + 15
        while len([l for l in world.printer_lines() if '"pushall"' in l]) < 3:
            check(time.monotonic() < deadline, "the moved session never asked for a full report")
            time.sleep(0.05)

        # A pause the printer never answers is in flight when the printer is removed.
        requests_before = len([l for l in world.printer_lines() if '"pause"' in l])
        pause = h.send("bambu_command", {"id": ID, "command": "pause"})
        deadline = time.monotonic() + 10
        while len([l for l in world.printer_lines() if '"pause"' in l]) == requests_before:
            check(time.monotonic() < deadline, f"the pause never reached the printer: {h.lines[-1][1]}")
            time.sleep(0.05)
        removed_id = h.send("bambu_remove", {"id": ID})
        removed_at, removed = h.wait(lambda l: l.get("id") == removed_id, 15)
        check(removed.get("reply", "missing") is None, f"bambu_remove: {removed}")
        check(h.reply(pause, 15).get("error") == "unreachable", "the pending pause did not answer unreachable")
        time.sleep(1.5)
        late = [i for i, _, p in h.events("bambu-state", removed_at + 1) if p["id"] == ID]
        check(not late, f"bambu-state after the removal: {late}")
        check(h.call("bambu_list").get("reply") == [], "still listed after the removal")
    finally:
        code = h.close()
    check(code == 0, f"the second run exited with {code}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root")
        return 77
    mosquitto, passwd_tool = find("mosquitto"), find("mosquitto_passwd")
    if not mosquitto or not passwd_tool or not shutil.which("openssl") or not shutil.which("ss"):
        print("SKIP: needs mosquitto, mosquitto_passwd, openssl and ss")
        return 77
    tmp = tempfile.mkdtemp(prefix="korvane-fleet-")
    try:
        with World(tmp) as world:
            try:
                world.network()
            except subprocess.CalledProcessError as e:
                print(f"SKIP: cannot create network namespaces here: {e.stderr.decode()}")
                return 77
            root = world.authority()
            world.broker(mosquitto, passwd_tool)
            env = harness_env(tmp)
            stderr_path = os.path.join(tmp, "harness.log")

            def start():
                return Harness(world.in_hub(args.harness, "--bambu-root", root), env, stderr_path)

            try:
                first_run(world, start)
                saved = open(os.path.join(env["XDG_CONFIG_HOME"], "tech.korvane.hub", "printers",
                                          "bambu-printers.json")).read()
                check('"accessCodeProtected"' in saved and CODE not in saved, f"the saved file: {saved}")
                second_run(world, start)
            except Failure as f:
                print("FAIL", f)
                print("--- harness log ---")
                print(open(stderr_path).read()[-6000:])
                if os.environ.get("KORVANE_FLEET_DEBUG"):
                    shutil.copy(stderr_path, os.environ["KORVANE_FLEET_DEBUG"])
                    print("--- broker log ---")
                    print(open(os.path.join(tmp, "mosquitto.log")).read()[-4000:])
                    print("--- printer ---")
                    print("\n".join(world.printer_lines()[-20:]))
                return 1
        print("ok")
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
