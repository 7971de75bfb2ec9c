"""The headless runner's driver is shared by every suite (tests/support/harness.py)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import Harness  # noqa: E402,F401
