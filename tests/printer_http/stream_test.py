"""A 1 GiB reply streams through printer_fetch / printer_fetch_read with the server's SHA-256
and bounded memory in the hub."""
import hashlib
import sys

from hub import Checks, Hub, Peers, unframe

MiB = 1024 * 1024
BLOCKS = 1024

harness = sys.argv[1]
peers = Peers("127.0.0.4")
hub = Hub(harness)
check = Checks()

expected = hashlib.sha256()
base = bytearray(bytes(range(256)) * (MiB // 256))
for i in range(BLOCKS):
    base[0:8] = i.to_bytes(8, "big")
    expected.update(base)

kind, value = hub.result(hub.fetch({"id": "gib", "url": peers.origins[0] + "/blob/%d" % BLOCKS, "method": "GET"}))
head, _ = unframe(value)
check.eq("streamed", (kind, head["status"], head["done"]), ("ok", 200, False))
got = hashlib.sha256()
total = 0
reads = 0
small = 0
while True:
    kind, piece = hub.result(hub.send("printer_fetch_read", {"id": "gib"}), timeout=120)
    if kind == "error":
        check.true("read failed", False, piece)
        break
    reads += 1
    body = piece[:-1]
    if len(body) < MiB and piece[-1] == 0:
        small += 1
    got.update(body)
    total += len(body)
    if piece[-1] == 1:
        break
check.eq("every byte arrived", total, BLOCKS * MiB)
check.eq("the same SHA-256 as the server's file", got.hexdigest(), expected.hexdigest())
print("reads: %d, short reads: %d" % (reads, small))
hwm = hub.vm_hwm_kib()
print("hub peak resident memory: %d KiB" % hwm)
check.peak_memory("memory stays bounded", hub, 160 * 1024)
check.eq("the entry is gone after the end", hub.result(hub.send("printer_fetch_read", {"id": "gib"})), ("error", "Request aborted"))
hub.close()
peers.close()
check.finish()
