"""The build asks for the Python interpreter once, in the top folder: each find_package(Python3)
costs a search of its own at every configure, and scripts/run configures before each start."""
import os
import re
import sys

SKIP = {"build", ".git", ".cache", "node_modules"}


def main():
    root = sys.argv[1]
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP and not d.startswith("build")]
        for name in files:
            if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for n, line in enumerate(f, 1):
                    if re.match(r"\s*find_package\(\s*Python3\b", line):
                        found.append(f"{os.path.relpath(path, root)}:{n}")
    if len(found) != 1 or not found[0].startswith("CMakeLists.txt:"):
        print("find_package(Python3) is asked in:", *found, sep="\n  ")
        return 1
    print(f"asked once: {found[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
