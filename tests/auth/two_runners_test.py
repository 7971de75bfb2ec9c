"""Two headless runners on one home, each saving many paired printer tokens at the same time and
reading its earlier ones back in between: every save succeeds, every read finds its token (the
sealed file is never torn), and at the end every entry of both is there."""
import argparse
import os
import shutil
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from checks import Checks  # noqa: E402
from harness import Harness, home_env  # noqa: E402

check = Checks()
EACH = 60


def token(tag, i):
    return f"token-{tag}-{i}-" + "x" * (i % 7)


def runner(args, env, log):
    return Harness([args.harness, "--product-plugins"], env=env, stderr_path=log)


def save_many(h, tag, results):
    """Saves EACH tokens one after another, each followed by a read of an earlier one."""
    for i in range(EACH):
        saved = h.result(h.send("plugin:auth|save_paired_token", {"printerId": f"{tag}{i}", "token": token(tag, i)}),
                         timeout=120)
        results.append((tag, "save", i, saved))
        read = h.result(h.send("plugin:auth|get_paired_token", {"printerId": f"{tag}{i // 2}"}), timeout=120)
        results.append((tag, "read", i // 2, read))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="korvane-two-runners-")
    try:
        env = home_env(home)
        log = os.path.join(home, "stderr.log")
        a, b = runner(args, env, log), runner(args, env, log)
        results = []
        threads = [threading.Thread(target=save_many, args=(h, tag, results)) for h, tag in ((a, "a"), (b, "b"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check.eq("both runners end normally", (a.close(), b.close()), (0, 0))

        saves = [r for r in results if r[1] == "save"]
        check.eq("every save answered", len(saves), 2 * EACH)
        check.eq("every save succeeds", [r for r in saves if r[3] != ("ok", None)], [])
        # A read comes after its entry's save was answered, so it must find it.
        reads = [r for r in results if r[1] == "read"]
        check.eq("every read in between finds its token",
                 [r for r in reads if r[3] != ("ok", token(r[0], r[2]))], [])

        last = runner(args, env, log)
        ids = [f"{tag}{i}" for tag in "ab" for i in range(EACH)]
        got = [last.result(last.send("plugin:auth|get_paired_token", {"printerId": i})) for i in ids]
        check.eq("the last runner ends normally", last.close(), 0)
        want = [("ok", token(i[0], int(i[1:]))) for i in ids]
        check.eq("every entry of both runners is there", [i for i, g, w in zip(ids, got, want) if g != w], [])
        auth = os.path.join(home, "config", "tech.korvane.hub", "auth")
        check.eq("no temporary file left", [n for n in os.listdir(auth) if n.endswith((".part", ".tmp"))], [])
    finally:
        shutil.rmtree(home, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
