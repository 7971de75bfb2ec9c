#!/usr/bin/env python3
"""Runs url_dump (our parser) and url_dump.js (Node's URL) over the same URLs and fails on any
difference in ok, href, host, hostname, port, pathname, search or hash, printing each differing
line. Lines of the input file that are empty or start with "# " are comments and are not sent.

usage: compare.py URL_DUMP NODE URL_DUMP_JS INPUT_FILE
"""
import json
import os
import subprocess
import sys

FIELDS = ("ok", "href", "host", "hostname", "port", "pathname", "search", "hash")
SKIP = 77  # CTest's SKIP_RETURN_CODE for this test


def run(argv, urls):
    data = "".join(url + "\n" for url in urls).encode("utf-8")
    done = subprocess.run(argv, input=data, stdout=subprocess.PIPE, check=True, timeout=60)
    return [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]


def main():
    url_dump, node, script, input_file = sys.argv[1:5]
    if not os.path.isfile(node) or not os.access(node, os.X_OK):
        print(f"node not found ({node}); install nodejs to run this cross-check")
        return SKIP
    with open(input_file, encoding="utf-8", newline="\n") as f:
        urls = [line.rstrip("\n") for line in f]
    urls = [url for url in urls if url and not url.startswith("# ")]

    ours = run([url_dump], urls)
    theirs = run([node, script], urls)
    if len(ours) != len(urls) or len(theirs) != len(urls):
        print(f"line counts differ: {len(urls)} inputs, {len(ours)} from url_dump, "
              f"{len(theirs)} from node")
        return 1

    differences = 0
    for url, a, b in zip(urls, ours, theirs):
        if all(a.get(k) == b.get(k) for k in FIELDS):
            continue
        differences += 1
        print(f"input: {json.dumps(url)}")
        print(f"  ours: {json.dumps(a)}")
        print(f"  node: {json.dumps(b)}")
    print(f"{len(urls)} URLs compared, {differences} differ")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
