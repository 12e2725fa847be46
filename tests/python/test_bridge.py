"""The module's own bridges, through the objects that ship: awaitables made by the module resolve on
the caller's loop, map errors, are dropped when cancelled and leave no descriptors behind; coroutine
handlers run on the one dispatcher thread, with their exceptions and cancellations mapped."""

import asyncio
import gc
import os
import threading

import pytest

from child_support import run_child
from qel import _qel as Z
from zere_support import eventually, pair, run_on_own_loop


def tasks():
    return Z.TasksAdapter.open(Z.Redex(), 4242)


@pytest.mark.asyncio
async def test_awaitable_resolves_on_the_callers_loop():
    t = tasks()
    a = Z.AsyncTasksAdapter(t)
    fut = a.wait_for_seq(a.create(1, "one", 1))
    assert isinstance(fut, asyncio.Future)
    assert fut.get_loop() is asyncio.get_running_loop()
    assert await asyncio.wait_for(fut, 30) is None


@pytest.mark.asyncio
async def test_awaitable_raises_the_mapped_error():
    a = Z.AsyncTasksAdapter(tasks())
    with pytest.raises(Z.CortexError, match="^wait_for_token: "):
        await asyncio.wait_for(a.wait_for_token(Z.WriteToken(1, 0), deadline_ms=10), 30)


def test_needs_a_running_loop():
    a = Z.AsyncTasksAdapter(tasks())
    with pytest.raises(RuntimeError):
        a.wait_for_seq(0)


def test_loops_come_and_go_without_keeping_descriptors():
    a = Z.AsyncTasksAdapter(tasks())

    def open_fds():
        return len(os.listdir("/proc/self/fd"))

    async def burst():
        seqs = [a.create(i, "x", i) for i in range(16)]
        assert await asyncio.gather(*(a.wait_for_seq(s) for s in seqs)) == [None] * 16
        a.wait_for_seq(seqs[-1])  # never awaited; completes after the loop closed

    run_on_own_loop(burst())
    gc.collect()
    before = open_fds()
    for _ in range(50):
        run_on_own_loop(burst())
    gc.collect()
    assert open_fds() <= before + 2


@pytest.fixture(scope="module")
def rpc():
    server, client = pair()
    for n in (server, client):
        n.announce_capabilities({"tags": []})
    assert eventually(lambda: client.node_id in server.find_nodes({}) and server.node_id in client.find_nodes({}))
    yield server.node_id, Z.AsyncZereRpc(server), Z.ZereRpc(client)
    client.shutdown()
    server.shutdown()


_names = iter(range(10**6))


def test_coroutine_handlers_run_on_the_one_dispatcher_thread(rpc):
    target, aserver, client = rpc
    name = "bridge%d" % next(_names)
    seen = []

    async def handler(req):
        await asyncio.sleep(0)
        seen.append(threading.current_thread().name)
        if req == b"fail":
            raise KeyError("k")
        if req == b"cancel":
            raise asyncio.CancelledError()
        return req.upper()

    with aserver.serve(name, handler):
        assert client.call(target, name, b"ok") == b"OK"
        with pytest.raises(Z.RpcServerError):
            client.call(target, name, b"fail")
        with pytest.raises(Z.RpcServerError, match="cancelled"):
            client.call(target, name, b"cancel")
    assert set(seen) == {"qel-py-async-dispatcher"}
    names = [t.name for t in threading.enumerate()]
    assert names.count("qel-py-async-dispatcher") == 1


def test_coroutine_handler_is_cancelled_when_its_time_runs_out(rpc):
    target, aserver, client = rpc
    name = "bridge%d" % next(_names)
    cancelled = threading.Event()

    async def slow(req):
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return req

    with aserver.serve(name, slow, handler_timeout_ms=100):
        with pytest.raises(Z.RpcError):
            client.call(target, name, b"x")
        assert cancelled.wait(30)


def test_the_dispatcher_has_stopped_before_the_interpreter_finalises():
    """At exit the dispatcher loop stops and its thread is waited for while the interpreter lock can
    still be had. Left running, a job the thread runs as finalisation begins is ended where it stands
    when it asks for the lock back, its native frames unwound without the lock: the debug allocator's
    fatal error, and an abort."""
    code = """
        import asyncio, atexit, sys, threading
        sys.path.insert(0, sys.argv[1])

        def last():  # registered before the module's own hook, so it runs after it
            alive = [t for t in threading.enumerate() if t.name == "qel-py-async-dispatcher" and t.is_alive()]
            print("dispatcher alive" if alive else "dispatcher stopped", flush=True)

        atexit.register(last)
        from zere_support import pair
        from qel import _qel as Z
        a, b = pair()

        async def echo(request):
            return request

        served = Z.AsyncZereRpc(b).serve("bridge.echo", echo)
        assert Z.ZereRpc(a).call(b.node_id, "bridge.echo", b"x") == b"x"
        print("served", flush=True)
    """
    status, out, err = run_child(code, os.path.dirname(os.path.abspath(__file__)))
    assert status == 0, err
    assert out.splitlines() == ["served", "dispatcher stopped"], (out, err)
