"""The awaitable stream handles and the response sink, row by row, on two real nodes on 127.0.0.1:
AsyncRpcStream (pull, close, grant, flow_controlled, aclose and their failures), the closed outcome and
the result of every awaitable method of AsyncClientStreamCall, AsyncDuplexCall, AsyncDuplexSink and
AsyncDuplexStream with their failures, and ResponseSinkSend.send (argument, result, dropped chunks).
Each row is one small scenario in a table; a row that needs a handler names it."""

import asyncio
import threading

import pytest

from qel import _qel as Z
from zere_support import eventually, pair


@pytest.fixture(scope="module")
def env():
    server, client = pair()
    for n in (server, client):
        n.announce_capabilities({"tags": []})
    assert eventually(lambda: client.node_id in server.find_nodes({}) and server.node_id in client.find_nodes({}))
    yield server.node_id, Z.ZereRpc(server), Z.AsyncZereRpc(client), Z.AsyncZereRpc(server)
    client.shutdown()
    server.shutdown()


_names = iter(range(10**6))


def fresh(prefix):
    return f"{prefix}-{next(_names)}"


def metric(server, name, field):
    for m in server.metrics_snapshot().services:
        if m.service.endswith(name):
            return getattr(m, field)
    return 0


def names(e, arg):
    """Whether a conversion error names its argument (in its text or in its notes)."""
    return any(arg in t for t in [str(e)] + list(getattr(e, "__notes__", [])))


async def raises(exc, awaitable_or_call, match=None):
    """Awaits (or calls, then awaits) and checks the exception and its text."""
    with pytest.raises(exc, match=match):
        await (awaitable_or_call() if callable(awaitable_or_call) else awaitable_or_call)


# ---- AsyncRpcStream ---------------------------------------------------------------------------------------
#
# Each row: (handler kind, async body(ctx)). ctx has `open(opts)` for a stream of the row's service, the
# server, the service name and `gate`, an event the handlers below wait on where they need to.


def three(req, sink):
    for i in range(3):
        sink.send(b"%d" % i)


def gated(ctx):
    def h(req, sink):
        sink.send(b"0")
        ctx.gate.wait(10)
        for i in range(1, 6):
            sink.send(b"%d" % i)
    return h


def many(ctx):
    def h(req, sink):
        for i in range(40):
            if not ctx.running:
                return
            sink.send(b"%d" % i)
    return h


def watched(ctx):
    # A coroutine handler: the caller's CANCEL reaching the server cancels it, which it reports.
    async def h(req, sink):
        sink.send(b"0")
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            ctx.cancelled.set()
            raise
    return h


def failing(req, sink):
    sink.send(b"0")
    raise Z.RpcAppError(7, b"no more")


async def three_chunks_then_the_end_again(ctx):
    stream = await ctx.open()
    assert stream.__aiter__() is stream
    assert [c async for c in stream] == [b"0", b"1", b"2"]
    for _ in range(2):
        await raises(StopAsyncIteration, stream.__anext__())


async def close_between_pulls_ends_the_iteration_and_cancels(ctx):
    stream = await ctx.open()
    assert await stream.__anext__() == b"0"
    assert stream.close() is None and stream.close() is None  # idempotent
    assert ctx.cancelled.wait(5), "close() sent no CANCEL"
    await raises(StopAsyncIteration, stream.__anext__())
    assert not stream.flow_controlled()


async def pull_holds(stream):
    """Until a pull holds a flow-controlled stream (it then answers False): the pull takes the handle
    on a runtime thread, later on a busy machine."""
    deadline = asyncio.get_running_loop().time() + 10
    while stream.flow_controlled():
        assert asyncio.get_running_loop().time() < deadline, "no pull took the stream"
        await asyncio.sleep(0.005)


async def close_while_a_pull_waits_keeps_that_pull(ctx):
    stream = await ctx.open({"stream_window_initial": 4})  # flow control tells when the pull holds it
    assert await stream.__anext__() == b"0"
    pending = asyncio.ensure_future(stream.__anext__())
    await pull_holds(stream)  # the pull holds the stream and waits for chunk 1
    assert stream.close() is None  # at once, the pull undisturbed
    ctx.gate.set()
    assert await asyncio.wait_for(pending, 5) == b"1"
    await raises(StopAsyncIteration, stream.__anext__())


