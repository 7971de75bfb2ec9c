"""Downloads, saved bytes and the storage fetch through the headless hub, against stand-in
printer-host, hub and storage servers on 127.0.0.1 (the hub's TLS under a test authority made for
this run). The save dialog answers <saves>/<proposed name>, so each path shows the proposal.

usage: transfer_test.py KORVANE_HARNESS"""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time

from peers import MiB, Checks, Harness, Peer, TestPki, pattern, private_env, sha256_file

runner = sys.argv[1]
work = tempfile.mkdtemp(prefix="korvane-transfer-")
check = Checks()
pki = TestPki(os.path.join(work, "pki"))
cert, key = pki.leaf("hub")  # localhost and 127.0.0.1
printer = Peer()
hub = Peer(cert, key, ca=pki.ca)
P, H = printer.origin, hub.origin
saves = os.path.join(work, "saves")
os.makedirs(saves)
deployment = os.path.join(work, "deployment.json")
with open(deployment, "w") as f:
    json.dump({"hub_host": "localhost", "tls_ca_file": pki.ca}, f)
env = private_env(os.path.join(work, "home"))
stderr_log = os.path.join(work, "hub.stderr")
h = Harness([runner, "--deployment", deployment, "--save-into", saves], env, stderr_log)
ids = iter(range(1, 1 << 30))


