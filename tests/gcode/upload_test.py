"""The hub upload through the headless hub against the HTTPS stand-in (a per-run test authority):
the stand-in decrypts every finalized container with the key it was sent and compares the
plaintext's digest with the registered one. Also the hub's refusals, a file changed between the
hash and the encryption, cancels (stale and live) and the progress events."""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from harness import Harness, home_env  # noqa: E402
from hub_standin import HubStandIn  # noqa: E402

MIB = 1024 * 1024
EVENT = "gcode-upload://progress"
failures = []


def check(name, got, want):
    if got != want:
        failures.append(name)
        print("FAIL %s\n  got:  %r\n  want: %r" % (name, got, want), flush=True)
    else:
        print("ok   %s" % name, flush=True)


def container_size(p):
    return p + 24 + 16 * max(1, -(-p // MIB))


def make_file(folder, name, size, seed=b"G1 X1 Y2 E0.5\n"):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        block = (seed * (MIB // len(seed) + 1))[:MIB]
        left = size
        while left:
            n = min(left, MIB)
            f.write(block[:n])
            left -= n
    return path


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(MIB), b""):
            h.update(piece)
    return h.hexdigest()


def main(runner):
    work = tempfile.mkdtemp(prefix="korvane-gcode-upload-")
    hub = HubStandIn(os.path.join(work, "hub"))
    try:
        deployment = os.path.join(work, "deployment.json")
        with open(deployment, "w") as f:
            json.dump({"hub_host": "127.0.0.1", "tls_ca_file": hub.ca}, f)
        env = home_env(work)
        h = Harness([runner, "--deployment", deployment], env, os.path.join(work, "stderr.log"))
        files = os.path.join(work, "files")
        os.makedirs(files)
        api = hub.origin

        def upload(path, api_base=api, token="token-1", timeout=120):
            return h.result(h.send("upload_gcode_asset", {"path": path, "apiBase": api_base, "authToken": token}),
                            timeout)

        # ---- a normal upload of 2.5 MiB: the stand-in's decrypt check, the requests, the events ----
        hub.mode = "normal"
        path = make_file(files, "part.gcode", 5 * MIB // 2)
        digest = sha256_of(path)
        start = h.count()
        check("upload answers the result", upload(path),
              ("ok", {"sha256": digest, "plain_size": 5 * MIB // 2, "cipher_size": 2621512, "existed": False}))
        check("the stand-in decrypted the container to the registered digest",
              (hub.finalized[digest]["verified"], hub.finalized[digest]["sha256"]), (True, digest))
        check("key and salt sizes", (hub.finalized[digest]["dek_len"], hub.finalized[digest]["salt_len"]), (32, 16))
        reg_headers, reg_body = hub.registered[-1]
        check("register body in order", list(reg_body.items()),
              [("filename", "part.gcode"), ("plain_size", 2621440), ("segment_size", 1048576), ("sha256", digest)])
        lower = {k.lower(): v for k, v in reg_headers.items()}
        check("register headers",
              (lower.get("authorization"), lower.get("origin"), lower.get("x-app-source"), lower.get("content-type"),
               "user-agent" in lower),
              ("Bearer token-1", "KorvaneHub", "KorvaneHub", "application/json", False))
        put = {k.lower(): v for k, v in hub.puts[-1]["headers"].items()}
        check("PUT headers: only its content type, no declared length",
              (put.get("content-type"), put.get("transfer-encoding"), "content-length" in put,
               [k for k in ("authorization", "origin", "x-app-source", "user-agent") if k in put]),
              ("application/octet-stream", "chunked", False, []))
        check("PUT to the storage URL unchanged", hub.puts[-1]["path"], "/storage/%s?X-Signature=secret-signature" % digest)
        fin_headers, fin_digest, fin_keys = hub.finalize_requests[-1]
        check("finalize body keys in order", (fin_digest, fin_keys), (digest, ["cipher_size", "dek", "salt"]))
        check("finalize headers", {k.lower(): v for k, v in fin_headers.items()}.get("authorization"), "Bearer token-1")
        events = [p for _, _, p in h.events(EVENT, start)]
        stages = [e["stage"] for e in events]
        check("stages in order", sorted(set(stages), key=stages.index), ["hashing", "uploading", "finalizing"])
        hashing = [e for e in events if e["stage"] == "hashing"]
        uploading = [e for e in events if e["stage"] == "uploading"]
        check("hashing events carry no digest and end at the length",
              ({e["sha256"] for e in hashing}, hashing[-1]["done"], hashing[-1]["total"]), ({""}, 2621440, 2621440))
        check("uploading events carry the digest and end at the container size",
              ({e["sha256"] for e in uploading}, uploading[-1]["done"], uploading[-1]["total"]), ({digest}, 2621512, 2621512))
        check("uploading done only grows", all(a["done"] < b["done"] for a, b in zip(uploading, uploading[1:])), True)
        check("member order of an event", list(events[0].keys()), ["sha256", "stage", "done", "total"])
        check("finalizing event", events[-1], {"sha256": digest, "stage": "finalizing", "done": 2621512, "total": 2621512})

        # ---- sizes at the segment edges, empty file, empty token, trailing slashes ----
        for name, size in (("one.gcode", MIB), ("one-and-a-byte.gcode", MIB + 1), ("empty.gcode", 0)):
            p = make_file(files, name, size)
            start = h.count()
            got = upload(p, api_base=api + "//", token="")
            d = sha256_of(p)
            check("size %d uploads" % size, got,
                  ("ok", {"sha256": d, "plain_size": size, "cipher_size": container_size(size), "existed": False}))
            check("size %d decrypts to its digest" % size, hub.finalized.get(d, {}).get("verified"), True)
            check("size %d: trailing slashes give the same register path" % size, hub.registered[-1][1]["sha256"], d)
            check("an empty token still sends the bearer word and a space",
                  {k.lower(): v for k, v in hub.registered[-1][0].items()}.get("authorization"), "Bearer ")
            if size == 0:
                check("empty file: no hashing event",
                      [e for _, _, e in h.events(EVENT, start) if e["stage"] == "hashing"], [])

        # ---- the hub already has it ----
        hub.mode = "exists"
        puts = len(hub.puts)
        fins = len(hub.finalize_requests)
        check("exists", upload(path), ("ok", {"sha256": digest, "plain_size": 2621440, "cipher_size": None, "existed": True}))
        check("exists: no PUT and no finalize", (len(hub.puts), len(hub.finalize_requests)), (puts, fins))

        # ---- the hub's refusals ----
        big = make_file(files, "big.gcode", 32 * MIB, seed=b"G1 X9 Y9 E1.25 ; big\n")
        big_digest = sha256_of(big)
        cases = [
            ("register_denied", path, 'HTTP 401: {"error":"token expired"}'),
            ("no_status", path, "Register reply is not readable: missing field `status`"),
            ("no_url", path, "Register reply has no upload URL"),
            ("http_url", path, "Upload blocked: http://127.0.0.1:%d/storage/%s is not https" % (hub.port, digest)),
            ("forbidden", big, "HTTP 403: storage says no: quota exceeded €"),
            ("early", big, "Upload failed: the storage closed the body early"),
        ]
        for mode, p, want in cases:
            hub.mode = mode
            fins = len(hub.finalize_requests)
            check("mode %s" % mode, upload(p), ("error", want))
            check("mode %s sends no finalize" % mode, len(hub.finalize_requests), fins)
        hub.mode = "normal"
        check("an apiBase of another host is refused before any request",
              upload(path, api_base="https://localhost:%d" % hub.port),
              ("error", "Upload blocked: https://localhost:%d is not the Korvane API" % hub.port))

        # ---- a same-size change between the hash and the encryption ----
        def while_registering(change, p):
            hub.hold_register.clear()
            hub.register_arrived.clear()
            rid = h.send("upload_gcode_asset", {"path": p, "apiBase": api, "authToken": "t"})
            if not hub.register_arrived.wait(60):
                raise AssertionError("no register arrived")
            change()
            hub.hold_register.set()
            return h.result(rid, 120)

        changed = make_file(files, "changed.gcode", 3 * MIB)
        changed_digest = sha256_of(changed)

        def overwrite_in_place():
            with open(changed, "r+b") as f:
                f.seek(MIB + 17)
                f.write(b"M104 S999 ; changed")

        fins = len(hub.finalize_requests)
        check("a same-size change fails before finalize",
              while_registering(overwrite_in_place, changed),
              ("error", "Upload failed: the file changed while it was uploaded; its content no longer matches the "
                        "registered digest"))
        check("and sends no finalize", (len(hub.finalize_requests), changed_digest in hub.finalized), (fins, False))

        grown = make_file(files, "grown.gcode", 2 * MIB)

        def append():
            with open(grown, "ab") as f:
                f.write(b"G1 X0\n" * 1000)

        check("a file that grows fails with the size mismatch", while_registering(append, grown),
              ("error", "Ciphertext size mismatch: wrote %d, expected %d" % (container_size(2 * MIB + 6000),
                                                                             container_size(2 * MIB))))

        # ---- cancels ----
        stale = make_file(files, "stale.gcode", MIB // 2, seed=b"G1 stale\n")
        stale_digest = sha256_of(stale)
        check("a cancel with nothing running answers null",
              h.result(h.send("cancel_gcode_upload", {"sha256": stale_digest})), ("ok", None))
        got = upload(stale)
        check("and does not poison the next upload of that content", got[0], "ok")
        check("which the stand-in verified", hub.finalized.get(stale_digest, {}).get("verified"), True)

        puts = len(hub.puts)
        fins = len(hub.finalize_requests)
        check("a cancel while registering stops the run at its first container write",
              while_registering(lambda: h.result(h.send("cancel_gcode_upload", {"sha256": big_digest})), big),
              ("error", "Encryption failed: ввод-вывод: upload cancelled"))
        check("nothing of the container reached the storage",
              sum(r["received"] for r in hub.puts[puts:]), 0)
        check("no finalize after a cancel", len(hub.finalize_requests), fins)
        check("a later run of the same file proceeds", upload(big)[0], "ok")
        check("and verifies", hub.finalized.get(big_digest, {}).get("verified"), True)

        # A cancel while the file is still being hashed counts as well: the run that was under
        # way stops at its first container write. The register waits until the cancel answered.
        hashed_long = make_file(files, "long.gcode", 192 * MIB, seed=b"G1 X3 Y4 E0.75 ; long\n")
        long_digest = sha256_of(hashed_long)
        puts = len(hub.puts)
        fins = len(hub.finalize_requests)
        hub.hold_register.clear()
        hub.register_arrived.clear()
        start = h.count()
        rid = h.send("upload_gcode_asset", {"path": hashed_long, "apiBase": api, "authToken": "t"})
        h.wait(lambda line: line.get("event") == EVENT and line["payload"]["stage"] == "hashing", 60, start)
        check("a cancel while hashing answers null",
              h.result(h.send("cancel_gcode_upload", {"sha256": long_digest})), ("ok", None))
        if not hub.register_arrived.wait(60):
            raise AssertionError("no register arrived")
        hub.hold_register.set()
        check("a cancel while hashing stops the run at its first container write", h.result(rid, 120),
              ("error", "Encryption failed: ввод-вывод: upload cancelled"))
        check("nothing of that container reached the storage, and no finalize",
              (sum(r["received"] for r in hub.puts[puts:]), len(hub.finalize_requests)), (0, fins))
        os.remove(hashed_long)

        # A storage that stops reading: a cancel still ends the run at once.
        hub.mode = "stall"
        hub.release_stall.clear()
        start = h.count()
        rid = h.send("upload_gcode_asset", {"path": big, "apiBase": api, "authToken": "t"})
        h.wait(lambda line: line.get("event") == EVENT and line["payload"]["stage"] == "uploading", 60, start)
        time.sleep(0.5)
        t0 = time.monotonic()
        h.result(h.send("cancel_gcode_upload", {"sha256": big_digest}))
        check("a cancel stops an upload whose storage stalled", h.result(rid, 30),
              ("error", "Encryption failed: ввод-вывод: upload cancelled"))
        check("within seconds", time.monotonic() - t0 < 10, True)
        hub.release_stall.set()
        hub.mode = "normal"
        check("the mark is gone after that run", upload(big)[0], "ok")

        # ---- nothing left on the local disk, no secret in the log ----
        h.close()
        leftovers = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(work, "data")) for f in fs
                     if not f.endswith(".log")]
        check("no local file written on the way", [p for p in leftovers if "gcode-stage" not in p], [])
        with open(os.path.join(work, "stderr.log"), "rb") as f:
            log = f.read()
        check("the storage signature and the token never reach a log line",
              (b"secret-signature" in log, b"token-1" in log), (False, False))
    finally:
        hub.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failed: %s" % (len(failures), ", ".join(failures)))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
