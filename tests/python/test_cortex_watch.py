"""Live watches of the tasks and memories models, the awaitable adapters, and how every live iterator
(task and memory watches, RedEX tails; blocking and awaitable) ends."""

import asyncio
import threading
import time

import pytest

from qel import _qel as Z
from test_cortex import token_class  # noqa: F401 - the module's WriteToken, or a stand-in
from wait_support import eventually


@pytest.fixture
def redex():
    return Z.Redex()


@pytest.fixture
def tasks(redex):
    t = Z.TasksAdapter.open(redex, 7)
    yield t
    t.close()


def ids(batch):
    return [x.id for x in batch]


def next_in_thread(it):
    """Runs next(it) on a thread; returns a function that joins it (at most `timeout` s) and gives the
    outcome: the batch, "stop", or the exception."""
    out = {}

    def run():
        try:
            out["v"] = next(it)
        except StopIteration:
            out["v"] = "stop"
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["v"] = e

    th = threading.Thread(target=run, daemon=True)
    th.start()

    def join(timeout=1.0):
        th.join(timeout)
        assert not th.is_alive(), "the pull did not end"
        return out["v"]

    join.done = lambda: "v" in out
    return join


# ---- watch semantics --------------------------------------------------------------------------------


def test_watch_yields_current_result_then_changes_only(tasks):
    it = tasks.watch_tasks(title_contains="report")
    assert next(it) == []
    join = next_in_thread(it)
    tasks.create(5, "no match", 1)  # outside the filter: nothing published
    tasks.create(3, "Report b", 2)
    tasks.create(1, "report a", 3)
    batch = join(5)
    assert ids(batch) in ([3], [1, 3])  # ordered by id; the two creates may come as one result
    if ids(batch) == [3]:
        assert ids(next(it)) == [1, 3]
    seq = tasks.rename(3, "report b2", 4)
    assert [(t.id, t.title) for t in next(it)] == [(1, "report a"), (3, "report b2")]
    tasks.wait_for_seq(seq)
    # Two writes before the next pull: the reader is handed the newest result, never a queue of stale
    # ones. The watch re-evaluates once per burst, so on a busy machine it may have published the first
    # write's result before it folded the second (wait_for_seq waits for the fold, not for the watch):
    # then that one result comes first, and the next is the one after both.
    tasks.rename(1, "report x", 5)
    tasks.wait_for_seq(tasks.rename(1, "report y", 6))
    titles = [t.title for t in next(it)]
    if titles == ["report x", "report b2"]:
        titles = [t.title for t in next(it)]
    assert titles == ["report y", "report b2"]
    it.close()
    with pytest.raises(StopIteration):
        next(it)
    assert list(it) == []


def test_limit_zero_and_snapshot_and_watch(tasks):
    tasks.wait_for_seq(tasks.create(2, "b", 1))
    zero = tasks.watch_tasks(limit=0)
    assert next(zero) == []
    snap, it = tasks.snapshot_and_watch_tasks(status="pending")
    assert ids(snap) == [2] and type(it).__name__ == "TaskWatchIter"
    join = next_in_thread(it)
    time.sleep(0.05)  # a window for the watcher to begin waiting
    tasks.create(1, "a", 2)
    assert ids(join(5)) == [1, 2]
    # A change undone with identical fields after the first emission is passed on.
    tasks.wait_for_seq(tasks.delete(1))
    assert ids(next(it)) == [2]
    join_zero = next_in_thread(zero)
    zero.close()
    assert join_zero() == "stop"
    it.close()


def test_closing_the_adapter_ends_its_watches_after_the_last_result(redex):
    m = Z.MemoriesAdapter.open(redex, 1)
    it = m.watch_memories(tag="t")
    assert next(it) == []
    m.wait_for_seq(m.store(1, "c", ["t"], "s", 1))
    m.close()
    rest = []
    started = time.monotonic()
    for batch in it:
        rest.append(ids(batch))
    assert time.monotonic() - started < 1.0
    assert rest[-1:] == [[1]]


