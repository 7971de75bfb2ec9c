"""The Bambu fleet in the real window: a printer added from the page, restored after a restart,
its states and its SSDP presence reaching the page. The printer is mosquitto with a per-run test
authority and the fake printer, on the printer-host address of run-in-netns."""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bambu_fleet"))
from printer_peer import Printer, make_authority  # noqa: E402

SERIAL = "01P00A391800001"
ID = "bambu:" + SERIAL
CODE = "12345678"


def _find(program):
    return shutil.which(program) or next(
        (p for p in (f"/usr/sbin/{program}", f"/sbin/{program}") if os.access(p, os.X_OK)), None)


class BambuPrinter:
    """The printer at `host`, or the reason there is none (no namespace, no mosquitto)."""

    def __init__(self):
        self.host = os.environ.get("KORVANE_GUI_BAMBU_HOST")
        self.printer = None
        self.skip = None
        self.dir = tempfile.mkdtemp(prefix="korvane-gui-bambu-")
        mosquitto, passwd_tool = _find("mosquitto"), _find("mosquitto_passwd")
        if not self.host:
            self.skip = "the printer host needs the network namespace of run-in-netns"
        elif not mosquitto or not passwd_tool or not shutil.which("openssl"):
            self.skip = "needs mosquitto, mosquitto_passwd and openssl"
        else:
            self.root = make_authority(self.dir, SERIAL)
            self.printer = Printer(self.dir, SERIAL, CODE, [self.host], mosquitto, passwd_tool)

    def env(self):
        return {"KORVANE_GUI_BAMBU_ROOT": self.root} if self.printer else {}

    def close(self):
        if self.printer:
            self.printer.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def _events(d, name):
    return d.eval(f"return window.__fixture.events.filter(e => e.event === '{name}').map(e => e.payload);")


def _wait(what, fn, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = fn()
        if got:
            return got
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def add_from_page(world, d):
    if world.skip:
        print(f"     skip: {world.skip}", flush=True)
        return
    # The member order as the page sees it (the driver's own answer does not keep it).
    view, order = d.eval(f"const v = await window.korvane.invoke('bambu_add_control', "
                         f"{{host: '{world.host}', serial: '{SERIAL}', name: 'Цех 1', code: '{CODE}'}});"
                         "return [v, Object.keys(v)];")
    assert order == ["id", "serial", "modelCode", "modelName", "name", "level", "host", "addedAt"], order
    assert (view["id"], view["level"], view["host"]) == (ID, "control", world.host), view
    state = _wait("a bambu-state event", lambda: [p for p in _events(d, "bambu-state") if p["id"] == ID], 20)[-1]
    assert state["state"]["connection"] == "online", state
    # Again the order as the page sees it: the driver's answer may reorder members.
    keys = d.eval("return window.__fixture.events.filter(e => e.event === 'bambu-state')"
                  ".map(e => Object.keys(e.payload));")
    assert keys and all(k == ["id", "state"] for k in keys), keys


def restored_in_page(world, d):
    """After a restart: states without any command from the page, and the presence the restored
    printer's listener sees."""
    if world.skip:
        print(f"     skip: {world.skip}", flush=True)
        return
    state = _wait("a restored printer's state", lambda: [p for p in _events(d, "bambu-state") if p["id"] == ID], 20)
    assert state[-1]["state"]["serial"] == SERIAL, state[-1]

    def presence():
        world.printer.announce(world.host)
        return [p for p in _events(d, "bambu-presence")
                if any(e["serial"] == SERIAL and e["host"] == world.host and e["online"] for e in p)]

    _wait("a bambu-presence event", presence, 20)
    listed = d.eval("return await window.korvane.invoke('bambu_list');")
    assert [(e["id"], e["name"], e["host"]) for e in listed] == [(ID, "Цех 1", world.host)], listed
