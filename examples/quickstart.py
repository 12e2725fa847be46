"""Quickstart: build a bus, ingest a few events, poll them back, flush and shut down.

Run with PYTHONPATH=<build>/python. Set QEL_REDIS_URL to store the events in Redis Streams; without it
the bus uses the no-op adapter, which stores nothing (polls come back empty).
"""

import os

from qel import Qel


def main():
    redis_url = os.environ.get("QEL_REDIS_URL")
    kwargs = {"num_shards": 4}
    if redis_url:
        kwargs["redis_url"] = redis_url
    with Qel(**kwargs) as bus:
        print(f"bus with {bus.num_shards()} shards: {bus!r}")
        r = bus.ingest_raw('{"token": "hello", "n": 1}')
        print(f"ingest_raw -> shard {r.shard_id}, timestamp {r.timestamp}")
        r = bus.ingest({"token": "world", "n": 2})
        print(f"ingest -> shard {r.shard_id}, timestamp {r.timestamp}")
        accepted = bus.ingest_raw_batch([f'{{"token": "batch", "n": {i}}}' for i in range(3, 11)])
        print(f"ingest_raw_batch -> {accepted} accepted")
        bus.flush()
        page = bus.poll(limit=100)
        print(f"poll -> {len(page)} events, has_more={page.has_more}")
        for event in page:
            print(f"  [{event.shard_id}] {event.raw}")
        s = bus.stats()
        print(f"stats: ingested={s.events_ingested} dropped={s.events_dropped} batches={s.batches_dispatched}")
    print(f"after the with block: {bus!r}")


if __name__ == "__main__":
    main()
