"""Start-up with a Secret Service that is there but never answers (run inside
with-stalled-keyring): the headless runner answers at once, the saved printer with a plain access
code is listed, every secret call fails within the limit with an error of ours, and nothing is
rewritten or sealed with another key meanwhile. A later start with no keyring at all seals the
code with the key file, and the start after it lists the printer in its very first
`bambu_states`. No command answered on the main thread waits on a secret call."""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from checks import Checks  # noqa: E402
from harness import Harness  # noqa: E402

check = Checks()
LIMIT_MS = 3000
ENTRY = {"id": "bambu:01S00A000000001", "serial": "01S00A000000001", "modelCode": "C12", "name": "Стенд",
         "level": "control", "host": "127.0.0.1:1", "accessCode": "12345678",
         "addedAt": "2026-01-01T00:00:00+00:00"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    args = parser.parse_args()
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("SKIP: no session bus with the stand-in")
        return 77
    for scenario in (main_thread_never_waits, run):
        home = tempfile.mkdtemp(prefix="korvane-stall-")
        try:
            scenario(args, home)
        finally:
            shutil.rmtree(home, ignore_errors=True)
    check.finish()


def environment(home):
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"))
    return env


def index_of_reply(h, request_id):
    """Where the request's reply stands among the runner's output lines."""
    return h.wait(lambda line: line.get("id") == request_id, 60)[0]


def answered_behind(args, home, log, cmd, cmd_args, waiting, ended):
    """Sends `cmd`, which waits on the keyring, then a main-thread command to a fresh runner:
    the second is answered first. The answer of `cmd`."""
    h = Harness([args.harness, "--product-plugins", "--secret-limit-ms", str(LIMIT_MS)], env=environment(home),
                stderr_path=log)
    try:
        slow = h.send(cmd, cmd_args)
        other = h.send("local_ipv4_addresses")
        answer = h.result(slow)
        check.eq("the main-thread command is answered", h.result(other)[0], "ok")
        check.true(f"and before the {waiting} that waits on the keyring",
                   index_of_reply(h, other) < index_of_reply(h, slow))
    finally:
        code = h.close(timeout=30)
    check.eq(ended, code, 0)
    return answer


def main_thread_never_waits(args, home):
    """A credentials save that waits on the keyring holds no command answered on the main thread:
    the one sent after it is answered first."""
    log = os.path.join(home, "stderr.log")
    saved = answered_behind(args, home, log, "save_printer_credentials",
                            {"payload": '{"10.0.0.5":{"apiKey":"pair-secret"}}'}, "save", "the runner ends normally")
    check.eq("the save fails with our error", saved,
             ("error", f"Не удалось записать printer-credentials.json: Secret Service: no answer within "
                       f"{LIMIT_MS // 1000} s"))
    printers = os.path.join(home, "config", "tech.korvane.hub", "printers")
    check.eq("nothing written", os.path.exists(os.path.join(printers, "printer-credentials.json")), False)

    # The annotation commands read the signed-in account's token, sealed here with the keyring's
    # key: opening it waits on the keyring, and again nothing on the main thread waits with it.
    auth = os.path.join(home, "config", "tech.korvane.hub", "auth")
    os.makedirs(auth, mode=0o700, exist_ok=True)
    with open(os.path.join(auth, "access_token"), "wb") as f:
        f.write(b"\xffKVP\x01\x01" + bytes(40))
    listed = answered_behind(args, home, log, "velquist_labels_list", None, "annotation command",
                             "that runner ends normally")
    check.eq("the annotation command answers", listed[0], "error")

    # A registered VPN record with no key file: checking the keys asks the keyring for the
    # private key, and the main thread does not wait for that either.
    config = os.path.join(home, "config", "tech.korvane.hub")
    with open(os.path.join(config, "registration_state.json"), "w", encoding="utf-8") as f:
        json.dump({"active_allowed_ips": [], "is_registered": True, "registered_at": "2026-01-02T03:04:05+00:00",
                   "pc_name": "stand", "mac_address": "52:54:00:aa:bb:cc",
                   "public_key": "b2xkLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZy4uLiE=", "server_config": None}, f)
    keys = answered_behind(args, home, log, "plugin:vpn|vpn_check_keys_sync", None, "keys check",
                           "the third runner ends normally")
    check.eq("the keys check answers that the keys are not in sync", keys,
             ("ok", {"in_sync": False, "local_key": "b2xkLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZy4uLiE=",
                     "server_key": None}))


def run(args, home):
    env = environment(home)
    printers = os.path.join(home, "config", "tech.korvane.hub", "printers")
    os.makedirs(printers, mode=0o700)
    registry = os.path.join(printers, "bambu-printers.json")
    with open(registry, "w", encoding="utf-8") as f:
        json.dump([ENTRY], f, ensure_ascii=False, indent=2)
    before = open(registry, "rb").read()
    key_file = os.path.join(home, "data", "tech.korvane.hub", "data-protection.key")
    log = os.path.join(home, "stderr.log")

    started = time.monotonic()
    h = Harness([args.harness, "--product-plugins", "--secret-limit-ms", str(LIMIT_MS)], env=env, stderr_path=log)
    try:
        # The restore waits on the keyring to seal the plain code; the fleet's first command waits
        # for the restore, the main thread does not.
        states = h.send("bambu_states")
        first_id = h.send("local_ipv4_addresses")
        first = h.result(first_id, timeout=60)
        answered = time.monotonic() - started
        check.eq("the first command is answered", first[0], "ok")
        # The stand-in never answers, and without a limit the start-up waited on it for good.
        check.true("start-up did not wait on the keyring", answered < 15, f"{answered:.1f} s")
        restored = h.result(states, timeout=60)
        check.eq("the first states hold the restored printer",
                 [e.get("id") for e in restored[1]] if restored[0] == "ok" else restored, [ENTRY["id"]])
        check.true("answered after the main-thread command", index_of_reply(h, first_id) < index_of_reply(h, states))

        listed = h.result(h.send("bambu_list"), timeout=60)
        check.eq("the saved printer is listed",
                 (listed[0], [e.get("id") for e in listed[1]] if listed[0] == "ok" else listed[1]),
                 ("ok", [ENTRY["id"]]))
        check.eq("the plain record stays as it was", open(registry, "rb").read(), before)

        t = time.monotonic()
        saved = h.result(h.send("plugin:auth|save_paired_token", {"printerId": "p1", "token": "pair-secret"}))
        check.eq("a secret save fails with our error",
                 saved, ("error", f"Keychain error: Failed to write paired_tokens: Secret Service: no answer within "
                                  f"{LIMIT_MS // 1000} s"))
        check.true("and at once, once the keyring left a call unanswered", time.monotonic() - t < 2,
                   f"{time.monotonic() - t:.1f} s")
        auth = os.path.join(home, "config", "tech.korvane.hub", "auth")
        check.eq("no token file", os.path.exists(os.path.join(auth, "paired_tokens")), False)
        check.eq("no key file in the keyring's place", os.path.exists(key_file), False)
    finally:
        code = h.close(timeout=30)
    check.eq("the runner ends normally", code, 0)
    check.eq("still as it was after the run", open(registry, "rb").read(), before)

    # A later start with no Secret Service at all: the key file protects, and the code is sealed.
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("DISPLAY", None)
    h = Harness([args.harness, "--product-plugins"], env=env, stderr_path=log)
    try:
        listed = h.result(h.send("bambu_list"), timeout=60)
        check.eq("listed at the later start", [e.get("id") for e in listed[1]] if listed[0] == "ok" else listed,
                 [ENTRY["id"]])
    finally:
        check.eq("the later runner ends normally", h.close(timeout=30), 0)
    stored = json.load(open(registry, encoding="utf-8"))
    check.eq("sealed at the later start", (len(stored), "accessCode" in stored[0], "accessCodeProtected" in stored[0]),
             (1, False, True))
    check.true("the key file made then", os.path.exists(key_file))

    # The code sealed with the key file: the restore's first states are there for the first
    # command of a fresh start.
    for attempt in range(3):
        h = Harness([args.harness, "--product-plugins"], env=env, stderr_path=log)
        try:
            states = h.result(h.send("bambu_states"), timeout=60)
            check.eq(f"the very first states list the printer ({attempt + 1})",
                     [e.get("id") for e in states[1]] if states[0] == "ok" else states, [ENTRY["id"]])
        finally:
            check.eq("that runner ends normally", h.close(timeout=30), 0)
    text = open(log, encoding="utf-8", errors="replace").read()
    check.true("no access code in the log", "12345678" not in text and "pair-secret" not in text)


if __name__ == "__main__":
    sys.exit(main())
