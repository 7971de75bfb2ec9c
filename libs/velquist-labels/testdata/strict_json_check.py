#!/usr/bin/env python3
"""Independent check of the store's files: each must be strict JSON (UTF-8 without a byte-order
mark, no duplicate keys, no NaN or Infinity, nothing after the value) whose top level is an
object ending in its closing brace.

    strict_json_check.py FILE_OR_FOLDER...    every *.json below a folder is checked
    --floats FILE                             FILE holds, one per line, the hexadecimal bit
                                              patterns of every floating-point number of the
                                              checked files, in file order then text order

Exit status 0 when every file passes; otherwise the first problem is printed and it is 1.
"""
import json
import os
import struct
import sys


class Problem(Exception):
    pass


def no_duplicates(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise Problem("duplicate key %r" % key)
        seen.add(key)
    return dict(pairs)


def refuse_constant(name):
    raise Problem("non-standard constant %s" % name)


def check(path, floats):
    data = open(path, "rb").read()
    if data.startswith(b"\xef\xbb\xbf"):
        raise Problem("byte-order mark")
    if not data.endswith(b"}"):
        raise Problem("does not end with the closing brace")
    text = data.decode("utf-8", errors="strict")
    value = json.loads(text, object_pairs_hook=no_duplicates, parse_constant=refuse_constant,
                       parse_float=lambda s: floats.append(float(s)) or float(s))
    if not isinstance(value, dict):
        raise Problem("top level is not an object")


def main(argv):
    expected_floats = None
    paths = []
    i = 0
    while i < len(argv):
        if argv[i] == "--floats":
            expected_floats = [line.strip() for line in open(argv[i + 1]) if line.strip()]
            i += 2
            continue
        paths.append(argv[i])
        i += 1
    files = []
    for p in paths:
        if os.path.isdir(p):
            for root, _, names in sorted(os.walk(p)):
                files.extend(os.path.join(root, n) for n in sorted(names) if n.endswith(".json"))
        else:
            files.append(p)
    if not files:
        print("no files to check")
        return 1
    floats = []
    for f in files:
        try:
            check(f, floats)
        except (Problem, ValueError, UnicodeDecodeError) as e:
            print("%s: %s" % (f, e))
            return 1
    if expected_floats is not None:
        got = ["%016x" % struct.unpack("<Q", struct.pack("<d", v))[0] for v in floats]
        if len(got) != len(expected_floats):
            print("read %d numbers, expected %d" % (len(got), len(expected_floats)))
            return 1
        for n, (g, e) in enumerate(zip(got, expected_floats)):
            if g != e:
                print("number %d reads as %s, expected %s" % (n, g, e))
                return 1
    print("%d files pass" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
