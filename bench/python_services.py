"""Python services: blob store round trips and daemon delivery, each beside a plain-Python reference
that does the same work in the same run (the ratio is the figure; target >= 0.5).

- blob_4MiB: ZereBlobAdapter.store + fetch of a 4 MiB Small blob (BLAKE3-checked on store and on
  fetch), against writing the bytes to a file, reading them back and hashing them with
  hashlib.blake2b.
- deliver64: DaemonRuntime.deliver of a 64-byte event to a Python daemon whose `process` returns
  one output, against handing the same event to the same `process` on a worker thread through a pair
  of queue.Queue objects and waiting for its answer.

Each figure is operations/s, the best of a few interleaved rounds, so that a busy machine hurts ours
and the reference alike. Ends with FIGURE and RATIO lines for the summary of `make bench`.

Run with PYTHONPATH=<build>/python: python3 bench/python_services.py [deliveries per round]
"""

import hashlib
import math
import os
import queue
import sys
import tempfile
import threading
import time

from qel import BlobRef, CausalEvent, DaemonRuntime, Identity, QelZere, Redex, ZereBlobAdapter
from qel import blob_publish, register_blob_adapter, unregister_blob_adapter

ROUNDS = 5
MIB4 = 4 * 1024 * 1024


def report(name, ours, reference, unit, target=0.5):
    ratio = ours / reference if reference > 0 else math.nan
    print(f"FIGURE python_services/{name} {ours:.6g} {reference:.6g} {unit} {target:g}")
    print(f"RATIO python_services/{name} {ratio:.3f}")


def rate(fn, n):
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return n / (time.perf_counter() - t0)


class _Sink:
    def store(self, blob_ref, data):
        pass


def small_ref(data):
    register_blob_adapter("bench-sink", _Sink())
    try:
        return BlobRef.from_encoded(blob_publish("bench-sink", "zere://bench", data))
    finally:
        unregister_blob_adapter("bench-sink")


def blob_figures(n):
    # Distinct blobs, and a fresh adapter each round: a store of bytes already held would do no work.
    blobs = [os.urandom(MIB4) for _ in range(n)]
    refs = [small_ref(d) for d in blobs]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "reference.bin")
        best = [0.0, 0.0]
        for _ in range(ROUNDS):
            adapter = ZereBlobAdapter(Redex(), "bench")
            t0 = time.perf_counter()
            for ref, data in zip(refs, blobs):
                adapter.store(ref, data)
                assert len(adapter.fetch(ref)) == MIB4
            best[0] = max(best[0], n / (time.perf_counter() - t0))
            del adapter
            t0 = time.perf_counter()
            for data in blobs:
                with open(path, "wb") as f:
                    f.write(data)
                with open(path, "rb") as f:
                    got = f.read()
                hashlib.blake2b(got).digest()
            best[1] = max(best[1], n / (time.perf_counter() - t0))
    report("blob_4MiB", best[0], best[1], "round_trips/s")


class Echo:
    def process(self, event):
        return [event.payload]


def deliver_figures(n):
    mesh = QelZere("127.0.0.1:0", "42" * 32)
    mesh.start()
    try:
        rt = DaemonRuntime(mesh)
        rt.register_factory("echo", Echo)
        rt.start()
        handle = rt.spawn("echo", Identity.from_seed(bytes([7]) * 32))
        event = CausalEvent(7, 1, os.urandom(64))
        daemon = Echo()
        inbox, outbox = queue.Queue(), queue.Queue()

        def worker():
            while True:
                e = inbox.get()
                if e is None:
                    return
                outbox.put(daemon.process(e))

        t = threading.Thread(target=worker, daemon=True)
        t.start()

        def ours():
            rt.deliver(handle.origin_hash, event)

        def reference():
            inbox.put(event)
            outbox.get()

        best = [0.0, 0.0]
        try:
            for _ in range(ROUNDS):
                best[0] = max(best[0], rate(ours, n))
                best[1] = max(best[1], rate(reference, n))
        finally:
            inbox.put(None)
            t.join()
            rt.shutdown()
    finally:
        mesh.shutdown()
    report("deliver64", best[0], best[1], "deliveries/s")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    blob_figures(8)
    deliver_figures(n)


if __name__ == "__main__":
    main()
