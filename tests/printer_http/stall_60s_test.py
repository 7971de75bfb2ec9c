"""The production stall limit, in real time: a printer that stops reading fails the upload with
"Upload stalled: no progress for 60s" between 60 and 75 s after the last counted piece."""
import sys
import time

from hub import Checks, Hub, Peers

MiB = 1024 * 1024
harness = sys.argv[1]
peers = Peers("127.0.0.9")
hub = Hub(harness)
check = Checks()

rid = hub.send("printer_upload_open", {"upload": {"id": "s", "url": peers.origins[0] + "/upload-never-read?hold=200",
                                                  "fileName": "f.gcode", "size": 1024 * MiB},
                                       "progress": "__CHANNEL__:1"})
check.eq("open", hub.result(rid), ("ok", None))
answer = None
while answer is None:
    r = hub.send("printer_upload_chunk", raw=b"s" * MiB, headers={"Printer-Upload-Id": "s"})
    reply = hub.reply(r, timeout=120)
    if "error" in reply:
        answer = reply["error"]
ended = time.monotonic()
last_progress = max(t for t, _, _ in hub.channel())
idle = ended - last_progress
print("failed %.1fs after the last progress message" % idle)
check.eq("the stall failure", answer, "Upload stalled: no progress for 60s")
# The last progress message may be up to 200 ms older than the last counted piece.
check.true("seen between 60 and 75 s after the last piece", 59.8 <= idle <= 76.5, "%.1fs" % idle)
hub.close()
peers.close()
check.finish()
