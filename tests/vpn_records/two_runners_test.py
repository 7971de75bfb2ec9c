"""Two headless runners on one home and the VPN record and key file (no keyring): a reset in one
runner stays when the other, started before it, makes new keys; keys made in both runners at
once all pass their check and leave a record that names the stored key; temporaries left by
killed saves are gone after the next save."""
import argparse
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from checks import Checks  # noqa: E402
from harness import Harness, home_env  # noqa: E402

check = Checks()
EACH = 25

REGISTERED = {
    "active_allowed_ips": ["10.1.0.0/16"],
    "is_registered": True,
    "registered_at": "2026-01-02T03:04:05+00:00",
    "pc_name": "old-name",
    "mac_address": "52:54:00:aa:bb:cc",
    "public_key": "b2xkLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZy4uLiE=",
    "server_config": {"server_endpoint": "192.0.2.1:51820", "server_pubkey": "c2VydmVy",
                      "allowed_ips": ["10.1.0.0/16"], "legacy_route_fallback": False, "address": "100.64.0.7/32",
                      "dns": None, "mtu": 1380},
}
RESET = {"active_allowed_ips": [], "is_registered": False, "registered_at": None, "pc_name": None,
         "mac_address": None, "public_key": None, "server_config": None}


class Home:
    """A home of its own with a registered record; runners on it."""

    def __init__(self, harness, tag):
        self.harness = harness
        self.root = tempfile.mkdtemp(prefix=f"korvane-vpn-{tag}-")
        self.env = home_env(self.root, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/korvane-no-bus")
        self.config = os.path.join(self.root, "config", "tech.korvane.hub")
        self.local = os.path.join(self.root, "data", "tech.korvane.hub")
        os.makedirs(self.config, mode=0o700)
        with open(self.record_path(), "w") as f:
            json.dump(REGISTERED, f, indent=2)

    def record_path(self):
        return os.path.join(self.config, "registration_state.json")

    def record(self):
        with open(self.record_path()) as f:
            return json.load(f)

    def runner(self):
        h = Harness([self.harness, "--product-plugins"], env=self.env, stderr_path=os.path.join(self.root, "stderr.log"))
        # Answered once the plugin is set up, so its record has been read.
        h.result(h.send("plugin:vpn|vpn_registration_status"))
        return h

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def is_key(value):
    return isinstance(value, str) and len(value) == 44


def reset_then_an_older_runner_makes_keys(harness):
    home = Home(harness, "reset")
    try:
        a, b = home.runner(), home.runner()  # B holds the registered record in memory
        check.eq("A resets", a.result(a.send("plugin:vpn|vpn_force_reset")), ("ok", None))
        kind, key = b.result(b.send("plugin:vpn|vpn_generate_keys"))
        check.true("B makes new keys", kind == "ok" and is_key(key), f"{kind} {key}")
        check.eq("the reset record stays, with B's key in it", home.record(), {**RESET, "public_key": key})
        check.eq("B answers the record as stored", b.result(b.send("plugin:vpn|vpn_registration_status")),
                 ("ok", home.record()))
        check.eq("both runners end normally", (a.close(), b.close()), (0, 0))
    finally:
        home.remove()


def keys_made_in_two_runners_at_once(harness):
    home = Home(harness, "keys")
    try:
        a, b = home.runner(), home.runner()
        # The protection key of the key file exists before both race for the key file.
        kind, _ = a.result(a.send("plugin:vpn|vpn_generate_keys"))
        check.eq("a first key", kind, "ok")
        # Temporaries of saves killed before their rename.
        left = [os.path.join(home.config, ".registration_state.json.00000000beef.part"),
                os.path.join(home.local, "..wg_private_key.00000000beef.part")]
        for path in left:
            with open(path, "w") as f:
                f.write("half")

        sent = [(h, h.send("plugin:vpn|vpn_generate_keys")) for _ in range(EACH) for h in (a, b)]
        answers = [h.result(rid, timeout=120) for h, rid in sent]
        check.eq("every call answers a key", [a for a in answers if a[0] != "ok" or not is_key(a[1])], [])
        keys = [value for kind, value in answers if kind == "ok"]
        check.eq("every call made a key of its own", len(set(keys)), len(keys))
        record = home.record()
        check.true("the record names one of the keys made", record["public_key"] in keys)
        check.eq("the registration stays", {k: record[k] for k in ("is_registered", "server_config")},
                 {k: REGISTERED[k] for k in ("is_registered", "server_config")})
        check.eq("the left-over temporaries are gone", [p for p in left if os.path.exists(p)], [])

        # A runner started afterwards finds the stored key and the record in step.
        c = home.runner()
        check.eq("the record names the stored key", c.result(c.send("plugin:vpn|vpn_check_keys_sync")),
                 ("ok", {"in_sync": True, "local_key": record["public_key"], "server_key": None}))
        check.eq("every runner ends normally", (a.close(), b.close(), c.close()), (0, 0, 0))
        check.eq("no temporary file left",
                 [n for d in (home.config, home.local) for n in os.listdir(d) if n.endswith((".part", ".tmp"))], [])
    finally:
        home.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    args = parser.parse_args()
    reset_then_an_older_runner_makes_keys(args.harness)
    keys_made_in_two_runners_at_once(args.harness)
    check.finish()


if __name__ == "__main__":
    main()
