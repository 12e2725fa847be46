"""Runs one example program and checks what it printed, so that an example cannot rot: the program must
exit with status 0 within its time, and every --expect pattern (a regular expression) must match a line
of its output, in the order given. The program runs with TMPDIR set to a new folder, removed afterwards,
so that the folders the examples make leave nothing behind.

    check_example.py [--timeout S] --expect PATTERN ... -- PROGRAM [ARGS...]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    scratch = tempfile.mkdtemp(prefix="qel-example-")
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=args.timeout,
                             env={**os.environ, "TMPDIR": scratch})
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        print(f"FAIL: {command[0]} exited with status {run.returncode}")
        return 1
    lines = run.stdout.splitlines()
    at = 0
    for pattern in args.expect:
        regex = re.compile(pattern)
        while at < len(lines) and not regex.search(lines[at]):
            at += 1
        if at == len(lines):
            print(f"FAIL: no line matching {pattern!r} (in order) in the output above")
            return 1
        at += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
