#!/usr/bin/env python3
"""Checks that the Python tests wait through their one kit (tests/python/wait_support.py).

A sleep of real time in a test is a poll step, a window or something that needs time itself (a slow
handler, a kill point, a counting thread's pace). The first two have the kit (`eventually`, `until`,
`nothing_within`); the others say on their line why time is what they need. So a line of tests/python/
(child programs written in strings included) that calls `time.sleep` (or a `sleep` imported from time)
without a `#` comment on the line is a fault, outside the kit itself.

Usage: check_py_sleeps.py [--root DIR]
  --root DIR  the tree to check (default: the repository holding this script)

Prints file:line of each fault and exits 1 when there is one."""
import argparse
import pathlib
import re
import sys

from checker_support import report

HERE = pathlib.Path(__file__).resolve().parent
TREE = "tests/python"
HOME = "tests/python/wait_support.py"
# `time.sleep(`, or a bare `sleep(` / an alias in a file that imports it from time.
TIME_SLEEP = re.compile(r"(?<![\w.])time\s*\.\s*sleep\s*\(")
FROM_TIME = re.compile(r"^\s*from\s+time\s+import\s+(.*)$", re.M)


def sleep_names(text):
    """The names under which a file imported time.sleep (`from time import sleep as nap`)."""
    names = set()
    for m in FROM_TIME.finditer(text):
        for part in m.group(1).strip("()").split(","):
            words = part.split("#")[0].split()
            if words and words[0] == "sleep":
                names.add(words[-1] if len(words) == 3 and words[1] == "as" else "sleep")
    return names


def faults(root):
    out = []
    for path in sorted((root / TREE).rglob("*.py")):
        rel = path.relative_to(root).as_posix()
        if rel == HOME or "__pycache__" in path.parts:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        bare = [re.compile(rf"(?<![\w.]){re.escape(n)}\s*\(") for n in sleep_names(text)]
        for no, line in enumerate(text.splitlines(), 1):
            if "#" in line:
                continue  # a reason on the line (a '#' inside a string is rare enough in these calls)
            if TIME_SLEEP.search(line) or any(b.search(line) for b in bare):
                out.append(f"{rel}:{no}: a bare time.sleep: wait on the event with eventually, until or "
                           f"nothing_within ({HOME}), or say on the line why the test sleeps "
                           f"(# a slow handler, # the kill point, ...)")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=str(HERE.parents[1]))
    root = pathlib.Path(ap.parse_args().root)
    return report(faults(root), "python sleeps")


if __name__ == "__main__":
    sys.exit(main())
