"""The stream-call handles of mesh RPC from Python on two real nodes on 127.0.0.1: the split halves of
a duplex call, the awaitable client-stream and duplex handles, close and cancellation against waiting
operations, credit granted while a pull waits, and the handler time-out rules."""

import asyncio
import sys
import threading
import time

import pytest

from qel import _qel as Z
from zere_support import eventually, in_thread, join, pair


@pytest.fixture(scope="module")
def env():
    server, client = pair()
    for n in (server, client):
        n.announce_capabilities({"tags": []})
    assert eventually(lambda: client.node_id in server.find_nodes({}) and server.node_id in client.find_nodes({}))
    yield server.node_id, Z.ZereRpc(server), Z.ZereRpc(client), Z.AsyncZereRpc(server), Z.AsyncZereRpc(client)
    client.shutdown()
    server.shutdown()


_names = iter(range(10**6))


def fresh(prefix="h"):
    return f"{prefix}-{next(_names)}"


def upper_echo(stream, sink):
    for chunk in stream:
        sink.send(chunk.upper())


async def aupper_echo(stream, sink):
    async for chunk in stream:
        sink.send(chunk.upper())


def waiting_in(fn, *args):
    """Starts fn(*args) on a thread and returns once that thread waits inside the call with the
    interpreter lock released. The switch interval is made very long meanwhile, so the thread keeps the
    lock from its first step until the call itself lets go of it."""
    entered = threading.Event()

    def run():
        entered.set()
        return fn(*args)

    old = sys.getswitchinterval()
    sys.setswitchinterval(100)
    try:
        t, box = in_thread(run)
        while not entered.is_set():
            time.sleep(0.001)  # poll step: until the thread entered the call
    finally:
        sys.setswitchinterval(old)
    assert t.is_alive()
    return t, box


# ---- blocking: DuplexCall.into_split, DuplexSink, DuplexStream ------------------------------------------

def test_split_halves_on_two_threads(env):
    target, s, c, _, _ = env
    name = fresh()
    with s.serve_duplex(name, upper_echo):
        call = c.call_duplex(target, name, {"request_window_initial": 4})
        sink, stream = call.into_split()
        assert type(sink).__name__ == "DuplexSink" and type(stream).__name__ == "DuplexStream"
        assert sink.call_id() == stream.call_id() == call.call_id() != 0
        assert sink.flow_controlled() and call.flow_controlled()
        # The parent is spent; its close touches neither half.
        for op in (lambda: call.send(b"x"), call.finish_sending, call.into_split, lambda: next(call)):
            with pytest.raises(Z.RpcError, match="^duplex call already closed$"):
                op()
        assert call.close() is None

        def upload():
            for i in range(64):
                sink.send(b"%02d" % i if i % 2 else b"k%d" % i)
            return sink.finish()

        t, box = in_thread(upload)
        got = list(stream)
        assert join(t, box) is None
        assert got == [(b"%02d" % i if i % 2 else b"k%d" % i).upper() for i in range(64)]
        with pytest.raises(Z.RpcError, match="^duplex sink already closed$"):
            sink.send(b"late")
        with pytest.raises(Z.RpcError, match="^duplex sink already closed$"):
            sink.finish()
        with pytest.raises(Z.RpcError, match="^duplex stream already closed$"):
            next(stream)
        assert sink.close() is None and stream.close() is None
        assert sink.call_id() == call.call_id()


def test_split_after_finish_sending_and_the_ended_upload(env):
    target, s, c, _, _ = env
    name = fresh()

    def replies(stream, sink):
        chunks = list(stream)
        for chunk in chunks + [b"end"]:
            sink.send(chunk)

    with s.serve_duplex(name, replies):
        call = c.call_duplex(target, name, {"request_window_initial": 2})
        call.send(b"a")
        call.finish_sending()
        with pytest.raises(Z.RpcCodecError) as e:
            call.finish_sending()
        assert str(e.value) == "qrpc:codec_encode: finish_sending() called twice"
        sink, stream = call.into_split()
        # The ended upload has no credit source; the parent keeps what it had at open.
        assert not sink.flow_controlled() and call.flow_controlled()
        with pytest.raises(Z.RpcCodecError) as e:
            sink.send(b"b")
        assert str(e.value) == "qrpc:codec_encode: send() called after finish_sending()"
        with pytest.raises(Z.RpcError, match="^duplex sink already closed$"):
            sink.send(b"b")  # the refused send closed the sink only
        assert list(stream) == [b"a", b"end"]


