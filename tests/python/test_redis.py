import uuid

import pytest

from qel import Qel


def make_bus(url, prefix):
    try:
        return Qel(num_shards=2, redis_url=url, redis_prefix=prefix)
    except RuntimeError as e:
        if "not available in this build" in str(e):
            pytest.skip(str(e))
        raise


def test_round_trip_through_redis(redis_url):
    prefix = "qel-py-" + uuid.uuid4().hex[:8]
    bus = make_bus(redis_url, prefix)
    try:
        sent = [f'{{"n": {i}}}' for i in range(50)]
        assert bus.ingest_raw_batch(sent) == 50
        bus.flush()
        got, cursor = [], None
        for _ in range(20):
            page = bus.poll(20, cursor=cursor)
            got += [e.raw for e in page]
            cursor = page.next_id or cursor
            if not page.has_more and len(got) >= 50:
                break
        assert sorted(got) == sorted(sent)
        only = bus.poll(100, filter='{"path": "n", "value": 7}')
        assert [e.parse() for e in only] == [{"n": 7}]
        assert bus.stats().batches_dispatched >= 1
    finally:
        bus.shutdown()


def test_unreachable_redis_fails_construction():
    with pytest.raises(RuntimeError) as info:
        Qel(redis_url="redis://127.0.0.1:1", redis_connect_timeout_ms=200)
    assert str(info.value).startswith(("connection error: ", "fatal error: ", "transient error: "))