def saved(name):
    return os.path.join(saves, name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def listing():
    return sorted(os.listdir(saves))


def download(url, name, **extra):
    """(kind, value, [(done, total)...], [arrival...]) of one download."""
    download_id = "d%d" % next(ids)
    args = {"url": url, "suggestedName": name, "downloadId": download_id}
    args.update(extra)
    start = h.count()
    kind, value = h.outcome(h.call("download_to_file", args, timeout=300))
    events = [(t, p) for _, t, p in h.events("file-download://progress", start) if p["downloadId"] == download_id]
    return kind, value, [(p["done"], p["total"]) for _, p in events], [t for t, _ in events], [p for _, p in events]


# ---- downloads ----

# 256 MiB from a printer host, a little slowed down so that it spans several progress intervals:
# streamed to disk, progress paced, the server's digest.
big = 256 * MiB
kind, value, progress, arrivals, payloads = download(P + "/file/%d?chunk=1048576&pause=5" % big, "folder/big.bin")
check.eq("256 MiB: the answer is the chosen path", (kind, value), ("ok", saved("big.bin")))
check.eq("256 MiB: the file has the server's SHA-256", sha256_file(saved("big.bin")), printer.digest(big))
check.eq("256 MiB: the first event is at 0, the last at the total", (progress[0], progress[-1]), ((0, big), (big, big)))
check.eq("256 MiB: the payload's members in order", list(payloads[0].keys()), ["downloadId", "done", "total"])
check.true("256 MiB: done never goes back", all(a[0] <= b[0] for a, b in zip(progress, progress[1:])), str(progress))
middle = arrivals[1:-1]
gaps = [b - a for a, b in zip(middle, middle[1:])]
check.true("256 MiB: progress in between", len(middle) >= 3, str(progress))
print("     %d events in %.1f s, peak memory %d KiB" % (len(arrivals), arrivals[-1] - arrivals[0], h.vm_hwm_kib()))
# Arrival times jitter a little around the 200 ms the hub keeps between its events.
check.true("256 MiB: at most one event per 200 ms", all(g >= 0.15 for g in gaps), str(gaps))
check.peak_memory("256 MiB: the body never sits whole in memory", h, 160 * 1024)
os.unlink(saved("big.bin"))

# A body cut off half-way: the old file stays untouched, nothing partial is left, no last event.
with open(saved("cut.bin"), "wb") as f:
    f.write(b"the old file")
kind, value, progress, _, _ = download(P + "/cut/1000000?after=300000", "cut.bin")
check.eq("cut body: fails as interrupted", (kind, value.split(":")[0]), ("error", "Download interrupted"))
check.eq("cut body: the old file is untouched", read(saved("cut.bin")), b"the old file")
check.eq("cut body: no partial file beside it", listing(), ["cut.bin"])
check.eq("cut body: only the first event", progress, [(0, 1000000)])

# A complete download replaces the old file.
kind, value, progress, _, _ = download(P + "/file/5000", "cut.bin")
check.eq("a finished download replaces the old file", (kind, read(saved("cut.bin"))), ("ok", pattern(5000)))
check.eq("a body in one piece: the first and the last event", progress, [(0, 5000), (5000, 5000)])
os.unlink(saved("cut.bin"))

before = len(printer.requests())
kind, value, progress, _, _ = download(P + "/redirect", "redir.bin")
check.eq("a redirect is the final reply", (kind, value, progress), ("error", "HTTP 302", []))
check.eq("the redirect is not followed", printer.requests()[before:], ["/redirect"])
kind, value, progress, _, _ = download(P + "/status/404", "missing.bin")
check.eq("404 fails with its status alone", (kind, value, progress), ("error", "HTTP 404", []))
check.eq("no file for a refused status", listing(), [])

kind, value, progress, _, _ = download(P + "/file/5000?nolength=1&chunk=1000", "nolength.bin")
check.eq("no Content-Length: total 0 until the last event, which carries done",
         (kind, progress[0], progress[-1], all(t == 0 for _, t in progress[:-1])), ("ok", (0, 0), (5000, 5000), True))
check.eq("no Content-Length: the whole body", read(saved("nolength.bin")), pattern(5000))
kind, value, progress, _, _ = download(P + "/file/0", "")
check.eq("an empty body: events (0, 0) twice, an empty file named download",
         (kind, value, progress, read(saved("download"))), ("ok", saved("download"), [(0, 0), (0, 0)], b""))

# The hub over TLS with the deployment's authority.
kind, value, progress, _, _ = download(H + "/file/300000", "C:\\Users\\me\\hub.bin", authToken="tok")
check.eq("from the hub over TLS", (kind, value), ("ok", saved("hub.bin")))
check.eq("the hub's bytes", sha256_file(saved("hub.bin")), hub.digest(300000))

# Request headers.
def sent_headers(name, **extra):
    kind, value, _, _, _ = download(P + "/headers", name, **extra)
    if kind != "ok":
        return kind, value
    return {k.lower(): v for k, v in json.loads(read(value))}


got = sent_headers("h1.json", authToken="secret-token", apiKey="key 1")
check.eq("token and key go out as given", (got.get("authorization"), got.get("x-api-key")), ("Bearer secret-token", "key 1"))
check.eq("no User-Agent of the command's own", "user-agent" in got, False)
got = sent_headers("h2.json", authToken="", apiKey=None)
check.true("an empty token still sends the scheme word", got.get("authorization", "").strip() == "Bearer", str(got))
check.eq("a null key sends no X-Api-Key", "x-api-key" in got, False)
got = sent_headers("h3.json")
check.eq("no token, no Authorization", "authorization" in got, False)
kind, value, progress, _, _ = download(P + "/headers", "h4.json", authToken="bad\r\nX-Injected: 1")
check.eq("a token that is no header value fails before sending",
         (kind, value.startswith("Download failed: "), "bad" in value, progress), ("error", True, False, []))

# Addresses the printer rule refuses: no dialog, no request.
for url in ("http://8.8.8.8/file/1", "https://127.0.0.1:%d/file/1" % hub.port, "ftp://127.0.0.1/x",
            "http://[::2]/x", "https://hub.korvane.tech/x"):
    kind, value, progress, _, _ = download(url, "blocked.bin")
    check.eq("blocked: " + url, (kind, value, progress), ("error", "Blocked: %s is not a trusted printer endpoint" % url, []))
kind, value, _, _, _ = download("not a url", "x.bin")
check.eq("an address that does not parse", (kind, value.startswith("Invalid URL: ")), ("error", True))
kind, value, _, _, _ = download("http:", "x.bin")
check.true("an address without a host", kind == "error" and value.startswith("Invalid URL"), value)
check.eq("nothing saved for refused addresses", sorted(set(listing()) - {"nolength.bin", "download", "hub.bin",
                                                                      "h1.json", "h2.json", "h3.json"}), [])

# Arguments.
for args, key, reason in (
        ({"suggestedName": "a", "downloadId": "x"}, "url", "command download_to_file missing required key url"),
        ({"url": P, "suggestedName": None, "downloadId": "x"}, "suggestedName", "invalid type: null, expected a string"),
        ({"url": P, "suggestedName": "a", "downloadId": 7}, "downloadId", "invalid type: integer `7`, expected a string"),
        ({"url": P, "suggestedName": "a", "downloadId": "x", "authToken": 5}, "authToken",
         "invalid type: integer `5`, expected a string"),
        ({"url": P, "suggestedName": "a", "downloadId": "x", "apiKey": True}, "apiKey",
         "invalid type: boolean `true`, expected a string")):
    kind, value = h.outcome(h.call("download_to_file", args))
    check.eq("argument " + key, (kind, value),
             ("error", "invalid args `%s` for command `download_to_file`: %s" % (key, reason)))

# ---- saved bytes ----

cyrillic = "%D0%9E%D1%82%D1%87%D1%91%D1%82%20%E2%84%965.txt"  # "Отчёт №5.txt"
kind, value = h.outcome(h.call("save_bytes_to_file", raw=b"report bytes", headers={"save-file-name": cyrillic}))
check.eq("a percent-encoded Cyrillic name is proposed decoded", (kind, value), ("ok", saved("Отчёт №5.txt")))
check.eq("the bytes are saved as sent", read(saved("Отчёт №5.txt")), b"report bytes")
kind, value = h.outcome(h.call("save_bytes_to_file", raw=b"second", headers={"save-file-name": cyrillic}))
check.eq("saving again replaces the file", (kind, read(saved("Отчёт №5.txt"))), ("ok", b"second"))
kind, value = h.outcome(h.call("save_bytes_to_file", raw=b""))
check.eq("an empty body without a header: an empty file named download",
         (kind, value, read(saved("download"))), ("ok", saved("download"), b""))
for header, proposed in (("100%zz.txt", "100%zz.txt"), ("dir/sub\\leaf.txt", "leaf.txt"), ("", "download"),
                         ("Отчёт.txt", "download"), ("a\x01b.txt", "download"), ("a\tb.txt", "a\tb.txt")):
    kind, value = h.outcome(h.call("save_bytes_to_file", raw=b"n", headers={"save-file-name": header}))
    check.eq("header %r proposes %r" % (header, proposed), (kind, value), ("ok", saved(proposed)))
# Any valid name, up to 255 bytes, can be saved and downloaded to: the temporary file beside it
# does not grow with the name.
for size in (237, 255):
    long_name = "n" * (size - 4) + ".bin"
    kind, value = h.outcome(h.call("save_bytes_to_file", raw=b"long", headers={"save-file-name": long_name}))
    check.eq("a %d-byte name saves" % size, (kind, value, read(saved(long_name)) if kind == "ok" else None),
             ("ok", saved(long_name), b"long"))
    long_name = "d" * (size - 4) + ".bin"
    kind, value, _, _, _ = download(P + "/file/1000", long_name)
    check.eq("a %d-byte name downloads" % size, (kind, value), ("ok", saved(long_name)))
    check.eq("a %d-byte name: the bytes" % size, sha256_file(saved(long_name)) if kind == "ok" else None,
             printer.digest(1000))
kind, value = h.outcome(h.call("save_bytes_to_file", body=[0, 1, 127, 255], headers={"save-file-name": "arr.bin"}))
check.eq("a JSON array of bytes", (kind, read(saved("arr.bin"))), ("ok", bytes([0, 1, 127, 255])))
before_bad = listing()
for body, message in (([1, 256], "Expected raw bytes, got a non-byte JSON array"),
                      ([1, -1], "Expected raw bytes, got a non-byte JSON array"),
                      ([1.5], "Expected raw bytes, got a non-byte JSON array"),
                      (["1"], "Expected raw bytes, got a non-byte JSON array"),
                      ({"a": 1}, "Expected raw bytes, got JSON"),
                      ("text", "Expected raw bytes, got JSON")):
    kind, value = h.outcome(h.call("save_bytes_to_file", body=body, headers={"save-file-name": "bad.bin"}))
    check.eq("body %r" % (body,), (kind, value), ("error", message))
check.eq("a bad body writes nothing", listing(), before_bad)

# ---- storage fetch ----

def fetch(url, sha, max_bytes):
    return h.outcome(h.call("fetch_storage_bytes", {"url": url, "sha256": sha, "maxBytes": max_bytes}, timeout=120))


d100k = hub.digest(100000)
check.eq("storage bytes that match", fetch(H + "/file/100000", d100k, 1 << 20), ("ok", pattern(100000)))
check.eq("an upper-case digest matches", fetch(H + "/file/100000", d100k.upper(), 1 << 20), ("ok", pattern(100000)))
check.eq("exactly the limit passes", fetch(H + "/file/1000", hub.digest(1000), 1000), ("ok", pattern(1000)))
check.eq("limit + 1 announced", fetch(H + "/file/1001", hub.digest(1001), 1000), ("error", "File too large: over 1000 bytes"))
started = time.monotonic()
check.eq("a declared length over the limit is refused before any body arrives",
         fetch(H + "/stall/1001", "0" * 64, 1000), ("error", "File too large: over 1000 bytes"))
check.true("without waiting for the body", time.monotonic() - started < 10, "%.1f s" % (time.monotonic() - started))
check.eq("limit + 1 without a length", fetch(H + "/file/1001?nolength=1&chunk=100", hub.digest(1001), 1000),
         ("error", "File too large: over 1000 bytes"))
check.eq("limit + 1 without a length, in one piece", fetch(H + "/file/1001?nolength=1", hub.digest(1001), 1000),
         ("error", "File too large: over 1000 bytes"))
cap = 32 * MiB
check.eq("maxBytes above 32 MiB is lowered", fetch(H + "/file/%d?nolength=1" % (cap + 1), "0" * 64, 1 << 40),
         ("error", "File too large: over 33554432 bytes"))
empty = hashlib.sha256(b"").hexdigest()
check.eq("maxBytes 0 and an empty body", fetch(H + "/file/0", empty, 0), ("ok", b""))
check.eq("maxBytes 0 refuses one byte", fetch(H + "/file/1", hub.digest(1), 0), ("error", "File too large: over 0 bytes"))

flipped = hashlib.sha256(bytes(b ^ 0xFF if i == 50000 else b for i, b in enumerate(pattern(100000)))).hexdigest()
kind, value = fetch(H + "/flip/100000", d100k, 1 << 20)
check.eq("a flipped byte", (kind, value), ("error", "SHA-256 mismatch"))
h.call("download_to_file", {"url": "http://8.8.8.8/", "suggestedName": "x", "downloadId": "sync"})  # a round trip
with open(stderr_log, encoding="utf-8", errors="replace") as f:
    lines = [l for l in f if "korvane_hub_lib::storage_fetch" in l]
check.eq("one warning line naming both digests",
         [("Файл хранилища: SHA-256 не совпал, ждали %s, получили %s" % (d100k, flipped)) in l for l in lines], [True])
check.true("the line is a warning", lines and ("warn" in lines[0].lower()), str(lines))

kind, value = fetch(H + "/cut/100000?after=20000", d100k, 1 << 20)
check.eq("a cut storage body", (kind, value.split(":")[0]), ("error", "Download interrupted"))
check.eq("a 301 is not followed", fetch(H + "/status/301", d100k, 100), ("error", "HTTP 301"))
before = len(printer.requests())
check.eq("http storage is refused", fetch(P + "/file/10", d100k, 100), ("error", "Storage URL is not https"))
check.eq("and never asked", printer.requests()[before:], [])
kind, value = fetch("/relative", d100k, 100)
check.eq("a relative address", (kind, value.startswith("Invalid storage URL: ")), ("error", True))
check.eq("HTTPS in capitals counts", fetch("HTTPS://localhost:%d/file/10" % hub.port, hub.digest(10), 100), ("ok", pattern(10)))
kind, value = fetch("https://127.0.0.1:%d/file/10" % hub.port, hub.digest(10), 100)
check.eq("the test authority is trusted for the hub only", (kind, value.startswith("Download failed: ")), ("error", True))
for sha in ("a" * 63, "a" * 65, "g" * 64):
    check.eq("digest %s..." % sha[:3], fetch(H + "/file/10", sha, 100), ("error", "Invalid SHA-256: " + sha))
for mb, reason in ((-1, "invalid value: integer `-1`, expected u64"), (1.5, "invalid type: floating point `1.5`, expected u64"),
                   (None, "invalid type: null, expected u64")):
    kind, value = fetch(H + "/file/10", hub.digest(10), mb)
    check.eq("maxBytes %r" % (mb,), (kind, value.startswith("invalid args `maxBytes` for command `fetch_storage_bytes`: ")),
             ("error", True))
kind, value = h.outcome(h.call("fetch_storage_bytes", {"url": H + "/file/10", "sha256": hub.digest(10)}))
check.eq("maxBytes missing", (kind, value),
         ("error", "invalid args `maxBytes` for command `fetch_storage_bytes`: command fetch_storage_bytes missing required key maxBytes"))

h.close()

# ---- a cancelled dialog ----
h = Harness([runner, "--deployment", deployment, "--save-cancel"], env, stderr_log)
before = len(printer.requests())
start = h.count()
kind, value = h.outcome(h.call("download_to_file", {"url": P + "/file/10", "suggestedName": "c.bin", "downloadId": "c"}))
check.eq("a cancelled dialog answers null", (kind, value), ("ok", None))
check.eq("and makes no request", printer.requests()[before:], [])
check.eq("and sends no event", h.events("file-download://progress", start), [])
kind, value = h.outcome(h.call("save_bytes_to_file", raw=b"x", headers={"save-file-name": "c.bin"}))
check.eq("saved bytes, cancelled: null and nothing written", (kind, value, listing().count("c.bin")), ("ok", None, 0))
h.close()

printer.stop()
hub.stop()
shutil.rmtree(work, ignore_errors=True)
check.finish()
