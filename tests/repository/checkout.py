"""What the repository checks share: git run in the checkout, and the report of what they found."""
import shutil
import subprocess


def git(root, *args):
    return subprocess.run(["git", "-C", root, *args], capture_output=True, text=True)


def is_checkout(root):
    """False for a source archive, or without git."""
    return shutil.which("git") is not None and git(root, "rev-parse", "--is-inside-work-tree").returncode == 0


def report(failures):
    """Prints each failure; the exit code."""
    for line in failures:
        print(line)
    return 1 if failures else 0
