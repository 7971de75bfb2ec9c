"""Nothing generated is tracked: no compiled Python cache, no log file, no fuzzer output (crash-,
leak-, timeout-, oom-, slow-unit- files); a new one anywhere is ignored, and the sources are not."""
import re
import sys

from checkout import git, is_checkout, report

GENERATED = re.compile(r"(^|/)(__pycache__/|[^/]*\.py[co]$|[^/]*\.log$|(crash|leak|timeout|oom|slow-unit)-[^/]*$)")

IGNORED = (
    "tests/support/__pycache__/checks.cpython-311.pyc",
    "tools/new/__pycache__/x.cpython-313.pyc",
    "build-config.log",
    "tests/vpn_connect/run.log",
    "crash-da39a3ee5e6b4b0d3255bfef95601890afd80709",
    "base/leak-5ba93c9db0cff93f52b521d7420e43f6eda2784f",
    "timeout-0123456789abcdef0123456789abcdef01234567",
    "oom-0123456789abcdef0123456789abcdef01234567",
    "slow-unit-0123456789abcdef0123456789abcdef01234567",
)

# Sources and seed corpora beside them stay visible.
NOT_IGNORED = (
    "src/bambu/registry_fuzz.cpp",
    "base/url_fuzz_corpus/backslash",
    "tests/harness/harness_client.py",
    "scripts/run",
)


def main():
    root = sys.argv[1]
    if not is_checkout(root):
        print("not a git checkout; skipped")
        return 77
    tracked = [p for p in git(root, "ls-files", "-z").stdout.split("\0") if p]
    failures = [f"tracked: {p}" for p in tracked if GENERATED.search(p)]
    for path in IGNORED:
        if git(root, "check-ignore", "-q", "--no-index", path).returncode != 0:
            failures.append(f"not ignored: {path}")
    for path in NOT_IGNORED:
        if git(root, "check-ignore", "-q", "--no-index", path).returncode == 0:
            failures.append(f"ignored: {path}")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
