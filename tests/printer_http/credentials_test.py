"""load_printer_credentials / save_printer_credentials through the headless hub: nothing in
clear on disk after a save, the document survives a restart, a plain file of an earlier version
still loads. Run twice: without a session bus (the key file) and, when dbus-run-session and
gnome-keyring are there, inside a keyring session (the Secret Service)."""
import os
import shutil
import subprocess
import sys
import tempfile

from hub import Checks, Hub, home_env

harness = sys.argv[1]
check = Checks()
SECRET = "api-key-7f3c9e"
WITH_KEYRING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "with-keyring")
DOC = '{"10.0.0.5":{"apiKey":"%s","пароль":"секрет"}}' % SECRET


def run_hub(env, requests):
    hub = Hub(harness, env=env)
    out = [hub.result(hub.send(cmd, args)) for cmd, args in requests]
    hub.close()
    return out


def scenario(label, env, home, expect_tag):
    path = os.path.join(home, "config", "tech.korvane.hub", "printers", "printer-credentials.json")
    key_file = os.path.join(home, "data", "tech.korvane.hub", "data-protection.key")
    (first,) = run_hub(env, [("load_printer_credentials", {})])
    check.eq(label + ": first run loads {}", first, ("ok", "{}"))
    saved, loaded = run_hub(env, [("save_printer_credentials", {"payload": DOC}), ("load_printer_credentials", {})])
    check.eq(label + ": save", saved, ("ok", None))
    check.eq(label + ": load in the same run", loaded, ("ok", DOC))
    raw = open(path, "rb").read()
    check.eq(label + ": the document is not in clear on disk",
             (SECRET.encode() in raw, "секрет".encode() in raw, raw[:1]), (False, False, b"\xff"))
    check.eq(label + ": the key store that protected it", raw[5], expect_tag)
    check.eq(label + ": file mode", oct(os.stat(path).st_mode & 0o777), "0o600")
    check.eq(label + ": key file only without the Secret Service", os.path.exists(key_file), expect_tag == 2)
    (after_restart,) = run_hub(env, [("load_printer_credentials", {})])
    check.eq(label + ": survives a restart", after_restart, ("ok", DOC))
    with open(path, "wb") as f:
        f.write('{"old":"plain"}'.encode())
    plain, resaved, reloaded = run_hub(env, [("load_printer_credentials", {}),
                                             ("save_printer_credentials", {"payload": "x"}),
                                             ("load_printer_credentials", {})])
    check.eq(label + ": a plain file of an earlier version", plain, ("ok", '{"old":"plain"}'))
    check.eq(label + ": rewritten protected", (resaved, reloaded, open(path, "rb").read()[:1]), (("ok", None), ("ok", "x"), b"\xff"))
    empty, = run_hub(env, [("save_printer_credentials", {"payload": ""})])
    (loaded_empty,) = run_hub(env, [("load_printer_credentials", {})])
    check.eq(label + ": an empty document stays empty", (empty, loaded_empty), (("ok", None), ("ok", "")))
    with open(path, "wb") as f:
        f.write(b"\xc3\x28")
    (garbage,) = run_hub(env, [("load_printer_credentials", {})])
    check.eq(label + ": bytes that are not UTF-8", garbage, ("ok", "{}"))


home = tempfile.mkdtemp(prefix="korvane-cred-")
try:
    scenario("key file", home_env(home), home, 2)
    (missing,) = run_hub(home_env(home), [("save_printer_credentials", {})])
    check.eq("an argument error", missing,
             ("error", "invalid args `payload` for command `save_printer_credentials`: "
                       "command save_printer_credentials missing required key payload"))
finally:
    shutil.rmtree(home, ignore_errors=True)

if all(shutil.which(tool) for tool in ("dbus-run-session", "dbus-send", "gnome-keyring-daemon")):
    if os.environ.get("KORVANE_IN_KEYRING") == "1":
        scenario("Secret Service", dict(os.environ), os.environ["HOME"], 1)
        check.finish()
    home = tempfile.mkdtemp(prefix="korvane-keyring-")
    try:
        env = home_env(home)
        env["KORVANE_IN_KEYRING"] = "1"
        env["XDG_RUNTIME_DIR"] = home
        code = subprocess.run(["dbus-run-session", "--", WITH_KEYRING, "--on-this-bus", sys.executable,
                               os.path.abspath(__file__), harness], env=env).returncode
        check.eq("the keyring session's checks", code, 0)
    finally:
        shutil.rmtree(home, ignore_errors=True)
else:
    print("no dbus-run-session or gnome-keyring: the Secret Service part is skipped")
check.finish()
