"""QelZere streams between two real nodes on 127.0.0.1: opening and closing, the counters, the three
sends with their payload forms, back-pressure and the retry rule, stale stream handles, the inbound
shards (poll_shard and the rotating poll sweep) and push_to."""

import re
import time

import pytest

from qel import BackpressureError, NotConnectedError, QelStream
from zere_support import Counter, eventually, in_thread, join, pair

NOT_CONNECTED = "stream not connected"
WOULD_BLOCK = "stream would block (queue full)"


@pytest.fixture
def nodes(request):
    a, b = pair(**getattr(request, "param", {}))
    yield a, b
    a.shutdown()
    b.shutdown()


def drain(n, shard=None, want=1, timeout=5.0):
    """Polls until at least `want` events arrived (from one shard, or the whole sweep); returns them."""
    got = []

    def more():
        got.extend(n.poll_shard(shard, 1000) if shard is not None else n.poll(1000))
        return len(got) >= want

    eventually(more, timeout)
    return got


# ---- opening, closing, counters -----------------------------------------------------------------


def test_open_close_and_stats(nodes):
    a, b = nodes
    s1 = a.open_stream(b.node_id, 7, "reliable", window_bytes=4096)
    s2 = a.open_stream(b.node_id, 7, window_bytes=100)  # a second open keeps the first configuration
    assert s1 is not s2 and isinstance(s1, QelStream)
    assert (s1.peer_node_id, s1.stream_id) == (s2.peer_node_id, s2.stream_id) == (b.node_id, 7)
    assert repr(s1) == f"QelStream(peer_node_id={b.node_id:#x}, stream_id=0x7)"
    stats = a.stream_stats(b.node_id, 7)
    assert stats.tx_window == 4096 and stats.tx_credit_remaining == 4096
    assert stats.tx_seq == 0 and stats.backpressure_events == 0 and stats.active is True
    assert stats.last_activity_ns > 1_600_000_000 * 10**9

    zero = a.open_stream(b.node_id, 8, window_bytes=0, fairness_weight=0)
    assert a.stream_stats(b.node_id, 8).tx_window == 0
    a.send_on_stream(zero, [b"x" * 5000] * 3)  # no credit accounting on a window of 0

    assert a.close_stream(b.node_id, 7) is None
    assert a.close_stream(b.node_id, 7) is None  # idempotent
    assert a.close_stream(424242, 1) is None
    assert a.stream_stats(b.node_id, 7) is None
    assert a.stream_stats(424242, 1) is None


