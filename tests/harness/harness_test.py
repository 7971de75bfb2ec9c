#!/usr/bin/env python3
"""Command routing, raw bodies and argument errors through the real runtime and dispatcher."""
import base64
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

requests = []
for n, (req, _) in enumerate(cases):
    requests.append({"id": n, **req})
requests.append({"id": "big", "cmd": "plugin:harness|raw_echo", "raw": base64.b64encode(big).decode()})

lines, by_id, stderr = harness_client.run(harness, requests, ["--test-plugin", "--power-root", "/nonexistent"])
failures = 0
for n, (req, expected) in enumerate(cases):
    got = {k: v for k, v in by_id.get(n, {}).items() if k != "id"}
    if got != expected:
        failures += 1
        print(f"FAIL {req}\n  expected {expected}\n  got      {got}")
if by_id.get("big", {}).get("reply", {}).get("bytes") != list(big):
    failures += 1
    print("FAIL 1 MiB raw body did not arrive byte-exact")
print(f"{len(cases) + 1 - failures} of {len(cases) + 1} passed")
sys.exit(1 if failures else 0)
