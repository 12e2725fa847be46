#!/usr/bin/env python3
"""Checks that the Python tests wait through their one kit (tests/python/wait_support.py).

A sleep of real time in a test is a poll step, a window or something that needs time itself (a slow
handler, a kill point, a counting thread's pace). The first two have the kit (`eventually`, `until`,
`nothing_within`); the others say on their line why time is what they need. So a line of tests/python/
(child programs written in strings included) that calls `time.sleep` (or a `sleep` imported from time)
without a `#` comment on the line is a fault, outside the kit itself.

A comment does not excuse a bounded poll written out by hand: a sleep inside a loop that reads a clock
or a deadline and can end early (a condition beside the clock in its head, or a `break` or `return` in
its body) is what `eventually` does, and is a fault with any comment, unless the line says the program
has no kit ("no kit": a child program that cannot import it) or that the loop is not a poll ("not a
poll": a loop whose rounds are the test's own subject, paced in time).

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


CLOCK = re.compile(r"\b(?:monotonic|perf_counter|deadline|time\s*\.\s*time)\b")
EARLY = re.compile(r"\b(?:break|return)\b")
LOOP = re.compile(r"^\s*(?:while|for)\b")
EXCUSED_POLL = ("no kit", "not a poll")


def indent_of(line):
    return len(line) - len(line.lstrip())


def code_part(line):
    return line.split("#", 1)[0]


def in_bounded_poll(lines, index):
    """Whether the sleep at lines[index] is the step of a hand-written bounded poll: its innermost
    enclosing loop reads a clock or a deadline and can end early."""
    level = indent_of(lines[index])
    for j in range(index - 1, -1, -1):
        head = lines[j]
        if not head.strip() or indent_of(head) >= level:
            continue
        level = indent_of(head)
        if not LOOP.match(head):
            continue
        body = []
        for line in lines[j + 1:]:
            if line.strip() and indent_of(line) <= level:
                break
            body.append(code_part(line))
        head_code = code_part(head)
        clock = CLOCK.search(head_code) or any(CLOCK.search(b) for b in body)
        early = re.search(r"\band\b", head_code) or any(EARLY.search(b) for b in body)
        return bool(clock and early)
    return False


def faults(root):
    out = []
    for path in sorted((root / TREE).rglob("*.py")):
        rel = path.relative_to(root).as_posix()
        if rel == HOME or "__pycache__" in path.parts:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        bare = [re.compile(rf"(?<![\w.]){re.escape(n)}\s*\(") for n in sleep_names(text)]
        lines = text.splitlines()
        for no, line in enumerate(lines, 1):
            if not (TIME_SLEEP.search(line) or any(b.search(line) for b in bare)):
                continue
            if in_bounded_poll(lines, no - 1) and not any(e in line for e in EXCUSED_POLL):
                out.append(f"{rel}:{no}: a bounded poll written out by hand: wait with eventually or until "
                           f"({HOME}); a child program without the kit says \"no kit\" on the line")
                continue
            if "#" not in line:  # a reason on the line (a '#' inside a string is rare enough in these calls)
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
