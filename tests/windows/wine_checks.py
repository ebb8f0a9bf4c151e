"""What the Python tests of the Windows program under wine share: checks that print as they go,
and paths as the program sees them."""
import os
import sys

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def windows_path(path):
    """The path as the program sees it: wine shows the host's root as drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def finish():
    """Ends the test with status 1 when a check failed."""
    if failures:
        print(f"{len(failures)} failed")
        sys.exit(1)