def test_open_stream_errors(nodes):
    a, b = nodes
    with pytest.raises(RuntimeError) as info:
        a.open_stream(255, 1)
    assert str(info.value) == "open_stream: connection error: open_stream: no session for peer 0xff"
    cases = [
        (lambda: a.open_stream(b.node_id, 1, "Reliable"), ValueError,
         'unknown reliability mode "Reliable"; expected "fire_and_forget" or "reliable"'),
        (lambda: a.open_stream(b.node_id, 1, "a\"b\n"), ValueError,
         'unknown reliability mode "a\\"b\\n"; expected "fire_and_forget" or "reliable"'),
        (lambda: a.open_stream(b.node_id, 1, fairness_weight=256), OverflowError, None),
        (lambda: a.open_stream(b.node_id, 1, window_bytes=2**32), OverflowError, None),
        (lambda: a.open_stream(b.node_id, 1, window_bytes=None), TypeError, None),
        (lambda: a.open_stream(b.node_id, -1), OverflowError, None),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        if text is not None:
            assert str(info.value) == text
    assert a.open_stream(b.node_id, 1, None).stream_id == 1


# ---- sends --------------------------------------------------------------------------------------


def test_send_argument_forms(nodes):
    a, b = nodes
    s = a.open_stream(b.node_id, 2)

    class MyStream(QelStream):
        pass

    for bad, exc in [
        ("text", TypeError),
        ([b"ok", "text"], TypeError),
        (42, TypeError),
        ([[1, 2, 256]], OverflowError),
        ([object()], TypeError),
    ]:
        with pytest.raises(exc):
            a.send_on_stream(s, bad)
    with pytest.raises(TypeError) as info:
        a.send_on_stream("stream", [b"x"])
    assert str(info.value) == "'str' object is not an instance of 'QelStream'"
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            a.send_with_retry(s, [b"x"], max_retries=bad)

    assert a.send_on_stream(s, []) is None  # nothing to send
    a.send_on_stream(s, (b"b1", bytearray(b"b2"), [98, 51], memoryview(b"b4").tobytes()))
    a.send_with_retry(s, [b"b5"], 4294967295)
    a.send_blocking(stream=s, events=[b"b6"])
    got = drain(b, b.shard_for_stream(2), want=6)
    assert [e.raw for e in got] == ["b1", "b2", "b3", "b4", "b5", "b6"]


def test_streams_land_in_their_shards(nodes):
    a, b = nodes
    assert [b.shard_for_stream(k) for k in (1, 2, 3, 4)] == [1, 2, 3, 0]
    streams = {k: a.open_stream(b.node_id, k) for k in (1, 2, 3, 4)}
    for k, s in streams.items():
        a.send_on_stream(s, [f"s{k}-a".encode(), f"s{k}-b".encode(), b"\xff\xfe"])
    for k in (1, 2):
        got = drain(b, k % 4, want=3)
        assert [e.raw for e in got] == [f"s{k}-a", f"s{k}-b", ""]  # a payload that is not UTF-8 reads ""
        assert {e.shard_id for e in got} == {k % 4}
        # one packet: one sequence number, the events' indices 0, 1, 2
        seqs = set()
        for i, e in enumerate(got):
            m = re.fullmatch(r"(\d+):(\d+)", e.id)
            assert m and int(m.group(2)) == i
            seqs.add(int(m.group(1)))
            assert e.insertion_ts == int(m.group(1))
        assert len(seqs) == 1
    rest = drain(b, want=6)  # streams 3 and 4 through the sweep
    assert sorted(e.raw for e in rest) == sorted(["s3-a", "s3-b", "", "s4-a", "s4-b", ""])
    assert b.poll(100) == [] and b.poll_shard(1, 100) == []  # polling consumes


def test_poll_sweep_limit_and_rotation(nodes):
    a, b = nodes
    for k in (1, 2, 3, 4):
        a.send_on_stream(a.open_stream(b.node_id, k), [f"{k}.1".encode(), f"{k}.2".encode()])
    # wait until all eight events are queued, without taking any
    eventually(lambda: all((st := b.stream_stats(a.node_id, k)) is not None and st.inbound_pending == 2
                           for k in (1, 2, 3, 4)))
    first = b.poll(5)
    assert len(first) == 5
    s = first[0].shard_id
    assert [e.shard_id for e in first] == [s, s, (s + 1) % 4, (s + 1) % 4, (s + 2) % 4]
    assert b.poll(0) == [] and b.poll(0) == []  # a limit of 0 still moves the sweep on
    nxt = b.poll(1)
    assert [e.shard_id for e in nxt] == [(s + 3) % 4]
    assert len(b.poll(100)) == 2
    assert b.poll_shard(65535, 10) == []
    with pytest.raises(OverflowError):
        b.poll_shard(65536, 10)
    with pytest.raises(OverflowError):
        b.poll(-1)


@pytest.mark.parametrize("nodes", [{"heartbeat_interval_ms": 100}], indirect=True)
def test_backpressure_retry_and_drain(nodes):
    a, b = nodes
    s = a.open_stream(b.node_id, 5, window_bytes=1024)
    payload = [b"p" * 900]
    a.send_on_stream(s, payload)
    with pytest.raises(BackpressureError) as info:
        a.send_on_stream(s, payload)  # no room left: refused at once, nothing sent
    assert str(info.value) == WOULD_BLOCK
    t0 = time.monotonic()
    with pytest.raises(BackpressureError):
        a.send_with_retry(s, payload, max_retries=0)  # one attempt, then one 5 ms wait
    assert time.monotonic() - t0 >= 0.004
    assert a.stream_stats(b.node_id, 5).backpressure_events >= 2

    # the retrying send waits with the interpreter lock released
    with Counter() as counter:
        t, box = in_thread(a.send_with_retry, s, payload, 6)
        n0 = counter.n
        eventually(lambda: counter.n > n0 + 1000 or not t.is_alive())
        assert t.is_alive()
        with pytest.raises(BackpressureError):
            join(t, box)

    # The receiver consumes; its next heartbeat tick grants the consumed bytes back, and the retrying
    # send gets through.
    drain(b, b.shard_for_stream(5), want=1)
    a.send_with_retry(s, payload, max_retries=40)
    assert [e.raw for e in drain(b, b.shard_for_stream(5), want=1)] == ["p" * 900]


def test_stale_stream_handle_is_not_connected(nodes):
    a, b = nodes
    old = a.open_stream(b.node_id, 9)
    a.send_on_stream(old, [b"one"])
    a.close_stream(b.node_id, 9)
    with pytest.raises(NotConnectedError) as info:
        a.send_on_stream(old, [])  # even an empty batch on a closed stream
    assert str(info.value) == NOT_CONNECTED
    new = a.open_stream(b.node_id, 9)
    for send in (a.send_on_stream, a.send_with_retry, a.send_blocking):
        with pytest.raises(NotConnectedError):
            send(old, [b"stale"])  # never retried
    a.send_on_stream(new, [b"two"])
    assert [e.raw for e in drain(b, b.shard_for_stream(9), want=2)] == ["one", "two"]


def test_sends_after_shutdown(nodes):
    a, b = nodes
    s = a.open_stream(b.node_id, 3)
    a.shutdown()
    with pytest.raises(TypeError):
        a.send_on_stream(s, "text")  # the argument error wins over the shut-down error
    with pytest.raises(RuntimeError) as info:
        a.send_on_stream(s, [b"x"])
    assert str(info.value) == "ZereNode has been shut down"
    assert s.stream_id == 3  # the handle stays a valid object


# ---- push_to ------------------------------------------------------------------------------------


def test_push_to_lands_in_shard_zero(nodes):
    a, b = nodes
    assert a.push_to(b.local_addr, '{"token": "hello"}') is True
    assert a.push_to(peer_addr=b.local_addr, json="not json at all") is True
    assert a.push_to(b.local_addr, "") is True
    got = drain(b, 0, want=3)
    assert [e.raw for e in got] == ['{"token": "hello"}', "not json at all", ""]
    assert {e.shard_id for e in got} == {0}
    with pytest.raises(ValueError) as info:
        a.push_to("localhost:9000", "{}")
    assert str(info.value) == "invalid address: invalid socket address syntax"
    with pytest.raises(RuntimeError) as info:
        a.push_to("[::1]:9000", "{}")
    assert str(info.value) == "send: connection error: unknown peer"
