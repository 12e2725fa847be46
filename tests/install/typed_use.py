"""A small typed program over the installed package: mypy --strict must accept it, and run from
outside the source tree it ingests events, polls the alerts back page by page and prints what it read.

Set QEL_REDIS_URL to poll through Redis Streams; without it the bus keeps nothing to poll.
"""

import asyncio
import json
import os
import sys
from typing import Any

import qel
from qel import IngestResult, PollResponse, Qel, Stats


def ingest(bus: Qel, count: int) -> list[IngestResult]:
    return [bus.ingest({"kind": "alert" if seq % 2 else "tick", "seq": seq}) for seq in range(count)]


def read_alerts(bus: Qel) -> list[dict[str, Any]]:
    alerts: list[dict[str, Any]] = []
    cursor: str | None = None
    filter_json = json.dumps({"path": "kind", "value": "alert"})
    while True:
        page: PollResponse = bus.poll(4, cursor=cursor, filter=filter_json, ordering="insertion_ts")
        alerts.extend(event.parse() for event in page)
        cursor = page.next_id
        if not page.has_more:
            return alerts


def shards(redis_url: str | None) -> int:
    # A with block that returns: accepted only if Qel.__exit__ never suppresses an exception.
    with Qel(num_shards=2, backpressure_mode="drop_oldest", redis_url=redis_url) as bus:
        return bus.num_shards()


async def main() -> int:
    redis_url = os.environ.get("QEL_REDIS_URL")
    prefix = f"typed-use-{os.getpid()}"  # only this run's events come back
    with Qel(num_shards=2, backpressure_mode="fail_producer", redis_url=redis_url, redis_prefix=prefix) as bus:
        placed = ingest(bus, 10)
        if any(r.shard_id >= bus.num_shards() for r in placed):
            return 1
        # The blocking calls release the interpreter lock: run them in a worker thread.
        await asyncio.to_thread(bus.flush)
        alerts = await asyncio.to_thread(read_alerts, bus)
        stats: Stats = bus.stats()
    print(f"qel {qel.__version__} from {os.path.dirname(qel.__file__)}")
    print(f"alerts: {sorted(a['seq'] for a in alerts)}")
    print(f"ingested {stats.events_ingested}, shards {shards(redis_url)}")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
