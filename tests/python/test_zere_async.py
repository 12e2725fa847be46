"""AsyncQelZere and AsyncQelStream: the awaitable twins of QelZere over the same node, driven with plain
asyncio.run on two real nodes on 127.0.0.1."""

import asyncio
import re
import time

import pytest

from qel import (
    AsyncQelStream,
    AsyncQelZere,
    BackpressureError,
    ChannelAuthError,
    ChannelError,
    NotConnectedError,
    QelStreamStats,
    StoredEvent,
    TokenError,
)
from wait_support import nothing_within_async, until
from zere_support import node

ACCEPT_AFTER_START = (
    "accept: fatal error: Zere::accept called after start() \u2014 the dispatch loop is already consuming "
    "inbound packets and would race the responder handshake. Call accept() for every peer BEFORE invoking start()."
)
KEY = "ab" * 32


async def collect(mesh, count, timeout=10.0):
    """Polls `mesh` until `count` events arrived; returns them in arrival order."""
    got = []

    async def enough():
        got.extend(await mesh.poll(100))
        return len(got) >= count

    await until(enough, timeout)
    return got


async def connected_pair(start=True, **kwargs):
    """Two nodes; b accepts while a connects, both awaited on this loop, before start."""
    qa, qb = node(**kwargs), node(**kwargs)
    a, b = AsyncQelZere(qa), AsyncQelZere(qb)
    accepted, connected = await asyncio.gather(
        b.accept(a.node_id), a.connect(qb.local_addr, b.public_key, b.node_id)
    )
    assert connected == b.node_id and type(connected) is int
    assert accepted == qa.local_addr
    if start:
        a.start()
        b.start()
    return qa, qb, a, b


async def close(*meshes):
    for m in meshes:
        assert await m.shutdown() == ()


def test_made_only_from_a_live_qelzere():
    qz = node()
    first, second = AsyncQelZere(qz), AsyncQelZere(mesh=qz)
    ids = (qz.node_id, qz.entity_id, qz.public_key)
    assert (first.node_id, first.entity_id, first.public_key) == ids
    assert (second.node_id, second.entity_id, second.public_key) == ids
    assert len(first.entity_id) == 32 and re.fullmatch("[0-9a-f]{64}", first.public_key)
    assert repr(first) == f"AsyncQelZere(addr={qz.local_addr}, peers=0, nodes=0)"
    assert (first.peer_count(), first.discovered_nodes()) == (0, 0)

    for wrong in (first, "127.0.0.1:1", None):
        with pytest.raises(TypeError, match="is not an instance of 'QelZere'"):
            AsyncQelZere(wrong)

    qz.shutdown()
    with pytest.raises(RuntimeError, match="^QelZere has been shut down$"):
        AsyncQelZere(qz)
    # Made before the shutdown, the object keeps its (now shut down) node.
    assert first.node_id == ids[0]
    assert first.start() is None


def test_connect_accept_start_push_and_poll():
    async def main():
        qa, qb, a, b = await connected_pair(start=False)
        # A second object on the same node sees the session made through the first.
        assert AsyncQelZere(qa).peer_count() == 1 and qa.peer_count() == 1
        assert a.start() is None and a.start() is None
        assert b.start() is None

        assert await a.push_to(qb.local_addr, "not json {") is True
        [event] = await collect(b, 1)
        assert isinstance(event, StoredEvent)
        assert (event.raw, event.shard_id) == ("not json {", 0)
        assert await b.poll(10) == []  # handed out once
        assert await b.poll(0) == []

        with pytest.raises(RuntimeError, match="^send: connection error: unknown peer$"):
            await a.push_to("127.0.0.1:9", "{}")
        with pytest.raises(RuntimeError) as refused:
            await b.accept(a.node_id)
        assert str(refused.value) == ACCEPT_AFTER_START

        await close(a, a, b)
        qa.shutdown()
        qb.shutdown()

    asyncio.run(main())


