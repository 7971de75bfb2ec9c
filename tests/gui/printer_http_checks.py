"""The printer fetch proxy and printer uploads driven from the real window's page against a
loopback printer stub."""

import hashlib
import http.server
import json
import re
import threading

FILE_SIZE = 5 * (1 << 19)  # 2.5 MiB: well past the whole-reply limit, so the body is streamed
UPLOAD_SIZE = 3 << 20


def pattern(n):
    # The same bytes the page makes for its upload.
    return bytes((i * 7919 + (i >> 8)) & 255 for i in range(n))


class PrinterStub:
    """GET /file answers a known body; POST /upload takes a multipart form and keeps what came."""

    def __init__(self, host):
        self.body = pattern(FILE_SIZE)
        self.uploads = []
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):  # noqa: N802 - the stdlib's name
                body = stub.body if self.path == "/file" else b"missing"
                self.send_response(200 if self.path == "/file" else 404)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("X-Printer-Model", "stub-1")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):  # noqa: N802
                data = self.read_body()
                ctype = self.headers.get("Content-Type", "")
                boundary = ctype.split("boundary=", 1)[1].strip('"').encode() if "boundary=" in ctype else b"-"
                record = {"content_type": ctype, "fields": [], "file_name": None, "file_field": None,
                          "sha256": None, "size": None}
                for part in data.split(b"--" + boundary)[1:]:
                    if part.startswith(b"--"):
                        break
                    head, _, content = part[2:].partition(b"\r\n\r\n")
                    content = content[:-2] if content.endswith(b"\r\n") else content
                    disposition = head.decode("utf-8", "replace")
                    name = re.search(r'\bname="([^"]*)"', disposition)
                    filename = re.search(r'\bfilename="([^"]*)"', disposition)
                    if filename:
                        record.update(file_field=name and name.group(1), file_name=filename.group(1),
                                      sha256=hashlib.sha256(content).hexdigest(), size=len(content))
                    else:
                        record["fields"].append([name and name.group(1), content.decode("utf-8", "replace")])
                stub.uploads.append(record)
                reply = json.dumps({"stored": True}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    out = bytearray()
                    while size := int(self.rfile.readline().split(b";")[0], 16):
                        out += self.rfile.read(size)
                        self.rfile.readline()
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                return self.rfile.read(int(self.headers.get("Content-Length", "0")))

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.origin = f"http://{host}:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


PAGE = """
const {invoke, invokeRaw, Channel} = window.korvane;
const hex = async (bytes) =>
    [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
const out = {};
try {
    // Fetch: a request frame of a 4-byte big-endian length, the JSON head, no body.
    const head = new TextEncoder().encode(JSON.stringify({id: 'gui-file', url: ORIGIN + '/file', method: 'GET', headers: []}));
    const frame = new Uint8Array(4 + head.length);
    new DataView(frame.buffer).setUint32(0, head.length);
    frame.set(head, 4);
    const reply = await invokeRaw('printer_fetch', frame);
    const n = new DataView(reply.buffer, reply.byteOffset).getUint32(0);
    out.head = JSON.parse(new TextDecoder().decode(reply.subarray(4, 4 + n)));
    out.firstBody = reply.length - 4 - n;
    const parts = [reply.subarray(4 + n)];
    out.reads = [];
    for (let ended = out.head.done; !ended;) {
        const piece = await invoke('printer_fetch_read', {id: 'gui-file'});
        out.reads.push(piece.length - 1);
        parts.push(piece.subarray(0, piece.length - 1));
        ended = piece[piece.length - 1] === 1;
    }
    const body = new Uint8Array(parts.reduce((a, p) => a + p.length, 0));
    parts.reduce((at, p) => (body.set(p, at), at + p.length), 0);
    out.fetched = {length: body.length, sha256: await hex(body)};

    // Upload: the form's file fed in raw chunks, progress on the channel.
    const data = new Uint8Array(SIZE);
    for (let i = 0; i < SIZE; i++) data[i] = (i * 7919 + (i >> 8)) & 255;
    out.uploaded = await hex(data);
    const progress = [];
    const ch = new Channel((m) => progress.push(m));
    const upload = {id: 'gui-up', url: ORIGIN + '/upload', fields: [['print', 'true']], fileName: 'куб.gcode', size: SIZE};
    out.open = await invoke('printer_upload_open', {upload, progress: ch});
    out.chunks = [];
    for (let i = 0; i < SIZE; i += 700000)
        out.chunks.push(await invokeRaw('printer_upload_chunk', data.subarray(i, i + 700000), {'Printer-Upload-Id': 'gui-up'}));
    out.finish = await invoke('printer_upload_finish', {id: 'gui-up'});
    // The last message may trail the reply by a moment.
    for (let i = 0; i < 20 && !(progress.length && progress[progress.length - 1].sent === SIZE); i++)
        await new Promise((r) => setTimeout(r, 50));
    out.progress = progress.slice();
    ch.close();
} catch (e) { out.error = String(e); }
return out;
"""


def printer_http_in_window(t, d):
    stub = PrinterStub("127.0.0.5")
    try:
        got = d.eval(PAGE.replace("ORIGIN", json.dumps(stub.origin)).replace("SIZE", str(UPLOAD_SIZE)))
    finally:
        stub.close()
    assert "error" not in got, got.get("error")

    head = got["head"]
    assert_eq((head["status"], head["statusText"], head["url"], head["done"], got["firstBody"]),
              (200, "OK", stub.origin + "/file", False, 0))
    assert ["x-printer-model", "stub-1"] in head["headers"], head["headers"]
    assert len(got["reads"]) > 1, got["reads"]
    fetched = got["fetched"]
    expected = hashlib.sha256(stub.body).hexdigest()
    assert_eq((fetched["length"], fetched["sha256"]), (FILE_SIZE, expected))

    sent = hashlib.sha256(pattern(UPLOAD_SIZE)).hexdigest()
    assert_eq(got["uploaded"], sent)
    assert_eq((got["open"], got["finish"], set(got["chunks"])), (None, None, {None}))
    assert_eq(len(stub.uploads), 1)
    record = stub.uploads[0]
    assert record["content_type"].startswith("multipart/form-data; boundary="), record
    assert_eq((record["fields"], record["file_field"], record["file_name"], record["size"], record["sha256"]),
              ([["print", "true"]], "file", "куб.gcode", UPLOAD_SIZE, sent))

    progress = got["progress"]
    assert progress, "no progress message arrived"
    values = [m["sent"] for m in progress]
    assert values == sorted(values), values
    assert_eq({m["total"] for m in progress}, {UPLOAD_SIZE})
    assert 0 < values[-1] <= UPLOAD_SIZE, values


def assert_eq(got, want):
    assert got == want, f"{got!r} != {want!r}"
