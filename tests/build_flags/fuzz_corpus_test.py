"""A fuzzing build registers the seed-corpus test of a fuzz target only once the target is there:
ctest -R _corpus in a build that made only some targets (others may not build with its clang)
runs those and passes. The build is configured, never compiled: a stand-in executable takes the
place of one target. Skipped without clang."""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def ctest(build, *args):
    return subprocess.run(["ctest", "--test-dir", build, *args], capture_output=True, text=True)


def listed(build):
    out = ctest(build, "-N", "-R", "_fuzz_corpus$").stdout
    return sorted(re.findall(r"^\s*Test\s+#\d+: (\S+)", out, re.M))


def main():
    source = sys.argv[1]
    if not shutil.which("clang") or not shutil.which("clang++"):
        print("no clang; skipped")
        return 77
    build = tempfile.mkdtemp(prefix="korvane-fuzz-config-")
    try:
        configured = subprocess.run(
            ["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DKORVANE_FUZZ=ON", "-DKORVANE_BENCH=OFF",
             "-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++"], capture_output=True, text=True)
        if configured.returncode != 0:
            print(configured.stdout[-3000:], configured.stderr[-3000:])
            return 1
        failures = []
        before = listed(build)
        if before:
            failures.append(f"corpus tests of targets that were never built: {before}")
        # url_fuzz "built": a stand-in that reads its arguments and passes.
        target = os.path.join(build, "base", "url_fuzz")
        with open(target, "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = -runs=0 ] && [ -d \"$2\" ]\n")
        os.chmod(target, 0o755)
        after = listed(build)
        if after != ["url_fuzz_corpus"]:
            failures.append(f"with url_fuzz built the corpus tests are {after}")
        run = ctest(build, "-R", "_fuzz_corpus$")
        if run.returncode != 0:
            failures.append(f"ctest -R _corpus exits {run.returncode}:\n{run.stdout[-2000:]}")
        for line in failures:
            print("FAIL", line)
        print(f"{3 - len(failures)} of 3 passed")
        return 1 if failures else 0
    finally:
        shutil.rmtree(build, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
