"""Staging through the headless hub on the real file system: chunks in order, an early finish,
an overrun, the folder and file modes, the summary of the staged file, and the sweep that the
next start makes (the setup hook's background creation of the staging store)."""
import os
import shutil
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "printer_http"))
from hub import Checks, Hub, home_env  # noqa: E402

harness = sys.argv[1]
check = Checks()

GCODE = (b"; HEADER_BLOCK_START\n; total layer number: 12\n; HEADER_BLOCK_END\n"
         b"; CONFIG_BLOCK_START\n; printer_model = Bambu Lab A1\n; nozzle_diameter = 0.4\n"
         b"; filament_colour = #1a2b3c\n; CONFIG_BLOCK_END\n") + b"G1 X1 Y1\n" * 50000


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


home = tempfile.mkdtemp(prefix="korvane-stage-")
try:
    env = home_env(home)
    root = os.path.join(home, "data", "tech.korvane.hub", "gcode-stage")
    # Left by an earlier run: the first start removes it.
    os.makedirs(os.path.join(root, "0" * 32))
    open(os.path.join(root, "0" * 32, "old.gcode"), "wb").write(b"old")

    hub = Hub(harness, env=env)
    kind, sid = hub.result(hub.send("stage_gcode_open", {"fileName": "..\\..\\Desktop\\  part.gcode ", "size": len(GCODE)}))
    check.eq("open answers an id", kind, "ok")
    check.true("id is 32 lower-case hex digits", len(sid) == 32 and all(c in "0123456789abcdef" for c in sid), sid)
    check.true("the earlier run's copy is gone", not os.path.exists(os.path.join(root, "0" * 32)))
    half = len(GCODE) // 2
    pieces = [GCODE[i:min(i + 65536, half)] for i in range(0, half, 65536)]
    for p in pieces:
        check.eq("chunk", hub.result(hub.send("stage_gcode_chunk", raw=p, headers={"GCODE-STAGE-ID": sid})), ("ok", None))
    check.eq("early finish", hub.result(hub.send("stage_gcode_finish", {"id": sid})),
             ("error", "The dropped file is incomplete: %d of %d bytes" % (half, len(GCODE))))
    check.eq("rest", hub.result(hub.send("stage_gcode_chunk", raw=GCODE[half:], headers={"Gcode-Stage-Id": sid})), ("ok", None))
    kind, path = hub.result(hub.send("stage_gcode_finish", {"id": sid}))
    check.eq("finish", (kind, path), ("ok", os.path.join(root, sid, "part.gcode")))
    check.eq("staged bytes", open(path, "rb").read() == GCODE, True)
    check.eq("root mode", mode(root), 0o700)
    check.eq("id folder mode", mode(os.path.dirname(path)), 0o700)
    check.eq("file mode", mode(path), 0o600)
    kind, summary = hub.result(hub.send("inspect_gcode_file", {"path": path}))
    check.eq("summary", (kind, summary), ("ok", {
        "file_name": "part.gcode", "size": len(GCODE), "printer_model": "Bambu Lab A1", "nozzle_mm": 0.4,
        "layer_height_mm": None, "filament_type": None, "filament_colour": "#1A2B3C", "est_grams": None,
        "est_print_secs": None, "layer_count": 12}))

    kind, over = hub.result(hub.send("stage_gcode_open", {"fileName": "over.gcode", "size": 3}))
    check.eq("overrun", hub.result(hub.send("stage_gcode_chunk", raw=b"abcd", headers={"Gcode-Stage-Id": over})),
             ("error", "The dropped file is longer than announced"))
    check.true("overrun folder removed", not os.path.exists(os.path.join(root, over)))
    kind, kept = hub.result(hub.send("stage_gcode_open", {"fileName": "never discarded.gcode", "size": 10}))
    check.true("open entry on disk", os.path.isfile(os.path.join(root, kept, "never discarded.gcode")))
    hub.close()

    # A restart: every staged copy is gone once the new store exists, discarded or not.
    hub = Hub(harness, env=env)
    end = time.monotonic() + 20
    while time.monotonic() < end and (os.path.exists(os.path.join(root, sid)) or os.path.exists(os.path.join(root, kept))):
        time.sleep(0.02)
    check.true("finished copy swept at start", not os.path.exists(os.path.join(root, sid)))
    check.true("open copy swept at start", not os.path.exists(os.path.join(root, kept)))
    check.eq("old id unknown", hub.result(hub.send("stage_gcode_finish", {"id": sid})),
             ("error", "Unknown staged file " + sid))
    hub.close()
finally:
    shutil.rmtree(home, ignore_errors=True)
check.finish()
