#!/usr/bin/env python3
"""No tracked file is a compiled Python cache, and a new cache folder anywhere is ignored."""
import shutil
import subprocess
import sys


def git(root, *args):
    return subprocess.run(["git", "-C", root, *args], capture_output=True, text=True)


def main():
    root = sys.argv[1]
    if shutil.which("git") is None or git(root, "rev-parse", "--is-inside-work-tree").returncode != 0:
        print("not a git checkout; skipped")
        return 77
    tracked = git(root, "ls-files", "-z").stdout.split("\0")
    caches = [p for p in tracked if "__pycache__/" in p or p.endswith((".pyc", ".pyo"))]
    failures = [f"tracked: {p}" for p in caches]
    for path in ("tests/support/__pycache__/checks.cpython-311.pyc", "tools/new/__pycache__/x.cpython-313.pyc"):
        if git(root, "check-ignore", "-q", "--no-index", path).returncode != 0:
            failures.append(f"not ignored: {path}")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
