import gc
import json
import os
import subprocess
import sys
import threading

import pytest

from qel import Qel, RedisStreamDedup

KEY = "ab" * 32
UDP = dict(qel_bind_addr="127.0.0.1:0", qel_peer_addr="127.0.0.1:9", qel_psk=KEY)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (dict(backpressure_mode="DROP_OLDEST"), ValueError, "Invalid backpressure mode: DROP_OLDEST"),
        (dict(num_shards=0), ValueError, "invalid configuration: num_shards must be > 0"),
        (dict(ring_buffer_capacity=1000), ValueError,
         "invalid configuration: ring_buffer_capacity must be a power of 2"),
        (dict(ring_buffer_capacity=512), ValueError, "invalid configuration: ring_buffer_capacity must be >= 1024"),
        (dict(jetstream_url="nats://x"), RuntimeError,
         "JetStream support not enabled. Rebuild with --features jetstream"),
        (dict(jetstream_url="nats://x", qel_bind_addr="bad"), RuntimeError,
         "JetStream support not enabled. Rebuild with --features jetstream"),
        (dict(qel_bind_addr="localhost:9000"), ValueError, "Invalid qel_bind_addr: invalid socket address syntax"),
        (dict(qel_bind_addr="127.0.0.1:1"), ValueError, "qel_peer_addr is required"),
        (dict(qel_bind_addr="127.0.0.1:1", qel_peer_addr="x"), ValueError,
         "Invalid qel_peer_addr: invalid socket address syntax"),
        (dict(qel_bind_addr="[::1]:1", qel_peer_addr="[::1]:2"), ValueError, "qel_psk is required"),
        (dict(UDP, qel_psk="a" * 63), ValueError, "Invalid qel_psk hex: Odd number of digits"),
        (dict(UDP, qel_psk="a" * 62), ValueError, "qel_psk must be exactly 32 bytes"),
        (dict(UDP, qel_psk="zz" + "a" * 62), ValueError, "Invalid qel_psk hex: Invalid character 'z' at position 0"),
        (dict(UDP), ValueError, "qel_role is required"),
        (dict(UDP, qel_role="Initiator"), ValueError,
         "Invalid qel_role: Initiator. Use 'initiator' or 'responder'"),
        (dict(UDP, qel_role="initiator"), ValueError, "qel_peer_public_key is required for initiator"),
        (dict(UDP, qel_role="initiator", qel_peer_public_key="abc"), ValueError,
         "Invalid qel_peer_public_key hex: Odd number of digits"),
        (dict(UDP, qel_role="responder"), ValueError, "qel_secret_key is required for responder"),
        (dict(UDP, qel_role="responder", qel_secret_key=KEY), ValueError, "qel_public_key is required for responder"),
        (dict(UDP, qel_role="responder", qel_secret_key="00", qel_public_key=KEY), ValueError,
         "qel_secret_key must be exactly 32 bytes"),
        (dict(UDP, qel_role="responder", qel_secret_key=KEY, qel_public_key="0"), ValueError,
         "Invalid qel_public_key hex: Odd number of digits"),
        (dict(UDP, qel_role="initiator", qel_peer_public_key=KEY, qel_secret_key="junk", qel_reliability="FULL"),
         ValueError, "Invalid qel_reliability: FULL. Use 'none', 'light', or 'full'"),
    ],
)
def test_construction_checks(kwargs, exc, text):
    with pytest.raises(exc) as info:
        Qel(**kwargs)
    assert str(info.value) == text


def test_upper_case_psk_passes_the_constructor_checks():
    # The keywords are accepted; what follows is the adapter's own start-up, which fails here
    # (no responder) with a RuntimeError rather than a keyword error.
    with pytest.raises(RuntimeError):
        Qel(**dict(UDP, qel_psk=KEY.upper(), qel_role="initiator", qel_peer_public_key=KEY,
                   qel_heartbeat_interval_ms=0))


def test_unused_adapter_keywords_have_no_effect():
    b = Qel(num_shards=1, redis_prefix="p", qel_psk="bad", qel_role="bad", jetstream_prefix="x",
            jetstream_max_messages=-1)
    assert b.num_shards() == 1
    b.shutdown()


def test_defaults():
    b = Qel()
    assert b.num_shards() == min(os.cpu_count() or 1, 65535)
    assert repr(b) == "Qel(active)"
    b.shutdown()


def test_ingest_variants_and_stats(bus):
    assert bus.num_shards() == 2
    s = bus.stats()
    assert (s.events_ingested, s.events_dropped, s.batches_dispatched) == (0, 0, 0)
    r1 = bus.ingest_raw("")
    r2 = bus.ingest_raw("not json at all")
    assert r1.shard_id in (0, 1) and r1.timestamp > 0
    assert repr(r1) == f"IngestResult(shard_id={r1.shard_id}, timestamp={r1.timestamp})"
    same = [bus.ingest_raw("same") for _ in range(3)]
    assert len({r.shard_id for r in same}) == 1
    assert same[0].timestamp < same[1].timestamp < same[2].timestamp
    bus.ingest({"k": "é", "a": 1})
    assert bus.ingest_raw_batch([]) == 0
    assert bus.ingest_raw_batch(["a", "b", "c"]) == 3
    assert bus.stats().events_ingested == 9
    assert repr(bus.stats()).startswith("Stats(events_ingested=9, events_dropped=")


def test_ingest_unserialisable_dict_stores_nothing(bus):
    with pytest.raises(TypeError):
        bus.ingest({"x": object()})
    assert bus.stats().events_ingested == 0