def test_streams_send_and_poll_across_shards():
    async def main():
        qa, qb, a, b = await connected_pair(num_shards=4)
        stream = a.open_stream(b.node_id, 1)
        assert isinstance(stream, AsyncQelStream)
        assert (stream.peer_node_id, stream.stream_id) == (b.node_id, 1)
        assert repr(stream) == f"AsyncQelStream(peer_node_id={b.node_id:#x}, stream_id=0x1)"
        assert a.stream_stats(b.node_id, 1).tx_window == 65536
        assert isinstance(a.stream_stats(b.node_id, 1), QelStreamStats)
        assert a.stream_stats(b.node_id, 99) is None and a.stream_stats(12345, 1) is None

        assert await stream.send([b"one", bytearray(b"two"), [0xFF, 0xFE]]) is None
        assert await stream.send([]) is None
        assert await stream.send_with_retry([b"three"], max_retries=0) is None
        assert await stream.send_blocking(events=[b"four"]) is None
        events = await collect(b, 5)
        assert [e.raw for e in events] == ["one", "two", "", "three", "four"]  # 0xFF 0xFE is not UTF-8
        assert {e.shard_id for e in events} == {1}  # stream 1 of 4 shards

        # Several shards, small polls: every shard is reached, nothing is returned twice.
        for sid in (2, 3, 4):
            assert await a.open_stream(b.node_id, sid).send([f"s{sid}-{i}".encode() for i in range(3)]) is None
        # b knows each stream from its first packet on: until then its statistics are None.
        def pending(sid):
            st = b.stream_stats(a.node_id, sid)
            return st.inbound_pending if st is not None else 0

        await until(lambda: all(pending(sid) == 3 for sid in (2, 3, 4)))
        got = []
        for _ in range(4):
            page = await b.poll(2)
            assert len(page) == 2  # the sweep moves on to the next shard until the limit is reached
            got.extend(page)
        got.extend(await b.poll(10))
        assert sorted(e.raw for e in got) == sorted(f"s{sid}-{i}" for sid in (2, 3, 4) for i in range(3))
        assert len(got) == 9  # each event once (ids are per stream: "<seq>:<i>")

        # Argument errors come from the call itself.
        for bad, exc in (("text", TypeError), ([b"ok", "text"], TypeError), (b"raw", TypeError)):
            with pytest.raises(exc):
                stream.send(bad)
        with pytest.raises(OverflowError):
            stream.send_with_retry([b"x"], max_retries=-1)
        with pytest.raises(TypeError):
            stream.send_with_retry([b"x"], max_retries=None)

        # Same pair again: the first window stays; a closed stream's handle is not connected.
        assert a.open_stream(b.node_id, 1, window_bytes=1024).stream_id == 1
        assert a.stream_stats(b.node_id, 1).tx_window == 65536
        assert a.close_stream(b.node_id, 1) is None and a.close_stream(b.node_id, 1) is None
        assert a.close_stream(12345, 1) is None
        with pytest.raises(NotConnectedError, match="^stream not connected$"):
            await stream.send([b"late"])
        with pytest.raises(RuntimeError, match="^open_stream: "):
            a.open_stream(12345, 1)
        assert a.open_stream(b.node_id, 7, fairness_weight=0).stream_id == 7

        await close(a, b)

    asyncio.run(main())


def test_channels_publish_subscribe_unsubscribe():
    async def main():
        qa, qb, a, b = await connected_pair()
        qb.register_channel("news")
        assert await a.subscribe_channel(b.node_id, "news") == ()
        report = await b.publish("news", b"hello", reliability="reliable", on_failure="collect", max_inflight=4)
        assert report == {"attempted": 1, "delivered": 1, "errors": []}
        [event] = await collect(a, 1)
        assert event.raw == "hello"

        assert await a.unsubscribe_channel(publisher_node_id=b.node_id, channel="news") == ()
        assert await b.publish("news", b"again") == {"attempted": 0, "delivered": 0, "errors": []}
        # Unsubscribing again is acknowledged too.
        assert await a.unsubscribe_channel(b.node_id, "news") == ()

        # A token channel refuses a subscriber without one; the refusal comes from the await.
        qb.register_channel("vault", require_token=True)
        with pytest.raises(ChannelAuthError, match="^channel: unauthorized$"):
            await a.subscribe_channel(b.node_id, "vault")
        # No session with the publisher: a channel failure, at the await.
        with pytest.raises(ChannelError, match="^channel: "):
            await a.subscribe_channel(12345, "news")

        await close(a, b)

    asyncio.run(main())


def test_announce_and_query_capabilities():
    async def main():
        qz = node()
        mesh = AsyncQelZere(qz)
        assert await mesh.announce_capabilities({"tags": ["gpu-box"]}) == ()
        assert mesh.node_id in mesh.find_nodes({"require_tags": ["gpu-box"]})
        assert mesh.find_nodes({"require_tags": ["absent"]}) == []
        assert mesh.find_best_node({"filter": {"require_tags": ["gpu-box"]}}) == mesh.node_id
        assert mesh.find_best_node({"filter": {"require_tags": ["absent"]}}) is None
        assert mesh.node_id in mesh.find_nodes_scoped({}, {"kind": "any"})
        await close(mesh)

    asyncio.run(main())


