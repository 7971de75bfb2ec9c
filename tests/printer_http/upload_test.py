"""Printer uploads through the headless hub: a 500 MiB upload checked by SHA-256 at a multipart
receiver, progress pacing, printer answers (early, error, redirect), byte counts, the stall and
answer watchdogs (durations injected), host slots and cancel in every phase."""
import base64
import hashlib
import sys
import threading
import time

from hub import Checks, Hub, Peers

MiB = 1024 * 1024

harness = sys.argv[1]
# 127.0.0.7: uploads; 127.0.0.8: a host whose six slots get filled.
peers = Peers("127.0.0.7", "127.0.0.8")
P, Q = peers.origins
# Short enough for a quick run, long enough that a loaded machine does not look like a stall.
hub = Hub(harness, ["--upload-stall-ms", "3000", "--upload-answer-ms", "4000"])
check = Checks()
channel_ids = iter(range(1, 10000))


def open_upload(uid, url, size, file_name="model.gcode", fields=None, auth=None, api_key=None):
    meta = {"id": uid, "url": url, "fileName": file_name, "size": size}
    if fields is not None:
        meta["fields"] = fields
    if auth is not None:
        meta["authToken"] = auth
    if api_key is not None:
        meta["apiKey"] = api_key
    ch = next(channel_ids)
    return hub.send("printer_upload_open", {"upload": meta, "progress": "__CHANNEL__:%d" % ch}), ch


def chunk(uid, data):
    return hub.send("printer_upload_chunk", raw=data, headers={"Printer-Upload-Id": uid})


def finish(uid):
    return hub.send("printer_upload_finish", {"id": uid})


def cancel(uid):
    return hub.result(hub.send("printer_upload_cancel", {"id": uid}))


def progress(ch):
    return [(t, m) for t, c, m in hub.channel(ch)]


def upload(uid, url, data, piece=MiB, **kw):
    rid, ch = open_upload(uid, url, len(data), **kw)
    opened = hub.result(rid)
    if opened[0] == "error":
        return opened, ch
    for i in range(0, len(data), piece):
        r = hub.result(chunk(uid, data[i:i + piece]))
        if r[0] == "error":
            return r, ch
    return hub.result(finish(uid), timeout=120), ch