async def flow_controlled_answers_between_pulls_only(ctx):
    stream = await ctx.open({"stream_window_initial": 4})
    assert stream.flow_controlled() is True
    assert await stream.__anext__() == b"0"
    assert stream.flow_controlled() is True  # the loop body: no pull holds the stream
    pending = asyncio.ensure_future(stream.__anext__())
    await pull_holds(stream)  # False once a pull holds it
    assert stream.flow_controlled() is False
    ctx.gate.set()
    assert await pending == b"1"
    assert [c async for c in stream] == [b"%d" % i for i in range(2, 6)]
    assert stream.flow_controlled() is False  # after the end
    closed = await ctx.open({"stream_window_initial": 4})
    closed.close()
    assert closed.flow_controlled() is False


async def grant_in_the_loop_body_is_sent_during_a_pull_it_is_not(ctx):
    stream = await ctx.open({"stream_window_initial": 4})
    assert await stream.__anext__() == b"0"
    # The handler sends until the initial window of 4 is spent, then waits for a grant.
    assert eventually(lambda: metric(ctx.server, ctx.name, "streaming_chunks_emitted_total") == 4)
    settled = metric(ctx.server, ctx.name, "streaming_chunks_emitted_total")
    assert stream.grant(3) is None
    assert eventually(lambda: metric(ctx.server, ctx.name, "streaming_chunks_emitted_total") == settled + 3)
    ctx.running = False
    stream.close()


async def grant_without_flow_control_sends_nothing(ctx):
    stream = await ctx.open()
    assert stream.flow_controlled() is False
    assert stream.grant(0) is None and stream.grant(5) is None
    assert stream.grant(n=2**32 - 1) is None
    for bad, exc in ((2**32, OverflowError), (-1, OverflowError), ("3", TypeError), (1.5, TypeError)):
        with pytest.raises(exc) as e:
            stream.grant(bad)
        if exc is TypeError:
            assert names(e.value, "'n'")
    with pytest.raises(TypeError):
        stream.grant()
    assert [c async for c in stream] == [b"0", b"1", b"2"]


async def a_timed_out_pull_cancels_the_call(ctx):
    stream = await ctx.open()
    assert await stream.__anext__() == b"0"
    await raises(asyncio.TimeoutError, asyncio.wait_for(stream.__anext__(), 0.1))
    assert ctx.cancelled.wait(5), "the cancelled pull sent no CANCEL"
    # The call is over in the call layer, the handle is not closed: the next pull ends the iteration.
    await raises(StopAsyncIteration, asyncio.wait_for(stream.__anext__(), 5))


async def an_error_status_raises_once_then_the_end(ctx):
    stream = await ctx.open()
    assert await stream.__anext__() == b"0"
    with pytest.raises(Z.RpcServerError) as e:
        await stream.__anext__()
    assert isinstance(e.value, Z.RpcError)
    for _ in range(2):
        await raises(StopAsyncIteration, stream.__anext__())
    assert stream.flow_controlled() is False and stream.grant(1) is None


async def aclose_resolves_to_the_empty_tuple_and_closes_unawaited(ctx):
    stream = await ctx.open()
    assert await stream.aclose() == ()
    await raises(StopAsyncIteration, stream.__anext__())
    other = await ctx.open()
    other.aclose()  # never awaited: closed all the same
    await raises(StopAsyncIteration, other.__anext__())


STREAM_ROWS = [
    (three, three_chunks_then_the_end_again),
    (watched, close_between_pulls_ends_the_iteration_and_cancels),
    (gated, close_while_a_pull_waits_keeps_that_pull),
    (gated, flow_controlled_answers_between_pulls_only),
    (many, grant_in_the_loop_body_is_sent_during_a_pull_it_is_not),
    (three, grant_without_flow_control_sends_nothing),
    (watched, a_timed_out_pull_cancels_the_call),
    (failing, an_error_status_raises_once_then_the_end),
    (three, aclose_resolves_to_the_empty_tuple_and_closes_unawaited),
]


class Ctx:
    pass


@pytest.mark.parametrize("handler,body", STREAM_ROWS, ids=[b.__name__ for _, b in STREAM_ROWS])
def test_async_rpc_stream(env, handler, body):
    target, s, ac, as_ = env
    ctx = Ctx()
    ctx.server, ctx.name, ctx.gate, ctx.running = s, fresh("st"), threading.Event(), True
    ctx.cancelled = threading.Event()
    h = handler(ctx) if handler in (gated, many, watched) else handler
    served = (as_ if asyncio.iscoroutinefunction(h) else s).serve_streaming(ctx.name, h, handler_timeout_ms=0)

    async def open_stream(opts=None):
        return await ac.call_streaming(target, ctx.name, b"", opts)

    ctx.open = open_stream
    with served:
        try:
            asyncio.run(body(ctx))
        finally:
            ctx.gate.set()
            ctx.running = False