def test_awaitable_adapters_share_the_model(redex, tasks):
    async def main():
        a = Z.AsyncTasksAdapter(tasks=tasks)
        seq = a.create(1, "one", 1)
        assert type(seq) is int
        assert await a.wait_for_seq(seq) is None
        assert ids(tasks.list_tasks()) == [1] and a.count() == 1
        with pytest.raises(ValueError):
            a.watch_tasks(status="bad")  # raised by the call, nothing awaited
        snap, it = await a.snapshot_and_watch_tasks(status="pending")
        assert ids(snap) == [1] and type(it).__name__ == "AsyncTaskWatchIter"
        pending = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.05)
        tasks.create(2, "two", 2)
        assert ids(await asyncio.wait_for(pending, 5)) == [1, 2]
        w = await a.watch_tasks()
        assert ids(await w.__anext__()) == [1, 2]
        assert await w.aclose() is None
        with pytest.raises(StopAsyncIteration):
            await w.__anext__()
        a.close()
        with pytest.raises(Z.CortexError, match="^create failed: adapter closed"):
            tasks.create(3, "x", 3)
        with pytest.raises(TypeError):
            Z.AsyncTasksAdapter(42)
        with pytest.raises(TypeError):
            Z.AsyncMemoriesAdapter(tasks)

    asyncio.run(main())
    with pytest.raises(RuntimeError):
        Z.AsyncTasksAdapter(tasks).wait_for_seq(0)  # no running loop


def test_awaitable_memories_and_token_waits(redex):
    m = Z.MemoriesAdapter.open(redex, 9)

    async def main():
        a = Z.AsyncMemoriesAdapter(m)
        seq = a.store(1, "c", ("x",), "s", 1)
        assert await a.wait_for_seq(seq) is None
        assert await a.wait_for_token(Z.WriteToken(9, seq), 0) is None
        # Decided at the call: a token the fold applies before the await still times out.
        later = a.store(2, "d", [], "s", 2)
        deciding = a.wait_for_token(Z.WriteToken(9, later + 1), deadline_ms=0)
        with pytest.raises(Z.CortexError, match="^wait_for_token: read-your-writes wait timed out$"):
            await deciding
        with pytest.raises(Z.CortexError, match="^wait_for_token: token origin 0000000000000001 != adapter origin"):
            await a.wait_for_token(Z.WriteToken(1, seq), 0)
        # 1024 pending waits hold every place; the 1025th is refused, a poll is not.
        waits = [asyncio.ensure_future(a.wait_for_token(Z.WriteToken(9, 10**6), 60_000)) for _ in range(1024)]

        async def saturated():
            # A wait on an applied token ends at once and keeps no place: refused only once all are held.
            try:
                await a.wait_for_token(Z.WriteToken(9, seq), 60_000)
                return False
            except Z.CortexError as e:
                if "saturated" not in str(e):
                    raise
                return True

        async def until(want):
            deadline = time.monotonic() + 10
            while await saturated() is not want:
                assert time.monotonic() < deadline, f"the wait-queue never became {'full' if want else 'free'}"
                await asyncio.sleep(0.005)

        await until(True)  # the 1024 waits have all taken their places
        with pytest.raises(Z.CortexError, match="^wait_for_token: read-your-writes wait-queue saturated; retry later$"):
            await a.wait_for_token(Z.WriteToken(9, seq), 60_000)
        assert await a.wait_for_token(Z.WriteToken(9, seq), 0) is None
        for w in waits:
            w.cancel()
        await asyncio.gather(*waits, return_exceptions=True)
        await until(False)
        assert await a.wait_for_token(Z.WriteToken(9, seq), 1000) is None  # the places came back
        a.close()
        with pytest.raises(Z.CortexError, match="^wait_for_token: fold task stopped before reaching token seq"):
            await a.wait_for_token(Z.WriteToken(9, 10**6))

    asyncio.run(main())


# ---- every live iterator ends on close, adapter close and file close ----------------------------------


