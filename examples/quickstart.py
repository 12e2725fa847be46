"""Quickstart: a bus, events from several threads, polled back page by page with a cursor and a filter.

Run with PYTHONPATH=<build>/python (`make run` does), or with the package installed. Set QEL_REDIS_URL
(for example redis://127.0.0.1:6379) to store the events in Redis Streams; each run writes to streams of
its own (the prefix it prints), so that it reads back only its own events. Without QEL_REDIS_URL the bus
uses the no-op adapter, which keeps nothing to poll back.
"""

import json
import os
import threading
import time

from qel import Qel

PRODUCERS = 4
PER_PRODUCER = 250


def produce(bus, producer):
    # Every fifth event is an alert; half go in one by one as JSON values, half as raw text in batches.
    batch = []
    for seq in range(PER_PRODUCER):
        event = {"kind": "alert" if seq % 5 == 0 else "tick", "producer": producer, "seq": seq}
        if seq % 2 == 0:
            bus.ingest(event)
        else:
            batch.append(json.dumps(event, separators=(",", ":")))
    bus.ingest_raw_batch(batch)


def main():
    kwargs = {"num_shards": 4}
    redis_url = os.environ.get("QEL_REDIS_URL")
    if redis_url:
        kwargs["redis_url"] = redis_url
        kwargs["redis_prefix"] = f"qel-quickstart-py:{time.time_ns()}-{os.getpid()}"
        print(f"Redis Streams {kwargs['redis_prefix']}:shard:0..3")
    with Qel(**kwargs) as bus:
        print(f"bus with {bus.num_shards()} shards: {bus!r}")
        threads = [threading.Thread(target=produce, args=(bus, p)) for p in range(PRODUCERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        bus.flush()
        print("flush: ok")

        # Read the alerts back, 40 at a time, handing each page's cursor to the next poll.
        cursor, page_no, alerts = None, 0, 0
        while True:
            page = bus.poll(limit=40, cursor=cursor, filter='{"path": "kind", "value": "alert"}')
            page_no += 1
            alerts += len(page)
            if len(page):
                print(f"page {page_no}: {len(page)} events, first {page.events[0].raw}")
            cursor = page.next_id
            if not page.has_more:
                break
        note = "" if redis_url else " (the no-op adapter stores nothing; set QEL_REDIS_URL)"
        print(f"alerts read back: {alerts} of {PRODUCERS * PER_PRODUCER // 5}{note}")
        s = bus.stats()
        print(f"ingested {s.events_ingested}, dropped {s.events_dropped}, batches {s.batches_dispatched}")
    print(f"after the with block: {bus!r}")


if __name__ == "__main__":
    main()