# (call, exception, message pattern): every one raises from the call, inside a running loop.
CALL_PHASE_ERRORS = [
    (lambda m, q: m.connect("nonsense", KEY, 1), ValueError, "^invalid address: "),
    (lambda m, q: m.connect(q.local_addr, "abc", 1), ValueError, "^invalid hex: "),
    (lambda m, q: m.connect(q.local_addr, "zz" * 32, 1), ValueError, "^invalid hex: "),
    (lambda m, q: m.connect(q.local_addr, "00" * 31, 1), ValueError, "^public key must be 32 bytes$"),
    (lambda m, q: m.connect(q.local_addr, "00" * 33, 1), ValueError, "^public key must be 32 bytes$"),
    (lambda m, q: m.connect(q.local_addr, KEY, -1), OverflowError, ""),
    (lambda m, q: m.connect(1, KEY, 1), TypeError, ""),
    (lambda m, q: m.push_to("localhost:1", "{}"), ValueError, "^invalid address: "),
    (lambda m, q: m.poll(-1), OverflowError, ""),
    (lambda m, q: m.accept("1"), TypeError, ""),
    (lambda m, q: m.publish("Bad Name", b"x"), ChannelError, "^channel: invalid name: "),
    (lambda m, q: m.publish("news", b"x", reliability="RELIABLE"), ChannelError,
     '^channel: invalid reliability "RELIABLE"$'),
    (lambda m, q: m.publish("news", b"x", on_failure="retry"), ChannelError, '^channel: invalid on_failure "retry"$'),
    (lambda m, q: m.publish("news", bytearray(b"x")), TypeError, ""),
    (lambda m, q: m.publish("news", b"x", "reliable"), TypeError, "positional"),
    (lambda m, q: m.publish("news", b"x", max_inflight=2**32), OverflowError,
     "^out of range integral type conversion attempted$"),
    (lambda m, q: m.subscribe_channel(1, "news", b"\0" * 168), TokenError, "^token: invalid_format$"),
    (lambda m, q: m.subscribe_channel(1, "news", b"\0" * 170), TokenError, "^token: invalid_format$"),
    (lambda m, q: m.subscribe_channel(1, "Bad Name", b"\0" * 168), ChannelError, "^channel: invalid name: "),
    (lambda m, q: m.unsubscribe_channel(-1, "news"), OverflowError, ""),
    (lambda m, q: m.open_stream(1, 1, reliability="Reliable"), ValueError,
     '^unknown reliability mode "Reliable"; expected "fire_and_forget" or "reliable"$'),
    (lambda m, q: m.open_stream(1, 1, fairness_weight=256), OverflowError,
     "^out of range integral type conversion attempted$"),
    (lambda m, q: m.open_stream(1, 1, window_bytes=None), TypeError, ""),
    (lambda m, q: m.announce_capabilities([]), TypeError, ""),
    (lambda m, q: m.find_nodes_scoped({}, []), TypeError, ""),
    (lambda m, q: m.find_best_node_scoped([], {}), TypeError, ""),
]


@pytest.mark.parametrize("call,exc,pattern", CALL_PHASE_ERRORS)
def test_call_phase_errors_raise_from_the_call(call, exc, pattern):
    async def main():
        qz = node()
        mesh = AsyncQelZere(qz)
        with pytest.raises(exc, match=pattern):
            call(mesh, qz)
        qz.shutdown()

    asyncio.run(main())


def test_a_token_of_the_right_length_is_left_to_the_publisher():
    async def main():
        qz = node()
        mesh = AsyncQelZere(qz)
        pending = mesh.subscribe_channel(1, "news", b"\0" * 169)
        assert asyncio.isfuture(pending)
        pending.cancel()
        qz.shutdown()

    asyncio.run(main())