def test_send_after_finish_sending_ends_the_call(env):
    target, s, c, _, _ = env
    name = fresh()
    release = threading.Event()

    def slow(stream, sink):
        sink.send(b"first")
        release.wait(10)

    with s.serve_duplex(name, slow, handler_timeout_ms=0):
        call = c.call_duplex(target, name)
        call.finish_sending()
        assert next(call) == b"first"
        with pytest.raises(Z.RpcCodecError, match="^qrpc:codec_encode: send\\(\\) called after finish_sending\\(\\)$"):
            call.send(b"x")
        with pytest.raises(Z.RpcError, match="^duplex call already closed$"):
            next(call)
        release.set()


def test_close_aborts_a_send_waiting_for_credit(env):
    target, s, c, _, _ = env
    cs, dx = fresh("cs"), fresh("dx")
    release = threading.Event()

    def never_reads(*args):
        release.wait(10)
        return b""

    with s.serve_client_stream(cs, never_reads, handler_timeout_ms=0), \
            s.serve_duplex(dx, lambda stream, sink: never_reads(), handler_timeout_ms=0):
        calls = [c.call_client_stream(target, cs, {"request_window_initial": 1})]
        duplex = c.call_duplex(target, dx, {"request_window_initial": 1})
        sink, stream = duplex.into_split()
        calls += [sink]
        for call in calls:
            call.send(b"one")  # the only credit
            t, box = waiting_in(call.send, b"two")
            call.close()
            with pytest.raises(Z.RpcError, match="^send aborted by close\\(\\)$"):
                join(t, box)
        stream.close()
        release.set()


def test_with_block_left_by_an_exception_closes_the_call(env):
    target, s, c, _, _ = env
    name = fresh()
    ended = threading.Event()

    def drain(stream, sink):
        for _ in stream:
            pass
        ended.set()

    with s.serve_duplex(name, drain, handler_timeout_ms=0):
        with pytest.raises(KeyError):
            with c.call_duplex(target, name) as call:
                call.send(b"x")
                raise KeyError("out")
        with pytest.raises(Z.RpcError, match="^duplex call already closed$"):
            call.send(b"y")
        assert ended.wait(5)


# ---- awaitable: AsyncClientStreamCall ---------------------------------------------------------------------

def test_async_client_stream(env):
    target, s, c, as_, ac = env
    name, hang = fresh("cs"), fresh("hang")

    async def concat(stream):
        return b"".join([chunk async for chunk in stream])

    release = threading.Event()

    def stuck(stream):
        next(stream, None)
        release.wait(10)
        return b""

    async def main():
        call = await ac.call_client_stream(target, name, {"request_window_initial": 8})
        assert type(call).__name__ == "AsyncClientStreamCall" and call.flow_controlled() and call.call_id() != 0
        assert await call.send(b"ab") == ()
        with pytest.raises(TypeError):
            call.send("text")  # refused at the call, nothing sent
        # Gathered sends run one after another on the handle's lock.
        assert await asyncio.gather(call.send(b"c"), call.send(b"d")) == [(), ()]
        assert await call.finish() in (b"abcd", b"abdc")
        for op in (lambda: call.send(b"x"), call.finish):
            with pytest.raises(Z.RpcError, match="^client-stream call already closed$"):
                await op()
        assert call.close() is None

        # No send: finish publishes the lone REQUEST and resolves to the empty body.
        empty = await ac.call_client_stream(target, name)
        assert not empty.flow_controlled()
        assert await empty.finish() == b""

        closed = await ac.call_client_stream(target, name)
        closed.aclose()  # never awaited: closed all the same
        with pytest.raises(Z.RpcError, match="^client-stream call already closed$"):
            await closed.send(b"x")
        assert await closed.aclose() == ()

        # A cancelled finish consumes the call and cancels it.
        stuck_call = await ac.call_client_stream(target, hang)
        await stuck_call.send(b"x")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stuck_call.finish(), 0.2)
        with pytest.raises(Z.RpcError, match="^client-stream call already closed$"):
            await stuck_call.send(b"y")

    with as_.serve_client_stream(name, concat), s.serve_client_stream(hang, stuck, handler_timeout_ms=0):
        asyncio.run(main())
        release.set()


# ---- awaitable: AsyncDuplexCall, AsyncDuplexSink, AsyncDuplexStream ----------------------------------------

