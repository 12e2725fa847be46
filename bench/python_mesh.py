"""Python mesh throughput: QelZere.send_on_stream on one node and QelZere.poll_shard on another,
beside socket.sendto / socket.recvfrom of the same payloads over loopback UDP in the same run (the
ratio is the figure).

One thread does both ends, batch by batch: send a batch of events, then take them all from the
receiving shard (the reference sends the batch as datagrams, then receives them). So every figure is
a delivered-events rate, sealing, the session and both runtimes included on our side. Each figure is
the best of a few interleaved rounds, so that a busy machine hurts ours and the reference alike.
Ends with FIGURE and RATIO lines for the summary of `make bench`.

Run with PYTHONPATH=<build>/python: python3 bench/python_mesh.py [events]
"""

import math
import socket
import sys
import threading
import time

from qel import QelZere

ROUNDS = 5
BATCH = 32
PSK = "42" * 32
SIZES = (("64B", 64), ("1KiB", 1024))
BATCH_DEADLINE_S = 2.0


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def report(name, ours, reference):
    ratio = ours / reference if reference > 0 else math.nan
    print(f"FIGURE python_mesh/{name} {ours:.6g} {reference:.6g} events/s")
    print(f"RATIO python_mesh/{name} {ratio:.3f}")


def connected_pair():
    a = QelZere("127.0.0.1:0", PSK)
    b = QelZere("127.0.0.1:0", PSK)
    box = {}
    t = threading.Thread(target=lambda: box.update(addr=b.accept(a.node_id)))
    t.start()
    a.connect(b.local_addr, b.public_key, b.node_id)
    t.join()
    a.start()
    b.start()
    return a, b


def ours(a, b, stream, shard, payload, n):
    """Delivered events/s and the number of events that never arrived."""
    batch = [payload] * BATCH
    lost = 0
    t0 = time.perf_counter()
    for _ in range(n // BATCH):
        a.send_on_stream(stream, batch)
        got = 0
        deadline = time.monotonic() + BATCH_DEADLINE_S
        while got < BATCH:
            got += len(b.poll_shard(shard, BATCH - got))
            if got < BATCH and time.monotonic() > deadline:
                lost += BATCH - got
                break
    seconds = time.perf_counter() - t0
    return rate((n // BATCH) * BATCH - lost, seconds), lost


def reference(tx, rx, addr, payload, n):
    lost = 0
    t0 = time.perf_counter()
    for _ in range(n // BATCH):
        for _ in range(BATCH):
            tx.sendto(payload, addr)
        for i in range(BATCH):
            try:
                rx.recvfrom(65536)
            except socket.timeout:
                lost += BATCH - i
                break
    seconds = time.perf_counter() - t0
    return rate((n // BATCH) * BATCH - lost, seconds), lost


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    rx.settimeout(BATCH_DEADLINE_S)
    addr = rx.getsockname()
    a, b = connected_pair()
    results = []
    try:
        for i, (name, size) in enumerate(SIZES):
            payload = bytes([i + 1]) * size
            # A window of 0: no credit accounting, so the figure is the send and receive paths alone.
            stream = a.open_stream(b.node_id, 100 + i, window_bytes=0)
            shard = b.shard_for_stream(100 + i)
            best_ours, best_ref, lost_ours, lost_ref = 0.0, 0.0, 0, 0
            for _ in range(ROUNDS):
                r, lost = reference(tx, rx, addr, payload, n)
                best_ref, lost_ref = max(best_ref, r), lost_ref + lost
                r, lost = ours(a, b, stream, shard, payload, n)
                best_ours, lost_ours = max(best_ours, r), lost_ours + lost
            results.append((name, best_ours, best_ref, lost_ours, lost_ref))
    finally:
        a.shutdown()
        b.shutdown()
        tx.close()
        rx.close()

    for name, o, r, lo, lr in results:
        print(f"{name:5s} socket.sendto/recvfrom (reference): {r:12,.0f} events/s")
        print(f"{name:5s} send_on_stream + poll_shard:        {o:12,.0f} events/s   ratio {o / r:6.3f}")
        if lo or lr:
            print(f"note: {lo} of our events and {lr} reference datagrams never arrived")
    print()
    for name, o, r, _, _ in results:
        report(f"send_poll_{name}", o, r)


if __name__ == "__main__":
    main()
