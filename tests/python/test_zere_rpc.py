"""Mesh RPC from Python: ZereRpc and AsyncZereRpc on two real nodes on 127.0.0.1 in one process,
serving plain functions and coroutines, the exact error texts, options, cancellation, deadlines,
streams and metrics."""

import asyncio
import threading
import time

import pytest

from qel import _qel
from zere_support import eventually, in_thread, join, pair

Z = _qel


@pytest.fixture(scope="module")
def nodes():
    server, client = pair()
    # Each side pins the other's identity from its signed announcement: reply channels are bound to it.
    for n in (server, client):
        n.announce_capabilities({"tags": []})
    assert eventually(lambda: client.node_id in server.find_nodes({}) and server.node_id in client.find_nodes({}))
    yield server, client
    client.shutdown()
    server.shutdown()


# The node ids of the pair (server, client), filled by the module's first fixture use.
_server_id = [0]
_client_id = [0]


@pytest.fixture(scope="module")
def rpcs(nodes):
    _server_id[0], _client_id[0] = nodes[0].node_id, nodes[1].node_id
    server, client = nodes
    return Z.ZereRpc(server), Z.ZereRpc(client), Z.AsyncZereRpc(server), Z.AsyncZereRpc(client)


_names = iter(range(10**6))


def fresh(prefix="svc"):
    return f"{prefix}-{next(_names)}"


def run(coro):
    return asyncio.run(coro)


# ---- the exception family and the error texts -------------------------------------------------------

def test_exception_family():
    names = ["RpcNoRouteError", "RpcTimeoutError", "RpcServerError", "RpcTransportError", "RpcCodecError",
             "RpcCapabilityDeniedError", "RpcCancelledError", "RpcAppError"]
    assert issubclass(Z.RpcError, Exception)
    for n in names:
        cls = getattr(Z, n)
        assert issubclass(cls, Z.RpcError) and cls.__module__ == "_qel"


def test_no_route_text_for_unknown_target_and_service(rpcs):
    _, c, _, ac = rpcs
    with pytest.raises(Z.RpcNoRouteError) as e:
        c.call(0x3039, "nothing", b"")
    assert str(e.value).startswith("qrpc:no_route: target=0x3039 reason=")
    assert len(e.value.args) == 1
    with pytest.raises(Z.RpcNoRouteError) as e:
        c.call_service("nobody-serves-this", b"")
    assert str(e.value).startswith("qrpc:no_route: target=0x0 reason=")
    assert "`qrpc:nobody-serves-this`" in str(e.value)

    async def main():
        with pytest.raises(Z.RpcNoRouteError):
            await ac.call(0x3039, "nothing", b"")
    run(main())


# ---- arguments and options ---------------------------------------------------------------------------