def make_source(kind, redex):
    """(iterator, close_source): a live iterator whose first item is already taken, so the next pull
    waits; close_source ends what feeds it (adapter or file close)."""
    if kind.startswith("task"):
        t = Z.TasksAdapter.open(redex, 1)
        if kind == "task":
            it = t.watch_tasks()
            next(it)
            return it, t.close
        return Z.AsyncTasksAdapter(t), t.close
    if kind.startswith("memory"):
        m = Z.MemoriesAdapter.open(redex, 1)
        if kind == "memory":
            it = m.watch_memories()
            next(it)
            return it, m.close
        return Z.AsyncMemoriesAdapter(m), m.close
    f = redex.open_file("tail/" + kind)
    f.append(b"x")
    if kind == "tail":
        it = f.tail()
        next(it)
        return it, f.close
    return Z.AsyncRedexFile(f), f.close


async def open_async(source, kind):
    if kind == "task_async":
        it = await source.watch_tasks()
    elif kind == "memory_async":
        it = await source.watch_memories()
    else:
        it = await source.tail()
    await it.__anext__()
    return it


@pytest.mark.parametrize("kind", ["task", "memory", "tail"])
@pytest.mark.parametrize("ending", ["close", "source"])
def test_blocking_iterators_end_promptly(redex, kind, ending):
    it, close_source = make_source(kind, redex)
    join = next_in_thread(it)
    time.sleep(0.1)  # a window for next() to begin waiting before the end
    (it.close if ending == "close" else close_source)()
    assert join(1.0) == "stop"
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize("kind", ["task_async", "memory_async", "tail_async"])
@pytest.mark.parametrize("ending", ["close_thread", "aclose", "cancel", "source"])
def test_async_iterators_end_promptly(redex, kind, ending):
    source, close_source = make_source(kind, redex)

    async def main():
        it = await open_async(source, kind)
        if ending == "cancel":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(it.__anext__(), 0.1)
        else:
            pending = asyncio.ensure_future(it.__anext__())
            await asyncio.sleep(0.1)
            if ending == "close_thread":
                threading.Thread(target=it.close).start()
            elif ending == "aclose":
                assert await it.aclose() is None
            else:
                close_source()
            started = time.monotonic()
            with pytest.raises(StopAsyncIteration):
                await asyncio.wait_for(pending, 1.0)
            assert time.monotonic() - started < 1.0
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(it.__anext__(), 1.0)
        it.close()
        assert await it.aclose() is None

    asyncio.run(main())
    close_source()


def test_close_before_first_pull_and_concurrent_pulls(tasks):
    it = tasks.watch_tasks()
    it.close()
    it.close()
    with pytest.raises(StopIteration):
        next(it)
    # Two pulls at once get different batches.
    w = tasks.watch_tasks()
    assert next(w) == []
    first, second = next_in_thread(w), next_in_thread(w)
    tasks.create(1, "a", 1)
    eventually(lambda: first.done() or second.done())
    tasks.create(2, "b", 2)
    got = sorted([ids(first(5)), ids(second(5))])
    assert got == [[1], [1, 2]]
    w.close()


def test_ctrl_c_ends_blocking_waits_and_leaves_iterators_usable(tasks):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    import os
    import signal

    # A process started in the background by a non-interactive shell inherits SIGINT ignored, and the
    # interpreter then installs no handler for it: the signal below would be lost and the wait endless.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        ctrl_c_rounds(tasks)
    finally:
        signal.signal(signal.SIGINT, previous)


def ctrl_c_rounds(tasks):
    import os
    import signal

    it = tasks.watch_tasks()
    assert next(it) == []
    f = Z.Redex().open_file("tail/ctrl-c")
    tail = f.tail()
    for blocked in (lambda: next(it), lambda: next(tail), lambda: tasks.wait_for_seq(10**6)):
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            blocked()
        assert time.monotonic() - started < 1.0
    tasks.create(1, "a", 1)
    assert ids(next(it)) == [1]
    f.append(b"x")
    assert next(tail).payload == b"x"
    it.close()
    tail.close()
