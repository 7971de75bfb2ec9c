"""Two headless runners on one home and the device settings file: both start with an unreadable
settings.json and each sets a key of its own. Both keys end in the file, the original bytes are
kept aside once under settings.json.corrupt-<s>, a file kept earlier is never replaced, and a
temporary left by a killed save is gone after the next save."""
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
BROKEN = '{"broken": '


def kept_aside(folder):
    """The kept-aside files by name, with their bytes."""
    out = {}
    for name in sorted(os.listdir(folder)):
        if name.startswith("settings.json.corrupt-"):
            with open(os.path.join(folder, name)) as f:
                out[name] = f.read()
    return out


def stored(path):
    with open(path) as f:
        return json.load(f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="korvane-settings-two-runners-")
    try:
        env = home_env(home)
        log = os.path.join(home, "stderr.log")
        folder = os.path.join(home, "config", "tech.korvane.hub")
        settings = os.path.join(folder, "settings.json")
        os.makedirs(folder, mode=0o700)
        with open(settings, "w") as f:
            f.write(BROKEN)

        def runner():
            return Harness([args.harness, "--product-plugins"], env=env, stderr_path=log)

        def set_key(h, key, value):
            return h.result(h.send("plugin:device|settings_set", {"key": key, "value": value}))

        a, b = runner(), runner()
        # Both have read the unreadable file before either changes anything.
        for name, h in (("A", a), ("B", b)):
            check.eq(f"{name} starts with an empty store",
                     h.result(h.send("plugin:device|settings_get", {"key": "from_a"})), ("ok", None))
        check.eq("A sets from_a", set_key(a, "from_a", 1), ("ok", None))
        check.eq("B sets from_b", set_key(b, "from_b", 2), ("ok", None))
        check.eq("both keys are in the file", stored(settings), {"from_a": 1, "from_b": 2})
        first = kept_aside(folder)
        check.eq("the unreadable file is kept aside once, with its bytes", list(first.values()), [BROKEN])

        # A save killed before its rename left its temporary; the next save removes it.
        left = os.path.join(folder, ".settings.json.00000000beef.part")
        with open(left, "w") as f:
            f.write('{"from_a": ')
        check.eq("B sets from_b again", set_key(b, "from_b", 3), ("ok", None))
        check.true("the left-over temporary is gone", not os.path.exists(left))
        check.eq("A sets from_a again", set_key(a, "from_a", 4), ("ok", None))
        check.eq("each later set keeps the other runner's key", stored(settings), {"from_a": 4, "from_b": 3})

        # Another unreadable file, possibly in the same second: the one kept before stays.
        with open(settings, "w") as f:
            f.write("[")
        c = runner()
        check.eq("C sets from_c", set_key(c, "from_c", 5), ("ok", None))
        now = kept_aside(folder)
        check.eq("the earlier kept file is untouched", {k: now.get(k) for k in first}, first)
        check.eq("both unreadable files are kept", sorted(now.values()), sorted([BROKEN, "["]))
        check.eq("C's file holds its key only", stored(settings), {"from_c": 5})

        check.eq("every runner ends normally", (a.close(), b.close(), c.close()), (0, 0, 0))
        check.eq("no temporary file left", [n for n in os.listdir(folder) if n.endswith((".part", ".tmp"))], [])
    finally:
        shutil.rmtree(home, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
