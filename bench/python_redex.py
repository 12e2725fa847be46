"""Python RedEX appends: RedexFile.append of 64 B and 1 KiB payloads, on a heap-only file and on a
persistent file without fsync, beside os.write of the same bytes to a file opened with O_APPEND, in
the same run (the ratio is the figure; target >= 0.5).

Each figure is appends/s, the best of a few interleaved rounds, so that a busy machine hurts ours and
the reference alike. Ends with FIGURE and RATIO lines for the summary of `make bench`.

Run with PYTHONPATH=<build>/python: python3 bench/python_redex.py [appends per round]
"""

import math
import os
import sys
import tempfile
import time

from qel import Redex

ROUNDS = 5
SIZES = (("64", 64), ("1k", 1024))


def report(name, ours, reference, target=0.5):
    ratio = ours / reference if reference > 0 else math.nan
    print(f"FIGURE python_redex/{name} {ours:.6g} {reference:.6g} appends/s {target:g}")
    print(f"RATIO python_redex/{name} {ratio:.3f}")


def rate(fn, payload, n):
    t0 = time.perf_counter()
    for _ in range(n):
        fn(payload)
    return n / (time.perf_counter() - t0)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    with tempfile.TemporaryDirectory() as tmp:
        heap = Redex()
        disk = Redex(os.path.join(tmp, "redex"))
        fd = os.open(os.path.join(tmp, "reference.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        best = {}
        try:
            for label, size in SIZES:
                payload = os.urandom(size)
                files = {"heap": heap.open_file(f"bench/heap/{label}"),
                         "persistent": disk.open_file(f"bench/disk/{label}", persistent=True)}
                write = lambda p: os.write(fd, p)  # noqa: E731
                for _ in range(ROUNDS):
                    for kind, f in files.items():
                        key = f"append_{kind}_{label}"
                        best[key] = max(best.get(key, 0.0), rate(f.append, payload, n))
                    best[f"ref_{label}"] = max(best.get(f"ref_{label}", 0.0), rate(write, payload, n))
                for f in files.values():
                    f.close()
        finally:
            os.close(fd)
    for label, _ in SIZES:
        for kind in ("heap", "persistent"):
            report(f"append_{kind}_{label}", best[f"append_{kind}_{label}"], best[f"ref_{label}"])


if __name__ == "__main__":
    main()
