#!/usr/bin/env python3
"""Decrypts the containers that kvx_vectors writes with an independent implementation and checks
their sizes, their plaintext digests and that cut or altered copies are refused."""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvx_reference  # noqa: E402

# The sizes the format fixes, independently of the writer.
EXPECTED = {
    "empty": 40,
    "one_byte": 41,
    "one_segment": 1048616,
    "one_segment_and_a_byte": 1048633,
    "two_segments": 2097152 + 24 + 32,
    "two_and_a_half_mib": 2621512,
    "segment_size_1": 1000 + 24 + 16 * 1000,
    "segment_size_64_mib": 67108865 + 24 + 32,
}
REFUSED = {
    "segment_size_0": "недопустимый размер сегмента: 0",
    "segment_size_64_mib_plus_1": "недопустимый размер сегмента: 67108865",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    args = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="kvx-vectors-") as work:
        subprocess.run([args.tool, work], check=True)
        seen = set()
        for line in open(os.path.join(work, "manifest.txt"), encoding="utf-8"):
            name, seg, plain, key, salt, digest, outcome = line.rstrip("\n").split(" ", 6)
            seen.add(name)
            if name in REFUSED:
                if outcome != "error:" + REFUSED[name]:
                    failures.append("%s: expected the refusal, got %s" % (name, outcome))
                continue
            path = os.path.join(work, name + ".kvx")
            data = open(path, "rb").read()
            if len(data) != EXPECTED[name] or outcome != str(EXPECTED[name]):
                failures.append("%s: size %d (writer said %s), expected %d" % (name, len(data), outcome, EXPECTED[name]))
                continue
            if data[8:24] != bytes.fromhex(salt) or int.from_bytes(data[4:8], "little") != int(seg):
                failures.append("%s: header does not carry the salt and segment size" % name)
            dek = bytes.fromhex(key)
            h = hashlib.sha256()
            count = [0]

            def feed(piece):
                h.update(piece)
                count[0] += len(piece)

            try:
                kvx_reference.decrypt(memoryview(data), dek, feed)
            except kvx_reference.KvxError as e:
                failures.append("%s: %s" % (name, e))
                continue
            if count[0] != int(plain) or h.hexdigest() != digest:
                failures.append("%s: plaintext differs after decryption" % name)
            # A container cut at its last record boundary, or with its final flag moved, never reads.
            if len(data) > 40:
                last = (len(data) - 24) % (int(seg) + 16) or (int(seg) + 16)
                for label, bad in (("cut", data[:len(data) - last]), ("one byte short", data[:-1])):
                    try:
                        kvx_reference.decrypt(memoryview(bad), dek)
                        failures.append("%s: %s copy was accepted" % (name, label))
                    except kvx_reference.KvxError:
                        pass
            try:
                kvx_reference.decrypt(memoryview(data), bytes(32))
                failures.append("%s: accepted under another key" % name)
            except kvx_reference.KvxError:
                pass
            print("ok %s: %d bytes" % (name, len(data)))
        missing = set(EXPECTED) | set(REFUSED)
        missing -= seen
        if missing:
            failures.append("no container for " + ", ".join(sorted(missing)))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