def test_async_duplex_combined_and_split(env):
    target, s, c, as_, ac = env
    name, held = fresh("dx"), fresh("held")
    release = threading.Event()

    def holds(stream, sink):
        next(stream, None)
        release.wait(10)

    async def main():
        call = await ac.call_duplex(target, name, {"request_window_initial": 4})
        with pytest.raises(Z.RpcError, match="^duplex call has sent nothing yet$"):
            await call.__anext__()
        for part in (b"a", b"b", b"c"):
            assert await call.send(part) == ()
            assert await call.__anext__() == part.upper()
        assert await call.finish_sending() == ()
        with pytest.raises(Z.RpcCodecError, match="finish_sending\\(\\) called twice"):
            await call.finish_sending()
        assert [chunk async for chunk in call] == []
        with pytest.raises(Z.RpcError, match="^duplex call already closed$"):
            await call.send(b"x")

        # Split: the sink sends while the stream is read in another task.
        call = await ac.call_duplex(target, name, {"request_window_initial": 2})
        sink, stream = call.into_split()
        assert type(sink).__name__ == "AsyncDuplexSink" and type(stream).__name__ == "AsyncDuplexStream"
        assert sink.call_id() == stream.call_id() == call.call_id() and sink.flow_controlled()
        with pytest.raises(Z.RpcError, match="^duplex call already closed$"):
            call.into_split()
        with pytest.raises(Z.RpcError, match="^duplex call already closed$"):
            await call.send(b"x")
        with pytest.raises(StopAsyncIteration):
            await call.__anext__()
        assert call.close() is None

        async def upload():
            for i in range(32):
                await sink.send(b"p%d" % i)
            return await sink.finish()

        sent, got = await asyncio.gather(upload(), _collect(stream))
        assert sent == () and got == [b"P%d" % i for i in range(32)]
        with pytest.raises(Z.RpcError, match="^duplex sink already closed$"):
            await sink.send(b"late")
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

        # A split while a pull holds the call is refused; once the pull is done it succeeds.
        call = await ac.call_duplex(target, held)
        await call.send(b"x")
        pending = asyncio.ensure_future(call.__anext__())
        # The pull's body takes the handle's lock on a runtime thread; nothing tells when, so it gets a
        # generous moment (it then holds the lock until the close below).
        await asyncio.sleep(0.2)
        with pytest.raises(Z.RpcError, match="^duplex call busy \u2014 split during in-flight call$"):
            call.into_split()
        # close ends the waiting pull (the end of the iteration).
        call.close()
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(pending, 2)
        with pytest.raises(Z.RpcError, match="^duplex call already closed$"):
            call.into_split()

    with as_.serve_duplex(name, aupper_echo), s.serve_duplex(held, holds, handler_timeout_ms=0):
        asyncio.run(main())
        release.set()


async def _collect(it):
    return [chunk async for chunk in it]


def test_async_stream_pull_cancelled_by_a_timeout_cancels_the_call(env):
    target, s, c, _, ac = env
    name = fresh("dx")
    ended = threading.Event()

    def first_then_drain(stream, sink):
        for chunk in stream:
            sink.send(chunk)
            break
        for _ in stream:
            pass
        ended.set()

    async def main():
        call = await ac.call_duplex(target, name)
        sink, stream = call.into_split()
        await sink.send(b"one")
        assert await stream.__anext__() == b"one"
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0.1)
        # Neither half is closed by it, but the whole call is over in the call layer.
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(stream.__anext__(), 2)
        sink.close()
        stream.close()

    with s.serve_duplex(name, first_then_drain, handler_timeout_ms=0):
        asyncio.run(main())
        assert ended.wait(5), "the server's request stream did not end"


# ---- AsyncRpcStream: turns, grants during a pull, the end after errors and cancels --------------------------

def test_async_grant_during_a_pull_is_dropped(env):
    target, s, c, as_, ac = env
    name = fresh("st")
    go = threading.Event()

    def many(req, sink):
        go.wait(10)
        for i in range(40):
            sink.send(b"%d" % i)

    def emitted():
        for m in s.metrics_snapshot().services:
            if m.service.endswith(name):
                return m.streaming_chunks_emitted_total
        return 0

    async def main():
        stream = await ac.call_streaming(target, name, b"", {"stream_window_initial": 4})
        pull = stream.__anext__()  # holds the stream while it waits for chunk 0
        # The pull takes the stream's lock on a runtime thread: flow_controlled() answers False from then.
        assert eventually(lambda: stream.flow_controlled() is False)
        stream.grant(10)  # the pull holds the lock: not sent, not remembered
        go.set()
        assert await pull == b"0"
        # The handler spends the initial window of 4; a grant that was sent after all would show within
        # the next moment.
        assert eventually(lambda: emitted() >= 4)
        await asyncio.sleep(0.2)
        settled = emitted()
        assert settled < 14
        stream.grant(10)  # between pulls: sent
        assert eventually(lambda: emitted() == settled + 10)
        stream.close()

    with s.serve_streaming(name, many, handler_timeout_ms=0):
        asyncio.run(main())


