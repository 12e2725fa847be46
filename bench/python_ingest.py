"""Python ingestion throughput: Qel.ingest_raw, ingest_raw_batch and ingest from one thread, beside
queue.SimpleQueue.put of the same events in the same run (the ratio is the figure).

Both sides are called the way a program writes them, `q.put(x)` and `bus.ingest_raw(x)` (the method
looked up on each call). Each figure is the best of a few interleaved rounds, so that a busy machine
hurts ours and the reference alike. Ends with FIGURE and RATIO lines for the summary of `make bench`.

Run with PYTHONPATH=<build>/python: python3 bench/python_ingest.py [events]
"""

import json
import math
import queue
import sys
import time

from qel import Qel

ROUNDS = 5


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def report(name, ours, reference, target=None):
    ratio = ours / reference if reference > 0 else math.nan
    line = f"FIGURE python_ingest/{name} {ours:.6g} {reference:.6g} events/s"
    print(line + (f" {target:g}" if target else ""))
    print(f"RATIO python_ingest/{name} {ratio:.3f}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    texts = [json.dumps({"i": i, "token": "x" * 32}) for i in range(n)]
    dicts = [{"i": i, "token": "x" * 32} for i in range(n // 4)]
    chunks = [texts[i:i + 1000] for i in range(0, n, 1000)]

    def reference():
        q = queue.SimpleQueue()
        t0 = time.perf_counter()
        for t in texts:
            q.put(t)
        return rate(n, time.perf_counter() - t0)

    best = {"reference": 0.0, "raw": 0.0, "batch": 0.0, "dict": 0.0}
    # Rings big enough that no round drops (the drain tasks empty them meanwhile as well).
    bus = Qel(num_shards=4, ring_buffer_capacity=1 << 20)
    try:
        for _ in range(ROUNDS):
            best["reference"] = max(best["reference"], reference())

            t0 = time.perf_counter()
            for t in texts:
                bus.ingest_raw(t)
            best["raw"] = max(best["raw"], rate(n, time.perf_counter() - t0))

            t0 = time.perf_counter()
            for c in chunks:
                bus.ingest_raw_batch(c)
            best["batch"] = max(best["batch"], rate(n, time.perf_counter() - t0))

            t0 = time.perf_counter()
            for d in dicts:
                bus.ingest(d)
            best["dict"] = max(best["dict"], rate(len(dicts), time.perf_counter() - t0))
            bus.flush()
        dropped = bus.stats().events_dropped
    finally:
        bus.shutdown()

    ref = best["reference"]
    print(f"SimpleQueue.put (reference): {ref:12,.0f} events/s")
    for name, key in (("Qel.ingest_raw", "raw"), ("Qel.ingest_raw_batch(1000)", "batch"), ("Qel.ingest", "dict")):
        print(f"{name:28s} {best[key]:12,.0f} events/s   ratio to reference {best[key] / ref:6.2f}")
    if dropped:
        print(f"note: the bus dropped {dropped} events (rings full)")
    print()
    report("ingest_raw", best["raw"], ref, 0.25)
    report("ingest_raw_batch1000", best["batch"], ref, 0.5)
    report("ingest", best["dict"], ref)


if __name__ == "__main__":
    main()