def test_async_rpc_stream_outside_a_running_loop(env):
    target, s, ac, as_ = env
    name = fresh("st")
    with s.serve_streaming(name, three):
        async def opened():
            return await ac.call_streaming(target, name, b"")

        stream = asyncio.run(opened())
        with pytest.raises(RuntimeError):
            stream.__anext__()  # no running loop: raised by the call
        with pytest.raises(RuntimeError):
            stream.aclose()  # raised by the call, after closing the stream

        async def after():
            with pytest.raises(StopAsyncIteration):
                await stream.__anext__()

        asyncio.run(after())


# ---- the upload handles: every method's result and closed outcome ---------------------------------------

CS_CLOSED = "^client-stream call already closed$"
DX_CLOSED = "^duplex call already closed$"
SINK_CLOSED = "^duplex sink already closed$"


async def upload_echo(stream, sink=None):
    chunks = [c async for c in stream]
    if sink is None:
        return b"".join(chunks)
    for c in chunks:
        sink.send(c.upper())


def open_cs(ac, target, names):
    return ac.call_client_stream(target, names["cs"])


async def open_dx(ac, target, names):
    return await ac.call_duplex(target, names["dx"])


async def open_sink(ac, target, names):
    return (await ac.call_duplex(target, names["dx"])).into_split()[0]


async def open_down(ac, target, names):
    return (await ac.call_duplex(target, names["dx"])).into_split()[1]


# (handle, method, how it is called, what an open handle resolves to, the closed outcome)
METHOD_ROWS = [
    ("AsyncClientStreamCall", open_cs, "send", lambda h: h.send(b"a"), (), (Z.RpcError, CS_CLOSED)),
    ("AsyncClientStreamCall", open_cs, "finish", lambda h: h.finish(), b"", (Z.RpcError, CS_CLOSED)),
    ("AsyncDuplexCall", open_dx, "send", lambda h: h.send(b"a"), (), (Z.RpcError, DX_CLOSED)),
    ("AsyncDuplexCall", open_dx, "finish_sending", lambda h: h.finish_sending(), (), (Z.RpcError, DX_CLOSED)),
    ("AsyncDuplexCall", open_dx, "__anext__", None, None, (StopAsyncIteration, None)),
    ("AsyncDuplexSink", open_sink, "send", lambda h: h.send(b"a"), (), (Z.RpcError, SINK_CLOSED)),
    ("AsyncDuplexSink", open_sink, "finish", lambda h: h.finish(), (), (Z.RpcError, SINK_CLOSED)),
    ("AsyncDuplexStream", open_down, "__anext__", None, None, (StopAsyncIteration, None)),
]


@pytest.fixture(scope="module")
def uploads(env):
    target, s, ac, as_ = env
    names = {"cs": fresh("cs"), "dx": fresh("dx")}
    with s.serve_client_stream(names["cs"], lambda st: b"".join(st)), \
            s.serve_duplex(names["dx"], lambda st, sk: [sk.send(c.upper()) for c in st]):
        yield target, ac, names


@pytest.mark.parametrize("cls,opener,method,call,result,closed", METHOD_ROWS,
                         ids=[f"{r[0]}.{r[2]}" for r in METHOD_ROWS])
def test_upload_handle_methods(uploads, cls, opener, method, call, result, closed):
    target, ac, names = uploads

    async def main():
        h = await opener(ac, target, names)
        assert type(h).__name__ == cls
        if call is not None:
            assert await call(h) == result  # the empty tuple, never None; finish: the body
        # After close() (and after aclose(), awaited or not) with nothing pending: the closed outcome,
        # every time, without traffic.
        for closing in ("close", "aclose", "aclose unawaited"):
            h = await opener(ac, target, names)
            if closing == "close":
                assert h.close() is None
            elif closing == "aclose":
                assert await h.aclose() == ()
            else:
                h.aclose()
            for _ in range(2):
                again = (lambda: call(h)) if call is not None else h.__anext__
                await raises(closed[0], again, closed[1])
            assert await h.aclose() == ()

    asyncio.run(main())


# ---- the upload handles' failures, row by row --------------------------------------------------------------

async def finish_then_send_and_finish_are_closed(ac, target, names):
    call = await ac.call_client_stream(target, names["cs"])
    await call.send(b"ab")
    assert await call.finish() == b"ab"
    await raises(Z.RpcError, call.finish, CS_CLOSED)
    await raises(Z.RpcError, lambda: call.send(b"x"), CS_CLOSED)


