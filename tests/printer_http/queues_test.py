"""Commands that leave a queue from its middle: a fetch cancelled between other slot waiters,
many reads of one streamed body at once, and an upload cancelled under many waiting chunks. Each
runs for several rounds in one hub, which must answer every command and live on."""
import sys
import time

from hub import Checks, Hub, Peers

MiB = 1024 * 1024
ROUNDS = 6

harness = sys.argv[1]
peers = Peers("127.0.0.9", "127.0.0.10")
H, U = peers.origins
hub = Hub(harness)
check = Checks()


def pattern(n):
    return bytes(i % 251 for i in range(n))


def arrived(prefix):
    return [x for x in peers.control("arrivals") if x.startswith(prefix)]


# ---- six fetches hold the host's slots, three wait, the middle one is cancelled ----
for r in range(ROUNDS):
    gates = [hub.fetch({"id": "h%d.%d" % (r, i), "url": H + "/gate/h%d.%d" % (r, i), "method": "GET"}) for i in range(6)]
    peers.wait_for(lambda a: len([x for x in a if x.startswith("h%d." % r)]) >= 6, "arrivals")
    waiting = []
    for i in range(3):
        waiting.append(hub.fetch({"id": "w%d.%d" % (r, i), "url": H + "/gate/w%d.%d" % (r, i), "method": "GET"}))
        time.sleep(0.05)  # queued in this order
    hub.call("printer_fetch_cancel", {"id": "w%d.1" % r})
    check.eq("round %d: the middle waiter is aborted" % r, hub.result(waiting[1]), ("error", "Request aborted"))
    for i in range(6):
        peers.control("release/h%d.%d" % (r, i))
    for key in ("w%d.0" % r, "w%d.2" % r):
        peers.wait_for(lambda a, key=key: key in a, "arrivals")
        peers.control("release/" + key)
    check.eq("round %d: the fetches that held the slots" % r, [hub.result(g)[0] for g in gates], ["ok"] * 6)
    check.eq("round %d: the waiters around it" % r, [hub.result(waiting[i])[0] for i in (0, 2)], ["ok", "ok"])
    check.eq("round %d: the cancelled one was never sent" % r, "w%d.1" % r in arrived("w%d." % r), False)

# ---- twelve reads at once of one 5 MiB body ----
size = 5 * MiB
for r in range(ROUNDS):
    fid = "body%d" % r
    kind, _ = hub.result(hub.fetch({"id": fid, "url": H + "/len/%d" % size, "method": "GET"}))
    check.eq("round %d: the body is streamed" % r, kind, "ok")
    reads = [hub.send("printer_fetch_read", {"id": fid}) for _ in range(12)]
    answers = [hub.result(x) for x in reads]
    kinds = [k if k == "ok" else v for k, v in answers]
    check.eq("round %d: the reads take turns, or find the fetch ended" % r,
             set(kinds) <= {"ok", "Request aborted"}, True)
    pieces = [v for k, v in answers if k == "ok"]
    ended = any(p[-1] == 1 for p in pieces)
    # What the twelve left is read one after another.
    while not ended:
        kind, piece = hub.result(hub.send("printer_fetch_read", {"id": fid}))
        if kind == "error":
            check.true("round %d: a later read" % r, False, piece)
            break
        pieces.append(piece)
        ended = piece[-1] == 1
    check.eq("round %d: every byte once" % r, sum(len(p) - 1 for p in pieces), size)
    check.eq("round %d: the fetch is gone after the end" % r,
             hub.result(hub.send("printer_fetch_read", {"id": fid})), ("error", "Request aborted"))

# ---- an upload cancelled while thirty chunks wait for room ----
for r in range(ROUNDS):
    uid = "up%d" % r
    opened = hub.result(hub.send("printer_upload_open", {
        "upload": {"id": uid, "url": U + "/upload-never-read?hold=60", "fileName": "f.gcode", "size": 1024 * MiB},
        "progress": "__CHANNEL__:%d" % (r + 1)}))
    check.eq("round %d: opened" % r, opened, ("ok", None))
    # Fill the connection until a chunk has to wait.
    blocked = None
    for i in range(1024):
        c = hub.send("printer_upload_chunk", raw=b"q" * MiB, headers={"Printer-Upload-Id": uid})
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline and not hub.done(c):
            time.sleep(0.01)
        if not hub.done(c):
            blocked = c
            break
        hub.result(c)
    check.true("round %d: a chunk waits for room" % r, blocked is not None)
    more = [hub.send("printer_upload_chunk", raw=b"w" * 65536, headers={"Printer-Upload-Id": uid}) for _ in range(30)]
    time.sleep(0.5)
    waiting = [c for c in [blocked] + more if not hub.done(c)]
    check.true("round %d: thirty chunks wait" % r, len(waiting) >= 30, "%d wait" % len(waiting))
    hub.call("printer_upload_cancel", {"id": uid})
    answers = [hub.result(c) for c in waiting]
    check.eq("round %d: every waiting chunk is aborted" % r,
             answers.count(("error", "Request aborted")), len(waiting))

check.eq("the hub still answers", hub.result(hub.fetch({"id": "last", "url": H + "/status/204", "method": "GET"}))[0], "ok")
hub.close()
peers.close()
check.finish()
