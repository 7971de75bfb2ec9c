"""In every compile command of the build, the flags given in CMAKE_C_FLAGS / CMAKE_CXX_FLAGS come
after every sanitizer the build adds: -fno-sanitize=function there keeps the function sanitizer
off, whatever -fsanitize=undefined the sanitizer option brings."""
import argparse
import json
import shlex
import sys


def find_run(tokens, run):
    for i in range(len(tokens) - len(run) + 1):
        if tokens[i:i + len(run)] == run:
            return i
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("database")
    ap.add_argument("--c-flags", default="")
    ap.add_argument("--cxx-flags", default="")
    args = ap.parse_args()
    user = {"c": shlex.split(args.c_flags), "cxx": shlex.split(args.cxx_flags)}
    with open(args.database, encoding="utf-8") as f:
        entries = json.load(f)
    failures = []
    checked = 0
    for entry in entries:
        lang = "c" if entry["file"].endswith(".c") else "cxx"
        flags = user[lang]
        if not any(t.startswith("-fno-sanitize=") for t in flags):
            continue
        tokens = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        at = find_run(tokens, flags)
        if at < 0:
            failures.append(f"{entry['file']}: the {lang} flags {flags} are not in its command")
            continue
        checked += 1
        later = [t for t in tokens[at + len(flags):] if t.startswith("-fsanitize=")]
        if later:
            failures.append(f"{entry['file']}: {' '.join(later)} after {' '.join(flags)}")
    for line in failures[:20]:
        print(line)
    if len(failures) > 20:
        print(f"... {len(failures) - 20} more")
    print(f"{checked} commands checked, {len(failures)} wrong")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
