"""The scripts as a newcomer meets them: scripts/deps names each package once, and a tracked
Python file starts with a shebang exactly when it has its run bit (one run by hand has both, one
run only through python3 has neither)."""
import os
import re
import sys

from checkout import git, is_checkout, report


def deps_packages(root):
    with open(os.path.join(root, "scripts", "deps")) as f:
        text = f.read()
    block = re.search(r"^packages=\((.*?)^\)", text, re.S | re.M)
    if not block:
        return None
    return [word for line in block.group(1).splitlines() for word in line.split("#", 1)[0].split()]


def python_modes(root):
    """(path, mode, shebang) of every tracked Python file; None outside a git checkout."""
    if not is_checkout(root):
        return None
    listed = git(root, "ls-files", "-s", "-z", "--", "*.py")
    out = []
    for entry in filter(None, listed.stdout.split("\0")):
        meta, path = entry.split("\t", 1)
        with open(os.path.join(root, path), "rb") as f:
            out.append((path, meta.split()[0], f.read(2) == b"#!"))
    return out


def main():
    root = sys.argv[1]
    failures = []
    packages = deps_packages(root)
    if not packages:
        failures.append("scripts/deps: no packages=( ... ) list")
    else:
        twice = sorted({p for p in packages if packages.count(p) > 1})
        failures += [f"scripts/deps names {p} {packages.count(p)} times" for p in twice]
    files = python_modes(root)
    if files is None:
        print("not a git checkout: run bits not checked")
    else:
        for path, mode, shebang in files:
            if shebang and mode != "100755":
                failures.append(f"shebang without a run bit: {path}")
            if mode == "100755" and not shebang:
                failures.append(f"run bit without a shebang: {path}")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