# ---- 500 MiB with fields and credentials ----
# The stall clock runs from the open: the first piece has to cross the runner's input (base64 in a
# JSON line, read and decoded there) within 3 s even on a loaded machine. So the pieces are 1 MiB
# (a 4 MiB line took over 3 s there with two busy cores) and their line is encoded once, before
# the open.
size = 500 * MiB
block = bytes(range(256)) * (MiB // 256)
block_base64 = base64.b64encode(block)
expected = hashlib.sha256()
for i in range(0, size, len(block)):
    expected.update(block)
rid, ch = open_upload("big", P + "/upload?tag=big", size, "большой.gcode", [["print", "true"], ["path", "a b"]], "tok", "key")
check.eq("open", hub.result(rid), ("ok", None))
started = time.monotonic()
for i in range(0, size, len(block)):
    r = hub.result(hub.send("printer_upload_chunk", raw_base64=block_base64, headers={"Printer-Upload-Id": "big"}))
    if r != ("ok", None):
        check.eq("chunk", r, ("ok", None))
        break
check.eq("finish", hub.result(finish("big"), timeout=300), ("ok", None))
elapsed = time.monotonic() - started
record = peers.control("uploads")["big"]
check.eq("the file arrived whole", (record["size"], record["sha256"]), (size, expected.hexdigest()))
check.eq("file name and fields in order", (record["file_name"], record["fields"]), ("большой.gcode", [["print", "true"], ["path", "a b"]]))
check.eq("credentials", (record["authorization"], record["x_api_key"]), ("Bearer tok", "key"))
check.eq("no Expect", record["expect"], None)
messages = progress(ch)
sent = [m["sent"] for _, m in messages]
check.eq("progress starts with the first piece and ends with the whole", (sent[0], sent[-1], messages[-1][1]["total"]),
         (65536, size, size))
check.eq("progress only grows", sent == sorted(sent), True)
check.true("at most one message per 200 ms", len(messages) <= elapsed / 0.2 + 2, "%d in %.2fs" % (len(messages), elapsed))
print("500 MiB in %.2fs, %d progress messages" % (elapsed, len(messages)))
check.peak_memory("the file never lies whole in the hub", hub, 200 * 1024)

# ---- small forms ----
r, ch = upload("plain", P + "/upload?tag=plain", b"abc")
record = peers.control("uploads")["plain"]
check.eq("no fields, no credentials", (r, record["fields"], record["authorization"], record["x_api_key"]),
         (("ok", None), [], None, None))
r, ch = upload("empty", P + "/upload?tag=empty", b"")
record = peers.control("uploads")["empty"]
check.eq("size 0 without a chunk", (r, record["size"], record["sha256"]), (("ok", None), 0, hashlib.sha256().hexdigest()))
check.eq("no progress for an empty file", progress(ch), [])
rid, ch = open_upload("e2", P + "/upload?tag=e2", 3, auth="", api_key="")
hub.result(rid)
check.eq("an empty chunk is accepted", hub.result(chunk("e2", b"")), ("ok", None))
hub.result(chunk("e2", b"xyz"))
check.eq("finish", hub.result(finish("e2")), ("ok", None))
record = peers.control("uploads")["e2"]
check.eq("empty credentials still set their headers", (record["authorization"], record["x_api_key"], record["size"]), ("Bearer ", "", 3))

# ---- what the printer answers ----
r, _ = upload("e500", P + "/upload-500", b"x" * 1000)
check.eq("a 500 with a UTF-16LE body", r, ("error", "HTTP 500 Internal Server Error: Нет места: disk full"))
r, _ = upload("e302", P + "/to?url=/upload", b"x" * 10)
check.eq("a redirect answer fails the upload", r, ("error", "HTTP 302 Found: moved"))
rid, _ = open_upload("early", P + "/upload-early?hold=5", 64 * MiB)
hub.result(rid)
answers = []
for i in range(64):
    answers.append(hub.result(chunk("early", b"e" * MiB)))
    if answers[-1][0] == "error":
        break
check.eq("a chunk after an early answer", answers[-1], ("error", "Upload failed: the printer answered before the whole file arrived"))
check.eq("and the finish", hub.result(finish("early")), ("error", "Upload failed: the printer answered before the whole file arrived"))

rid, _ = open_upload("over2", P + "/upload?tag=over2", 10)
hub.result(rid)
hub.result(chunk("over2", b"12345678901"))
kind, text = hub.result(finish("over2"))
check.true("more than declared", kind == "error" and text.startswith("Upload failed: ") and text.endswith("Upload failed: more than the declared 10 bytes"), text)
rid, _ = open_upload("short", P + "/upload?tag=short", 10)
hub.result(rid)
hub.result(chunk("short", b"1234"))
kind, text = hub.result(finish("short"))
check.true("fewer than declared", kind == "error" and text.startswith("Upload failed: ") and "4 of the declared 10" in text, text)
rid, _ = open_upload("badauth", P + "/upload?tag=badauth", 1, auth="a\nb")
hub.result(rid)
hub.result(chunk("badauth", b"x"))
kind, text = hub.result(finish("badauth"))
check.true("a credential that is no header value", kind == "error" and text.startswith("Upload failed: ") and text.endswith("invalid value for header authorization") and "a\nb" not in text, text)

# ---- watchdogs (stall 3 s, answer 4 s) ----
rid, _ = open_upload("stall", P + "/upload-never-read?hold=30", 512 * MiB)
hub.result(rid)
t0 = time.monotonic()
last = None
while time.monotonic() - t0 < 60:
    last = hub.result(chunk("stall", b"s" * MiB))
    if last[0] == "error":
        break
check.eq("a receiver that stops reading", last, ("error", "Upload stalled: no progress for 3s"))
check.eq("finish tells the same", hub.result(finish("stall")), ("error", "Upload stalled: no progress for 3s"))
rid, _ = open_upload("idle", P + "/upload?tag=idle", 10)
hub.result(rid)
time.sleep(4.5)
check.eq("a front end that never sends a chunk", hub.result(chunk("idle", b"x")), ("error", "Upload stalled: no progress for 3s"))
r, _ = upload("silent", P + "/upload-no-answer?hold=30", b"abc")
check.eq("a printer that never answers", r, ("error", "Upload failed: the printer did not answer within 4s after the last byte"))
r, _ = upload("silent0", P + "/upload-no-answer?hold=30", b"")
check.eq("an empty file is held to the answer rule", r, ("error", "Upload failed: the printer did not answer within 4s after the last byte"))

# ---- commands ----
check.eq("a chunk without the header", hub.result(hub.send("printer_upload_chunk", raw=b"x")),
         ("error", "printer_upload_chunk needs the Printer-Upload-Id header"))
check.eq("a header that is no plain text", hub.result(hub.send("printer_upload_chunk", raw=b"x", headers={"printer-upload-id": "é"})),
         ("error", "printer_upload_chunk needs the Printer-Upload-Id header"))
check.eq("a JSON chunk", hub.result(hub.send("printer_upload_chunk", body={"a": 1}, headers={"Printer-Upload-Id": "x"})),
         ("error", "Expected raw bytes, got JSON"))
check.eq("a chunk for no upload", hub.result(chunk("nobody", b"x")), ("error", "Request aborted"))
check.eq("a finish for no upload", hub.result(finish("nobody")), ("error", "Request aborted"))
check.eq("a blocked target", hub.result(open_upload("b", "http://localhost:1/up", 1)[0]),
         ("error", "Blocked: http://localhost:1/up is not a trusted printer endpoint"))
check.eq("an unparsable target", hub.result(open_upload("b", "nonsense", 1)[0])[1][:13], "Invalid URL: ")
check.eq("a field name with a quote", hub.result(open_upload("b", P + "/upload", 1, fields=[['a"b', "x"]])[0]),
         ("error", "Upload failed: a form field name holds CR, LF or a double quote"))
check.eq("the refused upload left nothing behind", hub.result(open_upload("b", P + "/upload?tag=b", 0)[0]), ("ok", None))
check.eq("a second open of a running upload", hub.result(open_upload("b", P + "/upload", 0)[0]), ("error", "Request b is already in flight"))
check.eq("the running one is untouched", hub.result(finish("b")), ("ok", None))
args_error = hub.result(hub.send("printer_upload_open", {"upload": {"id": "x", "url": P, "fileName": "f", "size": -1},
                                                         "progress": "__CHANNEL__:1"}))
check.eq("an argument error", args_error,
         ("error", "invalid args `upload` for command `printer_upload_open`: invalid value: integer `-1`, expected u64"))

# A finish waits; meanwhile a chunk finds the file handed over; a second finish shares the outcome.
rid, _ = open_upload("wait", P + "/upload-no-answer?hold=30", 3)
hub.result(rid)
hub.result(chunk("wait", b"abc"))
f1 = finish("wait")
time.sleep(0.3)
check.eq("a chunk after finish", hub.result(chunk("wait", b"d")), ("error", "Upload failed: the file was already handed over"))
f2 = finish("wait")
check.eq("both finishes answer the same", (hub.result(f1), hub.result(f2)),
         (("error", "Upload failed: the printer did not answer within 4s after the last byte"),) * 2)
check.eq("a finish after the answer", hub.result(finish("wait")), ("error", "Request aborted"))
check.eq("a chunk after the answer", hub.result(chunk("wait", b"d")), ("error", "Request aborted"))

# ---- cancel in each phase ----
check.eq("cancel of an unknown id", cancel("c0"), ("ok", None))
check.eq("open after cancel", hub.result(open_upload("c0", P + "/upload", 1)[0]), ("error", "Request aborted"))
check.eq("the placeholder was consumed", hub.result(open_upload("c0", P + "/upload?tag=c0", 0)[0]), ("ok", None))
hub.result(finish("c0"))

gates = [hub.fetch({"id": "g%d" % i, "url": Q + "/gate/g%d" % i, "method": "GET"}) for i in range(6)]
peers.wait_for(lambda a: len([x for x in a if x.startswith("g")]) >= 6, "arrivals")
waiting, _ = open_upload("slot", Q + "/upload?tag=slot", 1)
time.sleep(0.5)
check.eq("a seventh sender to a host waits for a slot", hub.done(waiting), False)
peers.control("release/g0")
check.eq("and opens when one frees", hub.result(waiting), ("ok", None))
hub.result(chunk("slot", b"x"))
check.eq("then goes through", hub.result(finish("slot")), ("ok", None))
hub.result(gates[0])
gates[0] = hub.fetch({"id": "g0", "url": Q + "/gate/g6", "method": "GET"})
peers.wait_for(lambda a: "g6" in a, "arrivals")
waiting, _ = open_upload("c1", Q + "/upload", 1)
time.sleep(0.3)
cancel("c1")
check.eq("cancel while open waits for a slot", hub.result(waiting), ("error", "Request aborted"))
for key in ["g1", "g2", "g3", "g4", "g5", "g6"]:
    peers.control("release/" + key)
for g in gates:
    hub.result(g)

rid, _ = open_upload("c2", P + "/upload-never-read?hold=30", 512 * MiB)
hub.result(rid)
pending = None
for i in range(512):
    r = chunk("c2", b"c" * MiB)
    deadline = time.monotonic() + 0.4
    while time.monotonic() < deadline and not hub.done(r):
        time.sleep(0.01)
    if not hub.done(r):
        pending = r
        break
    hub.result(r)
check.true("a chunk waits for room", pending is not None)
cancel("c2")
check.eq("cancel while the file streams: the waiting chunk", hub.result(pending), ("error", "Request aborted"))
check.eq("a later chunk", hub.result(chunk("c2", b"x")), ("error", "Request aborted"))
check.eq("a later finish", hub.result(finish("c2")), ("error", "Request aborted"))

rid, _ = open_upload("c3", P + "/upload-no-answer?hold=30", 3)
hub.result(rid)
hub.result(chunk("c3", b"abc"))
f = finish("c3")
time.sleep(0.3)
cancel("c3")
check.eq("cancel while finish waits", hub.result(f), ("error", "Request aborted"))

rid, _ = open_upload("c4", P + "/upload?tag=c4", 3)
hub.result(rid)
hub.result(chunk("c4", b"abc"))
peers.wait_for(lambda u: "c4" in u, "uploads")
time.sleep(0.2)
cancel("c4")
check.eq("cancel after the answer, before finish", hub.result(finish("c4")), ("error", "Request aborted"))

r, _ = upload("c5", P + "/upload?tag=c5", b"x")
check.eq("an upload", r, ("ok", None))
cancel("c5")
check.eq("cancel after finish refuses the id for a while", hub.result(open_upload("c5", P + "/upload", 1)[0]), ("error", "Request aborted"))

hub.close()
peers.close()
check.finish()