def test_awaitables_need_a_running_loop():
    qz = node()
    mesh = AsyncQelZere(qz)
    calls = [
        lambda: mesh.shutdown(),
        lambda: mesh.accept(1),
        lambda: mesh.connect(qz.local_addr, KEY, 1),
        lambda: mesh.push_to(qz.local_addr, "{}"),
        lambda: mesh.poll(1),
        lambda: mesh.publish("news", b"x"),
        lambda: mesh.subscribe_channel(1, "news"),
        lambda: mesh.announce_capabilities({}),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    # The arguments are judged first.
    with pytest.raises(ValueError, match="^invalid address: "):
        mesh.connect("nonsense", KEY, 1)
    # The refused shutdown started nothing: the node still takes a peer.
    other = node()
    from zere_support import connect_pair

    assert connect_pair(other, qz) == other.local_addr
    other.shutdown()
    qz.shutdown()


def test_cancelled_send_blocking_stops_retrying():
    async def main():
        qa, qb, a, b = await connected_pair()
        stream = a.open_stream(b.node_id, 1, window_bytes=1024)
        assert await stream.send([b"x" * 900]) is None
        with pytest.raises(BackpressureError, match=r"^stream would block \(queue full\)$"):
            await stream.send([b"y" * 900])
        with pytest.raises(BackpressureError, match=r"^stream would block \(queue full\)$"):
            await stream.send_with_retry([b"y" * 900], max_retries=0)  # one attempt, one back-off

        def refused():
            return a.stream_stats(b.node_id, 1).backpressure_events

        before = refused()
        retrying = asyncio.ensure_future(stream.send_blocking([b"z" * 900]))
        await until(lambda: refused() >= before + 3)  # it is backing off and retrying
        retrying.cancel()
        with pytest.raises(asyncio.CancelledError):
            await retrying
        # The cancellation reaches the node through the future's done callback, which the loop runs on
        # its next turn: until then the node's retry loop goes on, and credit given back in that gap let
        # the cancelled send through (on a loaded machine, before the loop got to the callback).
        await asyncio.sleep(0)
        stopped_at = refused()

        # B takes its event: the credit comes back, so a loop that still retried would now get through.
        [first] = await collect(b, 1)
        assert first.raw == "x" * 900
        await until(lambda: a.stream_stats(b.node_id, 1).tx_credit_remaining == 1024)
        # A stopped loop has no positive trace: give it several of its longest (200 ms) back-offs.
        assert await nothing_within_async(1.0, lambda: refused() > stopped_at + 1)  # but the attempt under way
        assert await b.poll(10) == []
        assert a.stream_stats(b.node_id, 1).tx_credit_remaining == 1024

        await close(a, b)

    asyncio.run(main())


def test_cancelled_accept_leaves_the_node_startable():
    async def main():
        qa, qb = node(), node()
        a, b = AsyncQelZere(qa), AsyncQelZere(qb)
        waiting = b.accept(a.node_id)  # counts as an accept in progress from this call on
        await asyncio.sleep(0)
        assert not waiting.done()
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting

        b.start()
        # Started: a further accept is refused at once, and b's receive loop runs: it hands b's own
        # connect the answer of a peer that accepts.
        with pytest.raises(RuntimeError) as refused:
            await b.accept(a.node_id)
        assert str(refused.value) == ACCEPT_AFTER_START
        accepted, connected = await asyncio.gather(
            a.accept(b.node_id), b.connect(qa.local_addr, a.public_key, a.node_id)
        )
        assert (accepted, connected) == (qb.local_addr, a.node_id)
        assert b.peer_count() == 1

        await close(a, b)

    asyncio.run(main())


def test_start_declines_while_an_accept_is_awaited():
    async def main():
        qa, qb = node(), node()
        a, b = AsyncQelZere(qa), AsyncQelZere(qb)
        waiting = b.accept(a.node_id)
        b.start()  # made at once after the call: the accept counts already, so the node stays unstarted
        assert await a.connect(qb.local_addr, b.public_key, b.node_id) == b.node_id
        assert await waiting == qa.local_addr
        b.start()
        with pytest.raises(RuntimeError) as refused:
            await b.accept(a.node_id)
        assert str(refused.value) == ACCEPT_AFTER_START
        await close(a, b)

    asyncio.run(main())


def test_calls_reaching_a_shut_down_node_end():
    async def main():
        qa, qb, a, b = await connected_pair()
        qb.register_channel("news")
        stream = a.open_stream(b.node_id, 1)
        assert await a.shutdown() == ()
        # The QelZere still holds its slot; the AsyncQelZere reaches the shut-down node.
        assert repr(qa).startswith("QelZere(addr=")
        calls = {
            "connect": a.connect(qb.local_addr, b.public_key, b.node_id),
            "accept": a.accept(b.node_id),
            "push_to": a.push_to(qb.local_addr, "{}"),
            "poll": a.poll(10),
            "publish": a.publish("news", b"x"),
            "subscribe": a.subscribe_channel(b.node_id, "news"),
            "unsubscribe": a.unsubscribe_channel(b.node_id, "news"),
            "announce": a.announce_capabilities({"tags": ["t"]}),
            "send": stream.send([b"x"]),
            "send_with_retry": stream.send_with_retry([b"x"]),
            "shutdown": a.shutdown(),
        }
        outcomes = await asyncio.wait_for(asyncio.gather(*calls.values(), return_exceptions=True), 60)
        for name, outcome in zip(calls, outcomes):
            assert not isinstance(outcome, (asyncio.CancelledError, asyncio.TimeoutError)), name
            if isinstance(outcome, BaseException):
                assert isinstance(outcome, Exception), (name, outcome)
        assert outcomes[list(calls).index("poll")] == []
        assert outcomes[list(calls).index("shutdown")] == ()
        await close(b)

    asyncio.run(main())


def test_exit_hook_registered_before_import_awaits_qel():
    # Exit hooks run last-registered first, so a hook registered before `import qel` runs after the
    # module's own, when runtime threads may no longer enter the interpreter. Its awaitables must
    # still settle (value, mapped error and cancellation alike) and the process must end.
    from child_support import run_child

    code = """
        import atexit, asyncio, time

        def late():
            print("hook", time.monotonic(), flush=True)

            async def main():
                print("poll", await node.poll(1))
                try:
                    await node.push_to("127.0.0.1:9", "{}")
                except RuntimeError as e:
                    print("push_to", e)
                idle = AsyncQelZere(QelZere("127.0.0.1:0", PSK))
                try:
                    await asyncio.wait_for(idle.accept(1), 0.2)  # nobody comes: cancelled
                except asyncio.TimeoutError:
                    print("accept cancelled")
                print("shutdown", await node.shutdown(), await idle.shutdown())

            asyncio.run(main())

        atexit.register(late)

        from qel import AsyncQelZere, QelZere
        PSK = "42" * 32
        node = AsyncQelZere(QelZere("127.0.0.1:0", PSK))
        node.start()
    """
    status, out, err = run_child(code, timeout=60)
    ended = time.monotonic()
    assert status == 0, out + err
    lines = out.splitlines()
    assert lines[1:] == [
        "poll []",
        "push_to send: connection error: unknown peer",
        "accept cancelled",
        "shutdown () ()",
    ], out + err
    assert ended - float(lines[0].split()[1]) < 5, out  # from the hook's start to the process's end


def test_shutdown_ends_waiting_calls_and_later_ones_fail_at_once():
    async def main():
        qa, qb, a, b = await connected_pair()
        stream = a.open_stream(b.node_id, 3, window_bytes=1024)
        await stream.send([b"z" * 900])
        # Both wait: the handshake on a silent port, the send for credit nobody grants.
        silent = a.connect("127.0.0.1:9", b.public_key, 4242)
        waiting = stream.send_with_retry([b"z" * 900], 1_000_000)
        # The send is in its retry loop once its first attempt has been refused for want of credit.
        await until(lambda: a.stream_stats(b.node_id, 3).backpressure_events >= 1)
        started = time.monotonic()
        await a.shutdown()
        outcomes = await asyncio.wait_for(asyncio.gather(silent, waiting, return_exceptions=True), 5)
        assert time.monotonic() - started < 2.0
        assert isinstance(outcomes[0], RuntimeError) and "node is shut down" in str(outcomes[0])
        assert isinstance(outcomes[1], NotConnectedError)
        # Nothing new: a connect and a send fail without waiting for any peer.
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="node is shut down"):
            await a.connect(qb.local_addr, b.public_key, b.node_id)
        with pytest.raises(NotConnectedError):
            await stream.send([b"x"])
        assert time.monotonic() - started < 1.0
        # Membership requests and pushes too, in both faces (the QelZere still holds the shut-down
        # node): no 5 s wait for an Ack nobody reads, no push reported sent.
        qb.register_channel("news")
        refusals = [
            (lambda: a.subscribe_channel(b.node_id, "news"), ChannelError),
            (lambda: a.unsubscribe_channel(b.node_id, "news"), ChannelError),
            (lambda: a.push_to(qb.local_addr, "{}"), RuntimeError),
        ]
        blocking = [
            (lambda: qa.subscribe_channel(b.node_id, "news"), ChannelError),
            (lambda: qa.unsubscribe_channel(b.node_id, "news"), ChannelError),
            (lambda: qa.push_to(qb.local_addr, "{}"), RuntimeError),
        ]
        for call, exc in refusals + blocking:
            started = time.monotonic()
            with pytest.raises(exc, match="node is shut down"):
                outcome = call()
                if asyncio.iscoroutine(outcome) or asyncio.isfuture(outcome):
                    await asyncio.wait_for(outcome, 10)
            assert time.monotonic() - started < 1.0
        await close(b)
        qa.shutdown()
        qb.shutdown()

    asyncio.run(main())
