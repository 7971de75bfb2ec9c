"""The VPN plugin's commands through the headless runner (the real plugin, helper and hub
client), against wireguard-go and the hub stand-in in namespaces made here (see vpn_rig.py):
every fixed answer of the fourteen commands from a clean home; vpn_quick_connect registering,
fetching and bringing the tunnel up, with its events, answer and record file; a UDP echo through
the tunnel; the status commands while it runs; vpn_stop; a wrong server key; a force reset during
a connect; the key commands; a hub that refuses. Exit 77 without root, namespaces or the tools.
"""
import argparse
import json
import os
import signal
import sys
import time

from vpn_rig import TOKEN, Rig, keypair, require_tools

EVENT = "vpn-status-changed"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def statuses(h, start=0):
    return [payload for _, _, payload in h.events(EVENT, start)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    args = ap.parse_args()
    require_tools()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    with Rig(args.runner) as rig:
        rig.setup()
        h = rig.start_runner()
        out = h.outcome

        # A clean home: the answers the table fixes.
        empty_record = {"active_allowed_ips": [], "is_registered": False, "registered_at": None, "pc_name": None,
                        "mac_address": None, "public_key": None, "server_config": None}
        table = [
            ("vpn_status", {}, ("ok", "Disconnected")),
            ("vpn_runtime_status", {}, ("error", "Tunnel is not running")),
            ("vpn_get_config", {}, ("ok", None)),
            ("vpn_check_keys_sync", {}, ("ok", {"in_sync": False, "local_key": None, "server_key": None})),
            ("vpn_registration_status", {}, ("ok", empty_record)),
            ("vpn_profile_enabled", {}, ("ok", False)),
            ("biometric_check", {}, ("ok", {"available": False, "reason": "Biometrics not supported on this platform",
                                            "type": "none"})),
            ("biometric_authenticate", {}, ("ok", {"error": "Biometrics not available on this platform",
                                                   "success": False})),
            ("vpn_quick_connect", {}, ("error", "No access token available. Please log in first.")),
            ("vpn_quick_connect", {"accessToken": "a.b.c"},
             ("error", "Invalid access token format. Please log out and log in again.")),
            ("vpn_sync_config", {}, ("error", "No access token available")),
            ("vpn_sync_config", {"accessToken": TOKEN}, ("ok", False)),
            ("VPN_STOP", {}, ("error", "Command plugin:vpn|VPN_STOP not found")),
        ]
        for command, a, expected in table:
            got = out(h.call(f"plugin:vpn|{command}", a))
            check(got == expected, f"clean home: {command} {json.dumps(a)} -> {got}")
        keys_order = list(out(h.call("plugin:vpn|vpn_registration_status"))[1])
        check(keys_order == list(empty_record), f"vpn_registration_status members in order ({keys_order})")
        check(not rig.hub.records(), "nothing of the clean-home table reached the hub")
        check(statuses(h) == [], "no status event from the table")

        # Quick connect from the clean home.
        rig.hub.script(rig.register_reply(), rig.config_reply(), rig.config_reply())
        mark = h.count()
        t0 = time.monotonic()
        rid = h.send("plugin:vpn|vpn_quick_connect", {"accessToken": TOKEN})
        seen = rig.peer_from_registration()
        answer = h.result(rid, timeout=60)
        took = time.monotonic() - t0
        seen += rig.hub.records()
        check(answer == ("ok", "Connected"), f"vpn_quick_connect answers Connected ({answer}, {took:.2f} s)")
        check(statuses(h, mark) == ["Connecting", "Connected"], f"events Connecting, Connected ({statuses(h, mark)})")
        paths = [(r["method"], r["path"].split("?")[0]) for r in seen]
        check(paths == [("POST", "/register"), ("GET", "/api/v1/vpn/my-config"), ("GET", "/api/v1/vpn/my-config")],
              f"register, its fetch, the fetch of the connect ({paths})")
        auth = [dict((k.lower(), v) for k, v in r["headers"]).get("authorization") for r in seen]
        check(auth == [f"Bearer {TOKEN}"] * 3, "the token travels in the Authorization header")
        record_text = rig.record_text()
        record = json.loads(record_text)
        register_body = json.loads(seen[0]["body"])
        check(list(record) == list(empty_record), f"the record file's members in order ({list(record)})")
        check(record["is_registered"] is True and record["registered_at"] and record["registered_at"].endswith("+00:00")
              and record["public_key"] == register_body["public_key"] and record["mac_address"] == register_body["mac_address"]
              and record["pc_name"] == register_body["device_name"] and record["active_allowed_ips"] == ["10.0.0.0/24"],
              f"registration_state.json after the connect ({record_text})")
        check(record["server_config"] == {"server_endpoint": "10.231.9.2:51820", "server_pubkey": rig.server_pub,
                                          "allowed_ips": ["10.0.0.0/24"], "legacy_route_fallback": False,
                                          "address": "10.8.0.2/24", "dns": None, "mtu": 1420},
              f"the record holds the hub's configuration ({record['server_config']})")
        check("private_key" not in record_text and os.path.exists(rig.key_path()),
              "the private key is in the key file, never in the record")
        addr = rig.client("-4", "addr", "show", "dev", "KorvaneVPN").stdout
        check("inet 10.8.0.2/24" in addr, "ip -4 addr show: 10.8.0.2/24 on KorvaneVPN")
        route = [l for l in rig.routes().splitlines() if l.startswith("10.0.0.0/24 ")]
        check(len(route) == 1 and " dev KorvaneVPN " in route[0], f"ip -4 route show: 10.0.0.0/24 dev KorvaneVPN ({route})")
        check(rig.udp_echo(), "a UDP echo through the tunnel")
        time.sleep(0.3)  # one timer tick for the statistics
        kind, rt = out(h.call("plugin:vpn|vpn_runtime_status"))
        check(kind == "ok" and rt.get("interface") == "KorvaneVPN" and rt.get("handshake_age_sec", -1) >= 0
              and rt.get("endpoint") == "10.231.9.2:51820" and rt.get("rx_bytes", 0) > 0 and rt.get("tx_bytes", 0) > 0
              and list(rt) == ["interface", "handshake_age_sec", "rx_bytes", "tx_bytes", "endpoint"],
              f"vpn_runtime_status while running ({rt})")
        check(out(h.call("plugin:vpn|vpn_status")) == ("ok", "Connected"), "vpn_status: Connected")
        check(out(h.call("plugin:vpn|vpn_check_keys_sync")) ==
              ("ok", {"in_sync": True, "local_key": record["public_key"], "server_key": None}),
              "vpn_check_keys_sync: in sync with the stored key")
        check(out(h.call("plugin:vpn|vpn_get_config")) == ("ok", record["server_config"]), "vpn_get_config: the stored one")
        check(out(h.call("plugin:vpn|vpn_registration_status")) == ("ok", record), "vpn_registration_status: the file's record")

        # The same configuration again: unchanged.
        rig.hub.script(rig.config_reply())
        check(out(h.call("plugin:vpn|vpn_sync_config", {"accessToken": TOKEN})) == ("ok", False),
              "vpn_sync_config with the same configuration answers false")
        rig.hub.records()

        # A second connect while running: the hub work, no new key, the start reports no list.
        rig.hub.script(rig.config_reply())
        mark = h.count()
        check(out(h.call("plugin:vpn|vpn_quick_connect", {"accessToken": TOKEN}, timeout=60)) == ("ok", "Connected")
              and statuses(h, mark) == ["Connecting", "Connected"], "a connect while running answers Connected")
        again = [(r["method"], r["path"].split("?")[0]) for r in rig.hub.records()]
        check(again == [("GET", "/api/v1/vpn/my-config")], f"a matching key pair goes straight to the fetch ({again})")
        check(json.loads(rig.record_text())["public_key"] == record["public_key"], "the key pair is kept")

        # Stop.
        mark = h.count()
        check(out(h.call("plugin:vpn|vpn_stop", timeout=30)) == ("ok", "Disconnected"), "vpn_stop answers Disconnected")
        check(statuses(h, mark) == ["Disconnecting", "Disconnected"], f"events Disconnecting, Disconnected "
                                                                    f"({statuses(h, mark)})")
        check(rig.interface_gone() and "10.0.0.0/24" not in rig.routes(), "vpn_stop removes the interface and route")
        check(out(h.call("plugin:vpn|vpn_runtime_status")) == ("error", "Tunnel is not running"),
              "vpn_runtime_status after the stop")

        # A wrong server key: no handshake, Error, nothing left behind; the registration stays.
        _, wrong = keypair()
        rig.hub.script(rig.config_reply(server_pub=wrong))
        mark = h.count()
        t1 = time.monotonic()
        got = out(h.call("plugin:vpn|vpn_quick_connect", {"accessToken": TOKEN}, timeout=60))
        took = time.monotonic() - t1
        check(got == ("error", "Handshake not completed in 10s") and 10.0 <= took < 25.0,
              f"wrong server key: the connect fails after {took:.1f} s ({got})")
        check(statuses(h, mark) == ["Connecting", {"Error": {"message": "Handshake not completed in 10s"}}],
              f"wrong server key: Connecting, then Error ({statuses(h, mark)})")
        check(rig.interface_gone() and "10.0.0.0/24" not in rig.routes(), "wrong server key: nothing left behind")
        after = json.loads(rig.record_text())
        check(after["is_registered"] and after["server_config"]["server_pubkey"] == wrong,
              "wrong server key: the registration and fetched configuration stay")
        rig.hub.records()

        # A force reset during a connect waits for it and wins: no registration survives.
        rig.hub.script(rig.config_reply(delay=1.5))
        mark = h.count()
        cid = h.send("plugin:vpn|vpn_quick_connect", {"accessToken": TOKEN})
        time.sleep(0.5)
        rid = h.send("plugin:vpn|vpn_force_reset")
        connected = h.result(cid, timeout=60)
        reset = h.result(rid, timeout=60)
        order = [line.get("id") for _, line in h.lines[mark:] if line.get("id") in (cid, rid)]
        check(connected == ("ok", "Connected") and reset == ("ok", None) and order == [cid, rid],
              f"the reset answers after the connect ({connected}, {reset}, order {order})")
        check(statuses(h, mark) == ["Connecting", "Connected", "Disconnected"],
              f"events of the connect, then Disconnected ({statuses(h, mark)})")
        time.sleep(0.3)
        check(json.loads(rig.record_text()) == empty_record, f"the record is the default one ({rig.record_text()})")
        check(not os.path.exists(rig.key_path()), "the key file is gone")
        check(rig.interface_gone(), "the reset took the tunnel down")
        check(out(h.call("plugin:vpn|vpn_check_keys_sync")) ==
              ("ok", {"in_sync": False, "local_key": None, "server_key": None}), "after the reset: no keys")
        rig.hub.records()

        # Key commands on an unregistered device.
        kind, key = out(h.call("plugin:vpn|vpn_generate_keys"))
        check(kind == "ok" and isinstance(key, str) and len(key) == 44, f"vpn_generate_keys answers a key ({key})")
        rec = json.loads(rig.record_text())
        check(rec["public_key"] == key and rec["is_registered"] is False, "the record holds the new key")
        check(out(h.call("plugin:vpn|vpn_check_keys_sync")) == ("ok", {"in_sync": False, "local_key": key,
                                                                       "server_key": None}),
              "unregistered with a key: not in sync, that key")
        kind, key2 = out(h.call("plugin:vpn|vpn_recover_keys"))
        check(kind == "ok" and key2 != key and json.loads(rig.record_text())["public_key"] == key2,
              "vpn_recover_keys answers another key and records it")

        # A hub that refuses: Auth required, no event, the key pair kept for the next connect.
        rig.hub.script({"status": 401, "body": "no"})
        mark = h.count()
        check(out(h.call("plugin:vpn|vpn_quick_connect", {"accessToken": TOKEN})) == ("error", "Auth required"),
              "a refused registration answers Auth required")
        check(statuses(h, mark) == [] and json.loads(rig.record_text())["public_key"] == key2,
              "no event; the key pair stays")

        code = h.close()
        check(code == 0, f"the runner ends cleanly ({code})")
        stderr = rig.stderr_text()
        check(TOKEN not in stderr and TOKEN.split(".")[2] not in stderr, "no line holds the access token")
        check("[vpn] vpn_quick_connect called" in stderr, "the connect's diagnostic lines are written")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all quick connect checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
