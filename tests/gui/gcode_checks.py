"""The G-code pipeline from the real window's page: a 64 MiB file staged through raw-body chunks,
its header summary, and its encrypted upload to the HTTPS hub stand-in with progress events. The
stand-in decrypts the container with the key it was sent and compares the digest (the end-to-end
proof)."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gcode"))
from hub_standin import HubStandIn  # noqa: E402

SIZE = 64 << 20


class GcodeHub:
    """The hub stand-in, and the deployment file that points the window's hub host at it."""

    def __init__(self, t):
        self.hub = HubStandIn(os.path.join(t.root, "gcode-hub"))
        self.deployment_file = os.path.join(t.root, "gcode-deployment.json")
        with open(self.deployment_file, "w") as f:
            json.dump({"hub_host": "127.0.0.1", "tls_ca_file": self.hub.ca}, f)

    def close(self):
        self.hub.close()


PAGE = """
const {invoke, invokeRaw} = window.korvane;
const hex = async (bytes) =>
    [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
const out = {};
try {
    const enc = new TextEncoder();
    const head = enc.encode('; HEADER_BLOCK_START\\n; total layer number: 42\\n; HEADER_BLOCK_END\\n');
    const tail = enc.encode('; CONFIG_BLOCK_START\\n; printer_model = Bambu Lab X1 Carbon\\n; CONFIG_BLOCK_END\\n');
    const line = enc.encode('G1 X10.5 Y20.25 E0.125\\n');
    const data = new Uint8Array(SIZE);
    data.set(head, 0);
    for (let at = head.length; at < SIZE - tail.length; at += line.length)
        data.set(line.subarray(0, Math.min(line.length, SIZE - tail.length - at)), at);
    data.set(tail, SIZE - tail.length);
    out.sha256 = await hex(data);

    const id = await invoke('stage_gcode_open', {fileName: 'C:\\\\Users\\\\me\\\\Куб 64.gcode', size: SIZE});
    for (let i = 0; i < SIZE; i += 4 << 20)
        await invokeRaw('stage_gcode_chunk', data.subarray(i, i + (4 << 20)), {'Gcode-Stage-Id': id});
    out.path = await invoke('stage_gcode_finish', {id});
    const summary = await invoke('inspect_gcode_file', {path: out.path});
    out.summary = summary;
    out.summaryKeys = Object.keys(summary);

    window.__fixture.events.length = 0;
    const result = await invoke('upload_gcode_asset', {path: out.path, apiBase: API, authToken: 'window-token'});
    out.result = result;
    out.resultKeys = Object.keys(result);
    const events = window.__fixture.events.filter((e) => e.event === 'gcode-upload://progress').map((e) => e.payload);
    out.progress = events;
    out.progressKeys = events.length ? Object.keys(events[0]) : [];
    await invoke('stage_gcode_discard', {id});
} catch (e) { out.error = String(e); }
return out;
"""


def container_size(p):
    return p + 24 + 16 * max(1, -(-p // (1 << 20)))


def gcode_upload_in_window(t, d, gcode_hub):
    hub = gcode_hub.hub
    try:
        got = d.eval(PAGE.replace("SIZE", str(SIZE)).replace("API", json.dumps(hub.origin)))
    finally:
        gcode_hub.close()
    assert "error" not in got, got.get("error")
    digest = got["sha256"]
    summary = got["summary"]
    assert_eq((summary["file_name"], summary["size"], summary["printer_model"], summary["layer_count"]),
              ("Куб 64.gcode", SIZE, "Bambu Lab X1 Carbon", 42))
    assert_eq(got["summaryKeys"][:2], ["file_name", "size"])

    assert_eq(got["result"], {"sha256": digest, "plain_size": SIZE, "cipher_size": container_size(SIZE), "existed": False})
    assert_eq(got["resultKeys"], ["sha256", "plain_size", "cipher_size", "existed"])
    assert_eq(hub.registered[-1][1]["filename"], "Куб 64.gcode")
    check = hub.finalized.get(digest)
    assert check and check["verified"], check
    assert_eq(check["sha256"], digest)

    progress = got["progress"]
    assert_eq(got["progressKeys"], ["sha256", "stage", "done", "total"])
    stages = [p["stage"] for p in progress]
    assert_eq(sorted(set(stages), key=stages.index), ["hashing", "uploading", "finalizing"])
    uploading = [p for p in progress if p["stage"] == "uploading"]
    assert_eq((uploading[-1]["done"], uploading[-1]["total"]), (container_size(SIZE), container_size(SIZE)))
    # Throttled to about 200 per stage.
    assert len(uploading) <= 201 and len([s for s in stages if s == "hashing"]) <= 201, len(progress)
    assert_eq(progress[-1], {"sha256": digest, "stage": "finalizing", "done": container_size(SIZE),
                             "total": container_size(SIZE)})


def assert_eq(got, want):
    assert got == want, f"{got!r} != {want!r}"