async def a_failed_finish_consumes_the_call(ac, target, names):
    call = await ac.call_client_stream(target, names["bad_cs"])
    await call.send(b"x")
    await raises(Z.RpcServerError, call.finish)
    await raises(Z.RpcError, lambda: call.send(b"y"), CS_CLOSED)
    await raises(Z.RpcError, call.finish, CS_CLOSED)


async def a_second_finish_sending_is_a_codec_error_and_the_call_reads_on(ac, target, names):
    call = await ac.call_duplex(target, names["dx"])
    await call.send(b"a")
    assert await call.finish_sending() == ()
    await raises(Z.RpcCodecError, call.finish_sending, "finish_sending\\(\\) called twice$")
    assert [c async for c in call] == [b"A"]
    await raises(Z.RpcError, lambda: call.send(b"x"), DX_CLOSED)


async def a_send_after_finish_sending_ends_the_whole_call(ac, target, names):
    call = await ac.call_duplex(target, names["dx"])
    await call.send(b"a")
    await call.finish_sending()
    await raises(Z.RpcCodecError, lambda: call.send(b"b"), "send\\(\\) called after finish_sending\\(\\)$")
    await raises(StopAsyncIteration, call.__anext__)
    await raises(Z.RpcError, lambda: call.send(b"c"), DX_CLOSED)
    await raises(Z.RpcError, call.finish_sending, DX_CLOSED)


async def an_error_response_raises_once_on_each_reader(ac, target, names):
    for split in (False, True):
        call = await ac.call_duplex(target, names["bad_dx"])
        await call.send(b"a")
        reader = call.into_split()[1] if split else call
        await raises(Z.RpcServerError, reader.__anext__)
        for _ in range(2):
            await raises(StopAsyncIteration, reader.__anext__)
        if not split:  # the end of the response side ends the upload side too
            await raises(Z.RpcError, lambda: call.send(b"b"), DX_CLOSED)


async def the_sink_finishes_and_its_stream_reads_on(ac, target, names):
    sink, stream = (await ac.call_duplex(target, names["dx"])).into_split()
    await sink.send(b"a")
    await sink.send(b"b")
    assert await sink.finish() == ()
    await raises(Z.RpcError, lambda: sink.send(b"c"), SINK_CLOSED)
    await raises(Z.RpcError, sink.finish, SINK_CLOSED)
    assert [c async for c in stream] == [b"A", b"B"]


async def a_send_waits_for_a_pending_pull_of_the_unsplit_call(ac, target, names):
    call = await ac.call_duplex(target, names["dx"])
    await call.send(b"a")
    order = []

    async def pull():
        order.append(await call.__anext__())

    async def send():
        await asyncio.sleep(0.05)  # after the pull has taken the call
        await call.send(b"b")
        order.append("sent")

    await asyncio.gather(pull(), send())
    assert order == [b"A", "sent"]
    await call.finish_sending()
    assert [c async for c in call] == [b"B"]


FAILURE_ROWS = [
    finish_then_send_and_finish_are_closed,
    a_failed_finish_consumes_the_call,
    a_second_finish_sending_is_a_codec_error_and_the_call_reads_on,
    a_send_after_finish_sending_ends_the_whole_call,
    an_error_response_raises_once_on_each_reader,
    the_sink_finishes_and_its_stream_reads_on,
    a_send_waits_for_a_pending_pull_of_the_unsplit_call,
]


@pytest.mark.parametrize("row", FAILURE_ROWS, ids=[r.__name__ for r in FAILURE_ROWS])
def test_upload_handle_failures(env, row):
    target, s, ac, as_ = env
    names = {"cs": fresh("cs"), "dx": fresh("dx"), "bad_cs": fresh("bcs"), "bad_dx": fresh("bdx")}

    def bad_cs(stream):
        for _ in stream:
            pass
        raise Z.RpcAppError(9, b"refused")

    def bad_dx(stream, sink):
        next(stream, None)
        raise Z.RpcAppError(9, b"refused")

    with s.serve_client_stream(names["cs"], lambda st: b"".join(st)), \
            s.serve_duplex(names["dx"], lambda st, sk: [sk.send(c.upper()) for c in st]), \
            s.serve_client_stream(names["bad_cs"], bad_cs), s.serve_duplex(names["bad_dx"], bad_dx):
        asyncio.run(row(ac, target, names))


