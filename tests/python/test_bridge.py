import asyncio
import threading

import pytest

probe = pytest.importorskip("_qel_bridge_probe")


@pytest.mark.asyncio
async def test_awaitable_resolves_on_the_callers_loop():
    fut = probe.sleep_value(5, 42)
    assert isinstance(fut, asyncio.Future)
    assert fut.get_loop() is asyncio.get_running_loop()
    assert await asyncio.wait_for(fut, 30) == 42
    assert await asyncio.wait_for(probe.sleep_empty(1), 30) == ()


@pytest.mark.asyncio
async def test_awaitable_raises_mapped_error_and_panic():
    with pytest.raises(ValueError, match="^boom$"):
        await asyncio.wait_for(probe.sleep_raise(1, "boom"), 30)
    panic = probe.panic_type()
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    # Awaited directly: wrapped in a task, a BaseException would also stop the loop.
    with pytest.raises(panic, match="probe operation failed"):
        await probe.sleep_panic(1)


def test_cancelling_the_future_drops_the_operation():
    # Many rounds, each on a fresh loop, cancelled after 0 to 15 yields, so that the abort (sent when
    # the loop runs the done callback) lands at every point of the task's life: before the runtime
    # has started it, on its way to its first wait, and once it waits. In every round the operation
    # must be dropped (never begun, or left at its wait) and never run to its end.
    async def one_round(yields):
        finished0, dropped0 = probe.counters()
        fut = probe.sleep_value(60_000, 1)
        for _ in range(yields):
            await asyncio.sleep(0)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 30
        while probe.counters()[1] == dropped0 and loop.time() < deadline:
            await asyncio.sleep(0.001)
        return (finished0, dropped0 + 1), probe.counters()

    for i in range(480):
        expected, seen = asyncio.run(one_round(i % 16))
        assert seen == expected, f"round {i} (cancelled after {i % 16} yields)"


@pytest.mark.asyncio
async def test_cancelling_the_awaiting_task():
    task = asyncio.ensure_future(probe.sleep_value(60_000, 1))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def test_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        probe.sleep_value(1, 1)


def test_two_loops_in_two_threads():
    results = {}

    def run(tag):
        async def go():
            return await asyncio.wait_for(probe.sleep_value(5, tag), 30)

        results[tag] = asyncio.run(go())

    ts = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    assert results == {0: 0, 1: 1}


def test_dispatched_coroutines():
    async def ok(x):
        await asyncio.sleep(0)
        return (x, threading.current_thread().name)

    assert probe.run_handler(ok(3), 30_000) == (3, "qel-py-async-dispatcher")

    async def fails():
        raise KeyError("k")

    with pytest.raises(KeyError):
        probe.run_handler(fails(), 30_000)

    async def self_cancel():
        raise asyncio.CancelledError()

    with pytest.raises(RuntimeError, match="^async handler coroutine was cancelled$"):
        probe.run_handler(self_cancel(), 30_000)
    names = [t.name for t in threading.enumerate()]
    assert names.count("qel-py-async-dispatcher") == 1


def test_dispatched_coroutine_is_cancelled_when_the_wait_is_dropped():
    seen = threading.Event()

    async def slow():
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            seen.set()
            raise

    with pytest.raises(RuntimeError, match="deadline elapsed"):
        probe.run_handler(slow(), 50)
    assert seen.wait(30)


def test_loops_come_and_go_without_keeping_descriptors():
    # Every loop that awaits gets one watched descriptor for its deliveries; it goes with the loop,
    # also when the loop closed with an outcome nobody awaited (retired when the next loop starts).
    import gc
    import os

    def open_fds():
        return len(os.listdir("/proc/self/fd"))

    async def burst():
        values = await asyncio.gather(*(probe.sleep_value(1, i) for i in range(16)))
        assert values == list(range(16))
        probe.sleep_value(1, 0)  # never awaited; completes after the loop closed

    asyncio.run(burst())
    gc.collect()
    before = open_fds()
    for _ in range(50):
        asyncio.run(burst())
    gc.collect()
    assert open_fds() <= before + 2