def test_async_stream_pulls_take_turns_and_end_after_an_error(env):
    target, s, c, as_, ac = env
    name = fresh("st")

    def h(req, sink):
        for i in range(3):
            sink.send(b"%d" % i)
        raise Z.RpcAppError(3, b"stopped")

    async def main():
        stream = await ac.call_streaming(target, name, b"")
        # Three pulls at once: each waits its turn (none raises) and each gets one chunk.
        got = await asyncio.gather(stream.__anext__(), stream.__anext__(), stream.__anext__())
        assert sorted(got) == [b"0", b"1", b"2"]
        with pytest.raises(Z.RpcServerError):
            await stream.__anext__()
        for _ in range(2):  # emptied by the error: the end, again and again
            with pytest.raises(StopAsyncIteration):
                await stream.__anext__()

    with s.serve_streaming(name, h, handler_timeout_ms=0):
        asyncio.run(main())


def test_async_stream_after_a_cancelled_pull_ends_the_iteration(env):
    target, s, c, as_, ac = env
    name = fresh("st")
    release = threading.Event()

    def h(req, sink):
        sink.send(b"one")
        release.wait(10)

    async def main():
        stream = await ac.call_streaming(target, name, b"")
        assert await stream.__anext__() == b"one"
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0.1)
        # The cancel ended the call: the next pull reports the end, not an error at the call.
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(stream.__anext__(), 5)
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        stream.close()

    with s.serve_streaming(name, h, handler_timeout_ms=0):
        try:
            asyncio.run(main())
        finally:
            release.set()


# ---- serving: handler time-outs that overflow the clock, request headers in wire order ------------------

@pytest.mark.parametrize("timeout_ms", [0, 2**64 - 1, 2**63])
def test_handler_time_out_beyond_the_clock_is_far_away(env, timeout_ms):
    target, s, c, _, _ = env
    name = fresh()
    # A deadline that overflowed the clock would have passed already; it is 30 years away instead.
    with s.serve(name, lambda r: (time.sleep(0.2), r)[1], handler_timeout_ms=timeout_ms):  # a slow handler
        assert c.call(target, name, b"slow") == b"slow"


def test_request_headers_reach_the_handler_in_wire_order(env):
    target, s, c, as_, _ = env
    cs, dx = fresh("cs"), fresh("dx")
    seen = []
    headers = [("b", b"2"), ("a", b"1"), ("b", b"\x00\xff"), ("\u00e9", b"")]

    def record(stream, sink=None):
        seen.append(stream.headers)
        for _ in stream:
            pass
        return b""

    with s.serve_client_stream(cs, record), s.serve_duplex(dx, record):
        call = c.call_client_stream(target, cs, {"request_headers": headers})
        call.send(b"x")
        call.finish()
        call = c.call_duplex(target, dx, {"request_headers": headers, "request_window_initial": 3,
                                          "stream_window_initial": 5})
        call.finish_sending()
        assert list(call) == []
    assert seen[0] == headers
    assert seen[1] == [("qrpc-request-window-initial", b"3"), ("qrpc-stream-window-initial", b"5")] + headers


# ---- ResponseSinkSend after the handler's run -----------------------------------------------------------------

def _dropped(server, name):
    for m in server.metrics_snapshot().services:
        if m.service.endswith(name):
            return m.streaming_chunks_dropped_total
    return 0


@pytest.mark.parametrize("case", ["kept after return", "after a time-out"])
def test_sink_sends_after_the_run_are_true_and_counted(env, case):
    target, s, c, _, _ = env
    name = fresh("sk")
    kept = []
    late = threading.Event()
    results = []

    def h(req, sink):
        assert sink.send(b"first") is True
        kept.append(sink)
        if case == "after a time-out":
            late.wait(10)  # outlives the handler time-out; the call is over meanwhile
            results.extend(sink.send(b"late-%d" % i) for i in range(3))

    timeout = 300 if case == "after a time-out" else 0
    with s.serve_streaming(name, h, handler_timeout_ms=timeout):
        stream = c.call_streaming(target, name, b"")
        chunks = []
        with pytest.raises(Z.RpcError) if case == "after a time-out" else _no_error():
            for chunk in stream:
                chunks.append(chunk)
        assert chunks == [b"first"]
        before = _dropped(s, name)
        if case == "kept after return":
            results.extend(kept[0].send(b"late-%d" % i) for i in range(3))
        else:
            late.set()
            assert eventually(lambda: len(results) == 3)
        assert results == [True, True, True]
        assert eventually(lambda: _dropped(s, name) == before + 3)


class _no_error:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False
