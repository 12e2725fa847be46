#!/usr/bin/env python3
"""The Python sleep checker's own test: the tree passes; planted bare sleeps (plain, imported from time
under its name or another, in a child program's string) fail it, and the same lines with a reason, or in
the wait kit itself, pass. A bounded poll written out by hand fails with any comment (a deadline in its
head, a clock read and a break in its body), unless its line says the program has no kit; a loop paced in
time that cannot end early is no poll."""
import pathlib
import shutil
import sys
import tempfile

from checker_support import finish, run_checker, tree_failures

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = ROOT / "tests" / "layering" / "check_py_sleeps.py"

PLANTED = {
    "plain": ("import time\n", "    time.sleep(0.2)\n"),
    "spaced": ("import time\n", "    time . sleep (1)\n"),
    "imported": ("from time import monotonic, sleep\n", "    sleep(0.05)\n"),
    "aliased": ("from time import sleep as nap\n", "    nap(0.05)\n"),
    "child": ("import os\n", '    CHILD = "import time; time.sleep(60)"\n'),
}


def run(root):
    return run_checker(CHECKER, root)


def tree(tmp, files):
    copy = pathlib.Path(tmp) / "tree"
    shutil.rmtree(copy, ignore_errors=True)
    (copy / "tests" / "python").mkdir(parents=True)
    for name, text in files.items():
        (copy / "tests" / "python" / name).write_text(text)
    return copy


def main():
    failures = tree_failures(CHECKER, ROOT)
    with tempfile.TemporaryDirectory(prefix="qel-pysleep-") as tmp:
        for case, (head, line) in PLANTED.items():
            body = f"{head}\n\ndef test_x():\n{line}"
            code, out = run(tree(tmp, {"test_planted.py": body}))
            if code != 1 or "tests/python/test_planted.py:5: a bare time.sleep" not in out:
                failures.append(f"a planted {case} sleep: exit {code}, output:\n{out}")
            # The same line with its reason passes.
            code, out = run(tree(tmp, {"test_planted.py": body.rstrip("\n") + "  # a slow handler\n"}))
            if code != 0:
                failures.append(f"a {case} sleep with a reason: exit {code}, output:\n{out}")
        # The kit's own poll step is its home; a monotonic read or asyncio's sleep is no time.sleep.
        code, out = run(tree(tmp, {"wait_support.py": "import time\ntime.sleep(0.005)\n",
                                   "test_other.py": "import asyncio, time\nt = time.monotonic()\n"
                                                    "asyncio.sleep(0)\nmytime.sleep_more(1)\n"}))
        if code != 0:
            failures.append(f"the kit and lines that are no sleep: exit {code}, output:\n{out}")
        # Hand-written polls: a comment does not excuse them; a child program without the kit does.
        polls = {
            "a deadline beside the condition":
                "    while not ready() and time.monotonic() < deadline:\n        time.sleep(0.01)  # poll step\n",
            "a break on the condition":
                "    while True:\n        if ready() or time.monotonic() > end:\n            break\n"
                "        time.sleep(0.01)  # poll step of the bounded wait above\n",
        }
        for case, loop in polls.items():
            body = f"import time\n\n\ndef test_x():\n{loop}"
            code, out = run(tree(tmp, {"test_planted.py": body}))
            if code != 1 or "a bounded poll written out by hand" not in out:
                failures.append(f"a planted poll ({case}): exit {code}, output:\n{out}")
            excused = body.replace("# poll step", "# poll step (the child has no kit)")
            code, out = run(tree(tmp, {"test_planted.py": excused}))
            if code != 0:
                failures.append(f"a poll in a child without the kit ({case}): exit {code}, output:\n{out}")
        paced = ("import time\n\n\ndef test_x():\n    while time.monotonic() < end:\n        send()\n"
                 "        time.sleep(0.01)  # the sender's pace\n")
        code, out = run(tree(tmp, {"test_planted.py": paced}))
        if code != 0:
            failures.append(f"a paced loop that cannot end early: exit {code}, output:\n{out}")
    return finish(failures, "python sleep checker")


if __name__ == "__main__":
    sys.exit(main())
