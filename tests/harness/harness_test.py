"""Command routing, raw bodies and argument errors through the real runtime and dispatcher."""
import base64
import subprocess
import sys

import harness_client

harness = sys.argv[1]
MiB = 1024 * 1024
big = bytes(range(256)) * (MiB // 256)

cases = [
    ({"cmd": "BAMBU_LIST"}, {"error": "Command BAMBU_LIST not found"}),
    ({"cmd": "bambu_lis"}, {"error": "Command bambu_lis not found"}),
    ({"cmd": "plugin:nobody|x"}, {"error": "Command plugin:nobody|x not found"}),
    ({"cmd": "plugin:harness|raw_echo", "body": [1, 2, 3]}, {"reply": {"bytes": [1, 2, 3], "id": ""}}),
    ({"cmd": "plugin:harness|raw_echo", "body": {"a": 1}}, {"error": "Expected raw bytes, got JSON"}),
    ({"cmd": "plugin:harness|raw_echo", "body": [1, 256]}, {"error": "Expected raw bytes, got a non-byte JSON array"}),
    ({"cmd": "plugin:harness|raw_echo", "raw": "AQID", "headers": {"PRINTER-UPLOAD-ID": "u7"}},
     {"reply": {"bytes": [1, 2, 3], "id": "u7"}}),
    ({"cmd": "plugin:harness|read_unsigned", "args": {}},
     {"error": "invalid args `size` for command `plugin:harness|read_unsigned`: command plugin:harness|read_unsigned missing required key size"}),
    ({"cmd": "plugin:harness|read_unsigned", "args": {"size": None}},
     {"error": "invalid args `size` for command `plugin:harness|read_unsigned`: invalid type: null, expected u64"}),
    ({"cmd": "plugin:harness|read_unsigned", "args": {"size": 1.5}},
     {"error": "invalid args `size` for command `plugin:harness|read_unsigned`: invalid type: floating point `1.5`, expected u64"}),
    ({"cmd": "plugin:harness|read_unsigned", "args": {"size": -1}},
     {"error": "invalid args `size` for command `plugin:harness|read_unsigned`: invalid value: integer `-1`, expected u64"}),
    ({"cmd": "plugin:harness|read_unsigned", "args": {"size": "1"}},
     {"error": "invalid args `size` for command `plugin:harness|read_unsigned`: invalid type: string \"1\", expected u64"}),
    ({"cmd": "plugin:harness|read_unsigned", "raw": "AQ=="},
     {"error": "invalid args `size` for command `plugin:harness|read_unsigned`: command plugin:harness|read_unsigned expected a value for key size but the IPC call used a bytes payload"}),
    ({"cmd": "plugin:harness|read_unsigned", "args": {"size": 18446744073709551615}}, {"reply": 18446744073709551615}),
    ({"cmd": "power_on_battery"}, {"reply": False}),
]

def nested(levels, inner=""):
    return "[" * levels + inner + "]" * levels


upload = '"id":"u1","url":"http://127.0.0.1:9/up","fileName":"f.gcode","size":1'
refused = {"error": "Request refused: nesting deeper than 127 levels"}
# Lines written by hand: nesting a JSON writer would not follow, and keys given twice.
text_cases = [
    ('{"id":"deep","cmd":"power_on_battery","args":{"x":%s}}' % nested(50_000), refused),
    ('{"id":"deep-unknown","cmd":"no_such_command","args":%s}' % nested(1_000_000), refused),
    ('{"id":"deep-body","cmd":"plugin:harness|raw_echo","body":%s}' % nested(200_000, "1"), refused),
    # The request itself is the first level: arguments fit up to 125 levels inside their object.
    ('{"id":"deepest","cmd":"plugin:harness|read_unsigned","args":{"size":1,"x":%s}}' % nested(125), {"reply": 1}),
    ('{"id":"upload-twice","cmd":"printer_upload_open","args":{"upload":{%s,"id":"u2"},"progress":"__CHANNEL__:1"}}'
     % upload,
     {"error": "invalid args `upload` for command `printer_upload_open`: duplicate field `id`"}),
    ('{"id":"size-twice","cmd":"plugin:harness|read_unsigned","args":{"size":1,"size":2}}', {"reply": 2}),
    # Lines the JSON reader refuses are answered by their id: half an emoji as JSON.stringify writes
    # it, a number beyond a double, text that stops part way.
    ('{"id":"surrogate","cmd":"save_print_report","args":{"doc":{"title":"t","text":"a\\ud800b"},"suggestedName":"x.pdf"}}',
     {"error": "invalid args `doc` for command `save_print_report`: [json.exception.parse_error.101] parse error at "
               "line 1, column 29: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
               "followed by U+DC00..U+DFFF; last read: '\"a\\ud800b'"}),
    ('{"id":"overflow","cmd":"plugin:harness|read_unsigned","args":{"size":1e400}}',
     {"error": "invalid args `size` for command `plugin:harness|read_unsigned`: "
               "[json.exception.out_of_range.406] number overflow parsing '1e400'"}),
    ('{"id":"body-surrogate","cmd":"plugin:harness|raw_echo","body":[1,"\\udc00"]}',
     {"error": "request does not read at `/body/1`: [json.exception.parse_error.101] parse error at line 1, column 7: "
               "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; "
               "last read: '\"\\udc00'"}),
    ('{"id":"cut","cmd":"power_on_battery","args":{"a":[1,',
     {"error": "request does not read: [json.exception.parse_error.101] parse error at line 1, column 53: syntax "
               "error while parsing value - unexpected end of input; expected '[', '{', or a literal"}),
    # A command that is no text, or none, is answered with its id, in the window's words.
    ('{"id":"cmd-number","cmd":5}', {"error": "request names no command: `cmd` is not a string"}),
    ('{"id":"cmd-array","cmd":["x"]}', {"error": "request names no command: `cmd` is not a string"}),
    ('{"id":"cmd-none","args":{}}', {"error": "request names no command: `cmd` is not a string"}),
]
# Without an id only an error line can answer.
no_id = ['{"cmd":"power_on_battery","args":{"x":"\\ud800"}}', '{"id":1e400,"cmd":"power_on_battery"}']

requests = []
for n, (req, _) in enumerate(cases):
    requests.append({"id": n, **req})
requests += [line for line, _ in text_cases]
requests += no_id
# Fields of the wrong type answer an error line each; the requests after them are still served.
wrong_types = [{"sleep": "soon"}, {"id": "h", "cmd": "power_on_battery", "headers": {"A": 1}},
               {"id": "hs", "cmd": "power_on_battery", "headers": "A"},
               {"id": "ha", "cmd": "power_on_battery", "headers": ["A"]},
               {"id": "w", "cmd": "power_on_battery", "window": 7}]
requests += wrong_types
requests.append({"id": "big", "cmd": "plugin:harness|raw_echo", "raw": base64.b64encode(big).decode()})

lines, by_id, stderr = harness_client.run(harness, requests, ["--test-plugin", "--power-root", "/nonexistent"])
failures = 0
for n, (req, expected) in enumerate(cases):
    got = {k: v for k, v in by_id.get(n, {}).items() if k != "id"}
    if got != expected:
        failures += 1
        print(f"FAIL {req}\n  expected {expected}\n  got      {got}")
for line, expected in text_cases:
    request_id = line[len('{"id":"'):line.index('"', len('{"id":"'))]
    got = {k: v for k, v in by_id.get(request_id, {}).items() if k != "id"}
    if got != expected:
        failures += 1
        print(f"FAIL {request_id}\n  expected {expected}\n  got      {got}")
if by_id.get("big", {}).get("reply", {}).get("bytes") != list(big):
    failures += 1
    print("FAIL 1 MiB raw body did not arrive byte-exact")
wrong = [l for l in lines if l.get("harness_error", "").startswith("request field of the wrong type: ")]
if len(wrong) != len(wrong_types) or any(r.get("id") in by_id for r in wrong_types):
    failures += 1
    print(f"FAIL fields of the wrong type: {wrong}")
unanswered = [l for l in lines if l.get("line") in no_id and "harness_error" in l]
if len(unanswered) != len(no_id):
    failures += 1
    print(f"FAIL lines without an id: {unanswered}")
# --help prints the usage to standard output and succeeds; a refused option exits 2 before anything
# starts, saying why, with the usage on standard error and nothing on standard output.
option_cases = [
    (["--help"], 0, None),
    (["--test-plugin", "--help"], 0, None),
    (["--no-such-option"], 2, "korvane-harness: unknown option --no-such-option"),
    (["--linger-ms"], 2, "korvane-harness: --linger-ms needs a value"),
    (["--linger-ms", "soon"], 2, "korvane-harness: --linger-ms needs a whole number from 0 to 2147483647, not 'soon'"),
    (["--ssdp-port", "70000"], 2, "korvane-harness: --ssdp-port needs a whole number from 0 to 65535, not '70000'"),
    (["--deployment", "/nonexistent/deployment.json"], 2,
     "korvane-harness: cannot read the deployment file /nonexistent/deployment.json"),
]
for argv, code, why in option_cases:
    proc = subprocess.run([harness, *argv], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    usage_on, quiet = (proc.stdout, proc.stderr) if code == 0 else (proc.stderr, proc.stdout)
    said = proc.stderr.splitlines()[0] if why and proc.stderr else None
    if proc.returncode != code or "usage: korvane-harness" not in usage_on or quiet or said != why:
        failures += 1
        print(f"FAIL options {argv}: exit {proc.returncode}\n  stdout {proc.stdout!r}\n  stderr {proc.stderr!r}")
total = len(cases) + len(text_cases) + 3 + len(option_cases)
print(f"{total - failures} of {total} passed")
sys.exit(1 if failures else 0)