# ---- ResponseSinkSend.send --------------------------------------------------------------------------------

class Chunk(bytes):
    pass


SEND_ROWS = [
    # (what is sent, by keyword, what the caller receives or the error)
    (b"plain", False, b"plain"),
    (b"", False, b""),  # an empty chunk is a chunk, not the end
    (Chunk(b"sub"), False, b"sub"),  # a bytes subclass is accepted
    (b"kw", True, b"kw"),
    ("text", False, TypeError),
    (bytearray(b"ba"), False, TypeError),
    (memoryview(b"mv"), False, TypeError),
    (None, False, TypeError),
]


@pytest.mark.parametrize("coroutine", [False, True], ids=["plain", "coroutine"])
def test_sink_send_rows(env, coroutine):
    target, s, ac, as_ = env
    name = fresh("sk")
    seen = []

    def body(sink):
        for value, by_keyword, want in SEND_ROWS:
            try:
                got = sink.send(body=value) if by_keyword else sink.send(value)
                seen.append(got)
            except TypeError as e:
                seen.append(("TypeError", names(e, "'body'")))

    def plain(req, sink):
        body(sink)

    async def coro(req, sink):
        body(sink)

    served = as_.serve_streaming(name, coro) if coroutine else s.serve_streaming(name, plain)

    async def main():
        return [c async for c in await ac.call_streaming(target, name, b"")]

    with served:
        got = asyncio.run(main())
    assert got == [want for _, _, want in SEND_ROWS if isinstance(want, bytes)]
    expected = [True if isinstance(want, bytes) else ("TypeError", True) for _, _, want in SEND_ROWS]
    assert seen == expected


def test_sink_send_past_a_full_queue_is_true_and_counted(env):
    target, s, ac, as_ = env
    name = fresh("full")
    results = []
    done = threading.Event()

    def flood(req, sink):
        results.extend(sink.send(b"%d" % i) for i in range(1100))
        done.set()

    async def main():
        stream = await ac.call_streaming(target, name, b"", {"stream_window_initial": 1})
        assert done.wait(10)
        dropped = metric(s, name, "streaming_chunks_dropped_total")
        stream.close()
        return dropped

    with s.serve_streaming(name, flood, handler_timeout_ms=0):
        dropped = asyncio.run(main())
    assert results == [True] * 1100
    # The pump holds at most the chunk it waits to send (one credit granted): the queue took 1024.
    assert 1100 - 1024 - 2 <= dropped <= 1100 - 1024


def test_streaming_handler_that_sends_nothing_gives_only_the_end(env):
    target, s, ac, as_ = env
    name = fresh("none")

    async def main():
        return [c async for c in await ac.call_streaming(target, name, b"")]

    for ret in (None, b"ignored", 42, object()):
        with s.serve_streaming(name, lambda req, sink, r=ret: r):
            assert asyncio.run(main()) == []


def test_async_rpc_stream_members():
    # The class's members, in order, with their texts; no constructor, no iterator or context protocol.
    cls = Z.AsyncRpcStream
    with pytest.raises(TypeError):
        cls()
    for absent in ("__iter__", "__next__", "__enter__", "__exit__", "__aenter__", "__aexit__"):
        assert not hasattr(cls, absent), absent
    docs = {
        "grant": "Grant `n` additional flow-control credits to the server's\npump. No-op if the call didn't set "
                 "`stream_window_initial`.\nSync \u2014 uses `try_lock` so it never blocks waiting on an\n"
                 "in-flight pull; if the lock is held it skips (the next pull\nwill observe whatever the "
                 "substrate-side state already is).",
        "flow_controlled": "`True` if the call set `stream_window_initial`. Sync via\n`try_lock`; conservatively "
                           "returns `false` if the lock is\nheld by an in-flight pull.",
        "close": "Close the stream; emits CANCEL to the server (best-effort).\nIdempotent. Sync \u2014 sets the "
                 "`closed` flag and best-effort\ndrops the inner stream. An in-flight pull observes the\nflag on "
                 "its next check.",
        "aclose": "Async alias for :meth:`close` so users can write\n``await stream.aclose()`` for consistency "
                  "with other\nasync iterator types.",
    }
    for name, text in docs.items():
        doc = getattr(cls, name).__doc__
        assert doc.split("\n--\n\n", 1)[-1] == text, name
    assert list(n for n in vars(cls) if n in docs) == list(docs)
    assert Z.AsyncRpcStream.grant.__text_signature__ == "(self, /, n)"