OPTION_ERRORS = [
    ({"cancel": Z.Cancellable(), "cancel_token": 5}, ValueError,
     "opts['cancel'] and opts['cancel_token'] are mutually exclusive; pass one or the other"),
    ({"cancel": 5}, TypeError, "opts['cancel'] must be a qel.Cancellable: "),
    ({"cancel_token": 0}, ValueError,
     "opts['cancel_token'] == 0 is the 'no token' sentinel; pass None or omit the key instead"),
    ({"cancel_token": -1}, TypeError, "opts['cancel_token'] must be a non-negative int: OverflowError: "),
    ({"deadline_ms": None}, TypeError, "deadline_ms must be int: TypeError: "),
    ({"stream_window_initial": "x"}, TypeError, "stream_window_initial must be int: TypeError: "),
    ({"stream_window": -1}, TypeError, "stream_window must be int: OverflowError: "),
    ({"request_window": 2**32}, TypeError, "request_window must be int: OverflowError: "),
    ({"request_headers": "abc"}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
    ({"request_headers": [("a", b"1", b"2")]}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
    ({"request_headers": [("a", "text")]}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
]


@pytest.mark.parametrize("opts,exc,text", OPTION_ERRORS)
def test_option_errors(rpcs, opts, exc, text):
    _, c, _, _ = rpcs
    with pytest.raises(exc) as e:
        c.call(1, "x", b"", opts)
    assert str(e.value).startswith(text)


def test_options_that_pass(rpcs):
    s, c, _, _ = rpcs
    name = fresh()
    seen = []

    def h(req):
        seen.append(req)
        return req

    with s.serve(name, h):
        target = _server_id[0]
        ok = [None, {}, {"unknown": object()}, {"cancel": Z.Cancellable(), "cancel_token": None},
              {"stream_window_initial": 4, "stream_window": "ignored"},
              {"request_headers": [("k", bytearray(b"v")), ("n", [1, 2, 3])]},
              {"cancel_token": 2**64 - 1}, {"deadline_ms": 10_000}]
        for opts in ok:
            assert c.call(target, name, b"ok", opts) == b"ok"


ARG_ERRORS = [
    ((-1, "s", b""), OverflowError),
    ((2**64, "s", b""), OverflowError),
    (("1", "s", b""), TypeError),
    ((1, 5, b""), TypeError),
    ((1, "s", bytearray(b"x")), TypeError),
    ((1, "s", "text"), TypeError),
    ((1, "s", b"", [("a", 1)]), TypeError),
]


@pytest.mark.parametrize("args,exc", ARG_ERRORS)
def test_argument_errors(rpcs, args, exc):
    _, c, _, ac = rpcs
    with pytest.raises(exc):
        c.call(*args)

    async def main():
        with pytest.raises(exc):
            ac.call(*args)
    run(main())


def test_awaitable_needs_running_loop_and_ignores_cancel_keys(rpcs):
    _, _, _, ac = rpcs
    with pytest.raises(RuntimeError):
        ac.call(1, "x", b"")

    async def main():
        # Neither read nor checked by the awaitable calls.
        fut = ac.call(0x3039, "x", b"", {"cancel": 5, "cancel_token": 0})
        with pytest.raises(Z.RpcNoRouteError):
            await fut
    run(main())


def test_constructor(nodes):
    s, _ = nodes
    with pytest.raises(TypeError):
        Z.ZereRpc(5)
    assert isinstance(Z.ZereRpc(mesh=s), Z.ZereRpc)
    from zere_support import node
    n = node()
    n.shutdown()
    for cls in (Z.ZereRpc, Z.AsyncZereRpc):
        with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
            cls(n)


# ---- unary round trips ---------------------------------------------------------------------------------

def test_unary_plain_and_coroutine_handlers_blocking_and_awaitable(rpcs):
    s, c, as_, ac = rpcs
    target = _server_id[0]
    plain, coro = fresh("plain"), fresh("coro")

    async def echo(req):
        await asyncio.sleep(0)
        return req

    with s.serve(plain, lambda req: req), as_.serve(coro, echo):
        for name in (plain, coro):
            assert c.call(target, name, b"") == b""
            big = bytes(range(256)) * 31 + b"x" * 64  # 8000 bytes
            assert len(big) == 8000 and c.call(target, name, big) == big

            async def main():
                return await asyncio.gather(ac.call(target, name, b"a"), ac.call(target, name, b""))
            assert run(main()) == [b"a", b""]
        assert c.find_service_nodes(plain) == [target]
        assert eventually(lambda: c.find_service_nodes(plain) == [target])
        assert ac.find_service_nodes("nobody-here") == []


def test_plain_handler_threads_keep_their_python_state(rpcs):
    # A pool thread keeps one interpreter thread state across the calls it serves, so per-thread Python
    # state (a threading.local connection, say) lasts beyond one call.
    s, c, _, _ = rpcs
    target, name = _server_id[0], fresh("local")
    local = threading.local()

    def count(req):
        local.n = getattr(local, "n", 0) + 1
        return b"%d %d" % (threading.get_ident(), local.n)

    with s.serve(name, count):
        seen = {}
        for _ in range(24):
            ident, n = c.call(target, name, b"").split()
            assert int(n) == seen.get(ident, 0) + 1  # each thread's count goes up by one per call
            seen[ident] = int(n)
    assert max(seen.values()) > 1


def test_handler_return_values(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    cases = [
        (lambda r: bytearray(b"ba"), b"ba"),
        (lambda r: [1, 2, 255], b"\x01\x02\xff"),
    ]
    for fn, want in cases:
        name = fresh()
        with s.serve(name, fn):
            assert c.call(target, name, b"") == want
    refused = [(lambda r: "text", "Python handler must return bytes: TypeError: "),
               (lambda r: None, "Python handler must return bytes: TypeError: "),
               (5, "Python handler raised: TypeError: ")]
    for fn, text in refused:
        name = fresh()
        with s.serve(name, fn):
            with pytest.raises(Z.RpcServerError) as e:
                c.call(target, name, b"")
            assert str(e.value).startswith("qrpc:server_error: status=0x0006 message=" + text)


FAILURES = [
    (ValueError("boom"), "qrpc:server_error: status=0x0006 message=Python handler raised: ValueError: boom"),
    (Z.RpcAppError(0x8000, b"bad"), "qrpc:server_error: status=0x8000 message=bad"),
    (Z.RpcAppError(0x8000, "bad request"), "qrpc:server_error: status=0x8000 message=bad request"),
    (Z.RpcAppError(9, b"\xffok"), "qrpc:server_error: status=0x0009 message=\ufffdok"),
    (Z.RpcAppError(70000, b"x"), "qrpc:server_error: status=0x0006 message=Python handler raised: RpcAppError: "),
    (Z.RpcAppError(0x8000), "qrpc:server_error: status=0x0006 message=Python handler raised: RpcAppError: 32768"),
]


@pytest.mark.parametrize("exc,text", FAILURES)
def test_handler_failures_plain_and_coroutine(rpcs, exc, text):
    s, c, as_, _ = rpcs
    target = _server_id[0]

    def plain(req):
        raise exc

    async def coro(req):
        raise exc

    for rpc, h, prefix in ((s, plain, "Python handler raised"), (as_, coro, "Python async handler raised")):
        name = fresh()
        with rpc.serve(name, h):
            with pytest.raises(Z.RpcServerError) as e:
                c.call(target, name, b"")
            assert str(e.value).startswith(text.replace("Python handler raised", prefix))
            assert len(e.value.args) == 1


def test_handler_timeout_then_next_call_answered(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    name = fresh()
    release = threading.Event()

    def h(req):
        if req == b"hang":
            release.wait(10)
        return req

    try:
        with s.serve(name, h, handler_timeout_ms=1500):
            t0 = time.monotonic()
            with pytest.raises(Z.RpcServerError) as e:
                c.call(target, name, b"hang")
            assert 1.4 < time.monotonic() - t0 < 5
            assert str(e.value) == ("qrpc:server_error: status=0x0006 message="
                                    "Python handler did not respond within 1500 ms")
            assert c.call(target, name, b"next") == b"next"
    finally:
        release.set()


def test_async_handler_timeout_after_answered_calls(rpcs):
    # The time-outs of a handler's runs share one timer: runs that ended before their time-out leave it
    # armed at a deadline nobody waits for, and a run that hangs afterwards still times out on time,
    # its coroutine cancelled; one served after a run that hung is answered.
    _, c, as_, _ = rpcs
    target = _server_id[0]
    name = fresh()
    cancelled = threading.Event()

    async def h(req):
        if req == b"hang":
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                cancelled.set()
                raise
        return req

    with as_.serve(name, h, handler_timeout_ms=600):
        for i in range(20):
            assert c.call(target, name, b"%d" % i) == b"%d" % i
        for _ in range(2):
            t0 = time.monotonic()
            with pytest.raises(Z.RpcServerError) as e:
                c.call(target, name, b"hang")
            assert 0.55 < time.monotonic() - t0 < 5
            assert str(e.value) == ("qrpc:server_error: status=0x0006 message="
                                    "Python async handler did not respond within 600 ms")
            assert cancelled.wait(5), "the timed-out coroutine was not cancelled"
            cancelled.clear()
            assert c.call(target, name, b"next") == b"next"


def test_deadline_and_cancellable(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    name = fresh()
    release = threading.Event()
    started = []

    def h(req):
        started.append(req)
        release.wait(10)
        return req

    try:
        with s.serve(name, h, handler_timeout_ms=0):
            t0 = time.monotonic()
            with pytest.raises(Z.RpcTimeoutError) as e:
                c.call(target, name, b"", {"deadline_ms": 300})
            assert time.monotonic() - t0 < 0.5 + 0.5  # margin for a loaded machine
            assert str(e.value).startswith("qrpc:timeout: elapsed_ms=")

            cancel = Z.Cancellable()
            assert not cancel.is_cancelled()
            t, box = in_thread(c.call, target, name, b"", {"cancel": cancel})
            # The cancel must meet a call in flight: its handler has started and holds the call.
            assert eventually(lambda: len(started) == 2)
            assert cancel.cancel() is None and cancel.cancel() is None
            with pytest.raises(Z.RpcCancelledError) as e:
                join(t, box)
            assert str(e.value) == "qrpc:cancelled: call cancelled by caller"
            # Latched: the next call using it is cancelled at once.
            t0 = time.monotonic()
            with pytest.raises(Z.RpcCancelledError):
                c.call(target, name, b"", {"cancel": cancel})
            assert time.monotonic() - t0 < 1.0
    finally:
        release.set()


def test_cancellable_guards_concurrent_calls(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    name = fresh()
    release = threading.Event()
    started = []
    with s.serve(name, lambda r: (started.append(r), release.wait(10), r)[2], handler_timeout_ms=0):
        try:
            cancel = Z.Cancellable()
            calls = [in_thread(c.call, target, name, b"", {"cancel": cancel}) for _ in range(2)]
            # Both calls are in flight (their handlers hold them) when the one token is cancelled.
            assert eventually(lambda: len(started) == 2)
            cancel.cancel()
            for t, box in calls:
                with pytest.raises(Z.RpcCancelledError):
                    join(t, box)
        finally:
            release.set()


def test_wait_for_expiry_cancels_coroutine_handler(rpcs):
    _, _, as_, ac = rpcs
    target = _server_id[0]
    name = fresh()
    state = {"cancelled": threading.Event(), "started": threading.Event()}

    async def handler(req):
        state["started"].set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            state["cancelled"].set()
            raise
        return req

    with as_.serve(name, handler):
        async def main():
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(ac.call(target, name, b""), 0.5)
        run(main())
        assert state["started"].is_set()
        assert state["cancelled"].wait(5), "the CANCEL did not reach the coroutine handler"


def test_awaitables_run_concurrently_with_coroutine_handler(rpcs):
    _, _, as_, ac = rpcs
    target = _server_id[0]
    name = fresh()

    async def slow(req):
        await asyncio.sleep(0.5)
        return req

    with as_.serve(name, slow):
        async def main():
            t0 = time.monotonic()
            out = await asyncio.gather(*(ac.call(target, name, bytes([i])) for i in range(20)))
            return out, time.monotonic() - t0
        out, elapsed = run(main())
        assert out == [bytes([i]) for i in range(20)]
        assert elapsed < 2.0


def test_blocking_call_lets_other_threads_run(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    name = fresh()
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0.001)  # the counting thread's pace

    with s.serve(name, lambda r: (time.sleep(0.3), r)[1]):  # a slow handler
        t = threading.Thread(target=count)
        t.start()
        before = counter[0]
        c.call(target, name, b"")
        stop.set()
        t.join()
        assert counter[0] - before > 10


# ---- serving -------------------------------------------------------------------------------------------------

def test_serve_refusals_and_handle(rpcs):
    s, c, as_, _ = rpcs
    name = fresh()
    h = s.serve(name, lambda r: r)
    assert not h.is_closed()
    for serve in (s.serve, s.serve_streaming, as_.serve_duplex, as_.serve_client_stream):
        with pytest.raises(Z.RpcError) as e:
            serve(name, lambda r: r)
        assert str(e.value) == f"serve failed: already serving service `{name}` on this node"
    assert h.close() is None and h.close() is None and h.is_closed()
    with s.serve(name, lambda r: r) as again:
        assert isinstance(again, Z.ServeHandle)
    assert again.is_closed()
    with pytest.raises(Z.RpcError) as e:
        s.serve("Echo", lambda r: r)
    assert str(e.value) == ("serve failed: invalid service name: invalid channel name format: "
                            "uppercase character 'E' not allowed — channel names are lowercase only")
    with pytest.raises(Z.RpcError) as e:
        s.serve("a" * 247, lambda r: r)
    assert str(e.value) == "serve failed: invalid service name: channel name too long (256 > 255)"
    with pytest.raises(Z.RpcError) as e:
        s.serve("a//b", lambda r: r)
    assert str(e.value).endswith("must not contain '//'")
    with pytest.raises(OverflowError):
        s.serve(fresh(), lambda r: r, handler_timeout_ms=-1)
    with pytest.raises(TypeError):
        s.serve(5, lambda r: r)


def test_dropping_the_handle_unregisters(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    name = fresh()
    h = s.serve(name, lambda r: r)
    assert c.call(target, name, b"x") == b"x"
    del h
    s.serve(name, lambda r: r).close()  # the name is free again


# ---- streams --------------------------------------------------------------------------------------------------

def test_server_streaming_plain_and_coroutine(rpcs):
    s, c, as_, ac = rpcs
    target = _server_id[0]
    plain, coro = fresh("st"), fresh("st")

    def chunks(req, sink):
        for i in range(64):
            assert sink.send(bytes([i]) * 8) is True

    async def achunks(req, sink):
        for i in range(64):
            sink.send(bytes([i]) * 8)
            await asyncio.sleep(0)

    with s.serve_streaming(plain, chunks), as_.serve_streaming(coro, achunks):
        for name in (plain, coro):
            stream = c.call_streaming(target, name, b"go", {"stream_window_initial": 8})
            assert stream.flow_controlled()
            got = list(stream)
            assert got == [bytes([i]) * 8 for i in range(64)]
            assert not stream.flow_controlled()
            with pytest.raises(Z.RpcError, match="^stream already closed$"):
                next(stream)

            async def main():
                st = await ac.call_streaming(target, name, b"go", {"stream_window_initial": 8})
                return [x async for x in st]
            assert run(main()) == [bytes([i]) * 8 for i in range(64)]


def test_stream_ended_with_status(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    name = fresh("st")

    def h(req, sink):
        sink.send(b"one")
        raise Z.RpcAppError(3, b"stopped")

    with s.serve_streaming(name, h):
        stream = c.call_streaming(target, name, b"")
        assert next(stream) == b"one"
        with pytest.raises(Z.RpcServerError) as e:
            next(stream)
        assert str(e.value) == "qrpc:server_error: status=0x0003 message=stopped"
        with pytest.raises(Z.RpcError, match="^stream already closed$"):
            next(stream)


def test_stream_close_ends_a_waiting_next(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    name = fresh("st")
    release = threading.Event()

    def h(req, sink):
        sink.send(b"first")
        release.wait(10)

    try:
        with s.serve_streaming(name, h, handler_timeout_ms=0):
            stream = c.call_streaming(target, name, b"")
            assert next(stream) == b"first"
            t, box = in_thread(lambda: next(stream, "ended"))
            time.sleep(0.2)  # a window for next() to begin waiting before the close
            stream.close()
            assert join(t, box, timeout=5) == "ended"
    finally:
        release.set()


def test_sink_send_argument(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    name = fresh("st")
    errors = []

    def h(req, sink):
        for bad in ("text", bytearray(b"x")):
            try:
                sink.send(bad)
            except TypeError as e:
                errors.append(e)
        sink.send(body=b"ok")

    with s.serve_streaming(name, h):
        assert list(c.call_streaming(target, name, b"")) == [b"ok"]
    assert len(errors) == 2


# ---- metrics and observer ---------------------------------------------------------------------------------------

# The histograms' upper bounds in ns (inclusive); a duration past the last is counted in the twelfth.
_BUCKET_BOUNDS_NS = [int(s * 1e9) for s in (0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10)]


def _bucket_of(ns):
    return next((i for i, bound in enumerate(_BUCKET_BOUNDS_NS) if ns <= bound), len(_BUCKET_BOUNDS_NS))


def test_metrics_buckets_and_observer(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    name = fresh("m")
    events = []
    # The observer is optional and may be named: set_observer() clears, like set_observer(None).
    c.set_observer()
    c.set_observer(observer=events.append)
    with pytest.raises(TypeError, match="^observer must be a callable or None$"):
        c.set_observer(5)

    def h(req):
        time.sleep(0.03 if req == b"fast" else 0.3)  # a handler fast or slow by its request
        return req

    def metrics_of(node_rpc):
        found = [m for m in node_rpc.metrics_snapshot().services if m.service == name]
        return found[0] if found else None

    # One call at a time, so that the growth of each side's duration sum is that call's own duration and
    # names the bucket it must have gone to: on a loaded machine a 30 ms handler's call can take far
    # longer than 30 ms, so the bucket follows from the measured duration, never from the handler's sleep.
    expected = {"caller": [0] * 12, "handler": [0] * 12}
    sums = {"caller": 0, "handler": 0}
    with s.serve(name, h):
        for n, (req, floor_ns) in enumerate([(b"fast", 30_000_000), (b"slow", 300_000_000)], start=1):
            assert c.call(target, name, req) == req
            assert eventually(lambda: (metrics_of(c) is not None and metrics_of(c).latency_count == n
                                       and metrics_of(s) is not None and metrics_of(s).handler_duration_count == n))
            totals = (("caller", metrics_of(c).latency_sum_ns), ("handler", metrics_of(s).handler_duration_sum_ns))
            for side, total in totals:
                took = total - sums[side]
                sums[side] = total
                assert took >= floor_ns, (side, req, took)
                expected[side][_bucket_of(took)] += 1
    assert eventually(lambda: len([e for e in events if e.method == name]) == 2)
    c.set_observer(None)
    fast, slow = [e for e in events if e.method == name]
    assert (fast.caller, fast.callee, fast.status_kind, fast.status_message, fast.direction) == (
        _client_id[0], target, "ok", None, "outbound")
    assert fast.request_bytes == 4 and fast.response_bytes == 4 and fast.ts_unix_ms > 0
    assert fast.latency_ms >= 30 and slow.latency_ms >= 300, (fast.latency_ms, slow.latency_ms)
    snap = c.metrics_snapshot()
    names = [m.service for m in snap.services]
    assert names == sorted(names, key=lambda n: n.encode())
    m = metrics_of(c)
    assert len(m.latency_buckets) == 12
    assert m.latency_buckets[11] == m.latency_count == m.calls_total == 2
    server = metrics_of(s)
    assert server.handler_invocations_total == 2 and len(server.handler_duration_buckets) == 12
    for side, cumulative in (("caller", m.latency_buckets), ("handler", server.handler_duration_buckets)):
        per_bucket = [cumulative[0]] + [cumulative[i] - cumulative[i - 1] for i in range(1, 12)]
        assert per_bucket == expected[side], (side, per_bucket, expected[side])




# ---- Ctrl-C ------------------------------------------------------------------------------------------------------

def test_ctrl_c_ends_blocked_call_and_stream_next():
    from child_support import run_child

    code = """
    import os, signal, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    from zere_support import pair, eventually
    from qel import _qel as Z
    # A process started in the background by a non-interactive shell inherits SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    s, c = pair()
    for n in (s, c):
        n.announce_capabilities({"tags": []})
    assert eventually(lambda: c.node_id in s.find_nodes({}) and s.node_id in c.find_nodes({}))
    rs, rc = Z.ZereRpc(s), Z.ZereRpc(c)
    hang = threading.Event()
    h1 = rs.serve("hung", lambda r: (hang.wait(30), r)[1], handler_timeout_ms=0)
    h2 = rs.serve_streaming("hung-stream", lambda r, sink: (sink.send(b"one"), hang.wait(30)), handler_timeout_ms=0)

    def interrupt_soon():
        time.sleep(0.5)  # the kill point: SIGINT while the calls wait
        os.kill(os.getpid(), signal.SIGINT)

    for what in ("call", "next"):
        stream = rc.call_streaming(s.node_id, "hung-stream", b"") if what == "next" else None
        if stream is not None:
            assert next(stream) == b"one"
        threading.Thread(target=interrupt_soon, daemon=True).start()
        t0 = time.monotonic()
        try:
            if stream is None:
                rc.call(s.node_id, "hung", b"")
            else:
                next(stream)
            print("not interrupted")
            sys.exit(1)
        except KeyboardInterrupt:
            took = time.monotonic() - t0 - 0.5
            assert took < 0.5, took
        if stream is not None:
            try:
                next(stream)
                sys.exit(2)
            except Z.RpcError as e:
                assert str(e) == "stream already closed"
    hang.set()
    print("ok")
    """
    import os
    status, out, err = run_child(code, os.path.dirname(os.path.abspath(__file__)), timeout=120)
    assert status == 0 and "ok" in out, (status, out, err)


# ---- client-streaming and duplex --------------------------------------------------------------------------------

def test_client_stream_and_duplex_plain_and_coroutine(rpcs):
    s, c, as_, _ = rpcs
    target = _server_id[0]
    seen = {}

    def concat(stream):
        seen["meta"] = (stream.call_id, stream.caller_origin, stream.headers)
        return b"".join(stream)

    async def aconcat(stream):
        return b"".join([chunk async for chunk in stream])

    def echo(stream, sink):
        for chunk in stream:
            sink.send(chunk.upper())

    async def aecho(stream, sink):
        async for chunk in stream:
            sink.send(chunk.upper())

    names = {k: fresh(k) for k in ("cs", "acs", "dx", "adx")}
    with s.serve_client_stream(names["cs"], concat), as_.serve_client_stream(names["acs"], aconcat), \
            s.serve_duplex(names["dx"], echo), as_.serve_duplex(names["adx"], aecho):
        for key in ("cs", "acs"):
            call = c.call_client_stream(target, names[key], {"request_headers": [("h", b"v")]})
            for part in (b"a", b"bc", b"", b"d"):
                assert call.send(part) is None
            assert call.finish() == b"abcd"
            with pytest.raises(Z.RpcError, match="^client-stream call already closed$"):
                call.send(b"late")
        assert seen["meta"][2] == [("h", b"v")]
        for key in ("dx", "adx"):
            call = c.call_duplex(target, names[key], {"request_window_initial": 8})
            with pytest.raises(Z.RpcError, match="^duplex call has sent nothing yet$"):
                next(call)
            got = []
            # The upload goes on a second thread while this one reads.
            t, box = in_thread(lambda: ([call.send(bytes([97 + i])) for i in range(16)], call.finish_sending()))
            got = list(call)
            join(t, box)
            assert got == [bytes([65 + i]) for i in range(16)]
            # The end of the response stream ends the call, both directions.
            with pytest.raises(Z.RpcError, match="^duplex call already closed$"):
                call.send(b"x")
            with pytest.raises(Z.RpcError, match="^duplex call already closed$"):
                next(call)
            call.close()


def test_client_close_mid_stream_ends_the_handlers_request_stream(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    name = fresh("cs")
    ended = threading.Event()

    def handler(stream):
        for _ in stream:
            pass
        ended.set()
        return b""

    with s.serve_client_stream(name, handler, handler_timeout_ms=0):
        call = c.call_client_stream(target, name)
        call.send(b"one")
        call.close()
        assert ended.wait(5), "the handler's request stream did not end"


def test_other_threads_run_while_handles_wait(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0.001)  # the counting thread's pace

    def slow_concat(stream):
        time.sleep(0.2)  # a slow handler
        return b"".join(stream)

    def slow_chunks(req, sink):
        time.sleep(0.2)  # a slow handler
        sink.send(b"late")

    cs, st = fresh("cs"), fresh("st")
    t = threading.Thread(target=count)
    t.start()
    try:
        with s.serve_client_stream(cs, slow_concat), s.serve_streaming(st, slow_chunks):
            call = c.call_client_stream(target, cs, {"request_window_initial": 1})
            call.send(b"a")
            before = counter[0]
            assert call.finish() == b"a"
            assert counter[0] - before > 10
            stream = c.call_streaming(target, st, b"")
            before = counter[0]
            assert next(stream) == b"late"
            assert counter[0] - before > 10
    finally:
        stop.set()
        t.join()


def test_blocked_observer_counts_dropped_events(rpcs):
    s, c, _, _ = rpcs
    target = _server_id[0]
    name = fresh("m")
    release = threading.Event()
    c.set_observer(lambda ev: release.wait(10))
    try:
        with s.serve(name, lambda r: r):
            before = c.metrics_snapshot().observer_dropped_total
            for _ in range(1100):  # more than the queue's 1024 while the callback is stuck
                c.call(target, name, b"")
            assert c.metrics_snapshot().observer_dropped_total > before
    finally:
        c.set_observer(None)
        release.set()