def test_fail_producer_backpressure():
    b = Qel(num_shards=1, ring_buffer_capacity=1024, backpressure_mode="fail_producer")
    try:
        refused = None
        accepted = 0
        # The drain task empties the ring concurrently, so push until the ring refuses once.
        for _ in range(200):
            n = b.ingest_raw_batch(["x"] * 4096)
            accepted += n
            if n < 4096:
                refused = 4096 - n
                break
        assert refused, "the ring never filled"
        s = b.stats()
        assert s.events_dropped >= refused
        assert s.events_ingested == accepted
    finally:
        b.shutdown()


def test_poll_arguments(bus):
    p = bus.poll(10)
    assert len(p) == len(p.events) == 0 and p.has_more is False
    assert bus.poll(0).events == []
    for f in ['{"path": "a", "value": 1}', ' {"$eq": {"path": "a", "value": 1}} ',
              '{"$and": [{"path": "a", "value": 1}, {"$not": {"path": "b", "value": 2}}]}']:
        bus.poll(10, filter=f)
    with pytest.raises(ValueError, match="data did not match any variant of untagged enum Filter"):
        bus.poll(10, filter='{"$gt": 1}')
    with pytest.raises(ValueError, match="line 1 column"):
        bus.poll(10, filter='{"path": "a", "value": 1} x')
    with pytest.raises(ValueError) as info:
        bus.poll(10, filter="{", ordering="bad")
    assert "Invalid ordering" not in str(info.value)
    with pytest.raises(ValueError) as info:
        bus.poll(10, ordering="INSERTION_TS")
    assert str(info.value) == "Invalid ordering: INSERTION_TS. Use 'none' or 'insertion_ts'"
    bus.poll(10, ordering="insertion_ts")
    with pytest.raises(RuntimeError, match="^invalid cursor: "):
        bus.poll(10, cursor="!!!")
    with pytest.raises(OverflowError):
        bus.poll(-1)


def test_shutdown_flush_and_repr():
    b = Qel(num_shards=2)
    b.ingest_raw("x")
    assert b.flush() is None
    assert b.shutdown() is None
    assert b.shutdown() is None
    assert repr(b) == "Qel(shutdown)"
    for call in (b.flush, b.stats, b.num_shards, lambda: b.ingest_raw("x"), lambda: b.ingest({}),
                 lambda: b.ingest_raw_batch(["x"]), lambda: b.poll(1)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "EventBus has been shut down"


def test_context_manager():
    with Qel(num_shards=1) as b:
        assert repr(b) == "Qel(active)"
        bb = b
    assert repr(bb) == "Qel(shutdown)"
    with pytest.raises(KeyError):
        with Qel(num_shards=1) as b2:
            raise KeyError("inner")
    assert repr(b2) == "Qel(shutdown)"
    b3 = Qel(num_shards=1)
    assert b3.__enter__() is b3
    assert b3.__exit__(None, None, None) is False


def test_blocking_calls_release_the_interpreter_lock():
    b = Qel(num_shards=2)
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=spin)
    t.start()
    try:
        for _ in range(20):
            b.ingest_raw("x")
            b.flush()
    finally:
        stop.set()
        t.join(10)
        b.shutdown()
    assert ticks


def test_release_without_shutdown_while_tasks_run():
    b = Qel(num_shards=4)
    b.ingest_raw_batch(["e"] * 10000)
    del b
    gc.collect()
    script = (
        "from qel import Qel\n"
        "b = Qel(num_shards=4)\n"
        "b.ingest_raw_batch(['e'] * 50000)\n"
        "keep = b\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_values_outlive_the_bus():
    b = Qel(num_shards=1)
    p = b.poll(5)
    s = b.stats()
    b.shutdown()
    assert list(p) == [] and s.events_ingested == 0
    it = iter(p)
    assert iter(it) is it
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


class TestRedisStreamDedup:
    def test_defaults_and_capacity_rule(self):
        d = RedisStreamDedup()
        assert (d.len, d.is_empty, d.capacity) == (0, True, 4096)
        assert RedisStreamDedup(0).capacity == 1
        assert RedisStreamDedup(capacity=2**30).capacity == 16777216
        assert repr(RedisStreamDedup(3)) == "RedisStreamDedup(len=0, capacity=3)"
        with pytest.raises(OverflowError):
            RedisStreamDedup(-1)

    def test_window_is_first_seen_order(self):
        d = RedisStreamDedup(2)
        assert [d.is_duplicate(x) for x in ["a", "b", "a"]] == [False, False, True]
        assert d.is_duplicate("c") is False  # evicts a, although a was just seen again
        assert d.is_duplicate("b") is True
        assert d.is_duplicate("a") is False  # evicts b
        assert d.len == 2
        assert d.is_duplicate("") is False and d.is_duplicate("") is True

    def test_clear(self):
        d = RedisStreamDedup(8)
        for x in "abc":
            d.is_duplicate(x)
        d.clear()
        assert (d.len, d.is_empty, d.capacity) == (0, True, 8)
        assert d.is_duplicate("a") is False
        with pytest.raises(TypeError):
            d.is_duplicate(1)

    def test_shared_between_threads(self):
        d = RedisStreamDedup(100000)
        hits = []

        def worker():
            hits.append(sum(d.is_duplicate(str(i)) for i in range(5000)))

        ts = [threading.Thread(target=worker) for _ in range(4)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(30)
        assert d.len == 5000 and sum(hits) == 3 * 5000


def test_ingest_serialises_with_json_defaults(bus):
    # What ingest stores is exactly json.dumps(event); the no-op adapter keeps nothing to poll back,
    # so compare against a raw ingest of the same text landing on the same shard.
    event = {"b": "é", "a": [1, 2]}
    r1 = bus.ingest(event)
    r2 = bus.ingest_raw(json.dumps(event))
    assert r1.shard_id == r2.shard_id
