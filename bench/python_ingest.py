"""Python ingestion throughput: Qel.ingest_raw, ingest_raw_batch and ingest from one thread, beside
queue.SimpleQueue.put of the same bytes objects in the same run (the ratio is the figure).

Run with PYTHONPATH=<build>/python: python3 bench/python_ingest.py [events]
"""

import json
import queue
import sys
import time

from qel import Qel


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    texts = [json.dumps({"i": i, "token": "x" * 32}) for i in range(n)]
    blobs = [t.encode() for t in texts]
    dicts = [{"i": i, "token": "x" * 32} for i in range(n // 4)]

    q = queue.SimpleQueue()
    t0 = time.perf_counter()
    for b in blobs:
        q.put(b)
    ref = rate(n, time.perf_counter() - t0)

    bus = Qel(num_shards=4, ring_buffer_capacity=1 << 20)
    try:
        ingest_raw = bus.ingest_raw
        t0 = time.perf_counter()
        for t in texts:
            ingest_raw(t)
        raw = rate(n, time.perf_counter() - t0)

        t0 = time.perf_counter()
        for i in range(0, n, 1000):
            bus.ingest_raw_batch(texts[i:i + 1000])
        batch = rate(n, time.perf_counter() - t0)

        ingest = bus.ingest
        t0 = time.perf_counter()
        for d in dicts:
            ingest(d)
        dic = rate(len(dicts), time.perf_counter() - t0)
    finally:
        bus.shutdown()

    print(f"SimpleQueue.put (reference): {ref:12,.0f} events/s")
    for name, r in (("Qel.ingest_raw", raw), ("Qel.ingest_raw_batch(1000)", batch), ("Qel.ingest", dic)):
        print(f"{name:28s} {r:12,.0f} events/s   ratio to reference {r / ref:6.2f}")


if __name__ == "__main__":
    main()
