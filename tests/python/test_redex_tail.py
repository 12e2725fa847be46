"""Live tails of RedEX files (RedexFile.tail, AsyncRedexFile.tail) and the awaitable file."""

import asyncio
import threading

import pytest

from qel import _qel as Z

LAGGED = "tail: tail subscriber lagged; stream disconnected"


@pytest.fixture
def file():
    return Z.Redex().open_file("tail/test")


def seqs(events):
    return [e.seq for e in events]


def test_backfill_then_live_appends(file):
    for p in (b"a", b"b", b"c"):
        file.append(p)
    it = file.tail()
    assert iter(it) is it
    got = [next(it) for _ in range(3)]
    assert seqs(got) == [0, 1, 2] and got[2].payload == b"c"
    threading.Timer(0.05, file.append, (b"live",)).start()
    ev = next(it)
    assert (ev.seq, ev.payload) == (3, b"live")
    beyond = file.tail(from_seq=10)
    for i in range(4, 11):
        file.append(b"%d" % i)
    assert next(beyond).seq == 10  # nothing below the start
    it.close()
    beyond.close()


@pytest.mark.parametrize("retained, lagged", [(1024, False), (1025, True)])
def test_backfill_limit(retained, lagged):
    f = Z.Redex().open_file("tail/limit")
    f.append_batch([b"x"] * retained)
    it = f.tail(0)
    if lagged:
        with pytest.raises(Z.RedexError) as info:
            next(it)
        assert str(info.value) == LAGGED
        with pytest.raises(StopIteration):
            next(it)
    else:
        got = [next(it).seq for _ in range(retained)]
        assert got == list(range(retained))
        it.close()

    async def main():
        ait = await Z.AsyncRedexFile(f).tail()
        if lagged:
            with pytest.raises(Z.RedexError) as info:
                await ait.__anext__()
            assert str(info.value) == LAGGED
        else:
            assert [(await ait.__anext__()).seq for _ in range(retained)] == list(range(retained))
            ait.close()
        with pytest.raises(StopAsyncIteration):
            await ait.__anext__()

    asyncio.run(main())


def test_file_close_ends_tails_after_what_they_hold(file):
    for p in (b"a", b"b", b"c"):
        file.append(p)
    it = file.tail()
    file.close()
    assert seqs(it) == [0, 1, 2]
    with pytest.raises(StopIteration):
        next(it)
    closed = file.tail()  # on a closed file: ends at the first step, no error
    with pytest.raises(StopIteration):
        next(closed)
    early = Z.Redex().open_file("tail/early")
    early.append(b"x")
    never = early.tail()
    never.close()
    assert list(never) == []


def test_tail_arguments(file):
    with pytest.raises(TypeError):
        file.tail(None)
    with pytest.raises(OverflowError):
        file.tail(-1)
    with pytest.raises(TypeError):
        Z.RedexTailIter()


def test_two_threads_get_different_events(file):
    it = file.tail()
    out = []
    threads = [threading.Thread(target=lambda: out.append(next(it).seq)) for _ in range(2)]
    for t in threads:
        t.start()
    file.append(b"1")
    file.append(b"2")
    for t in threads:
        t.join(5)
    assert sorted(out) == [0, 1]
    it.close()


def test_async_redex_file(file):
    a = Z.AsyncRedexFile(file=file)
    assert a.append(b"one") == 0 and file.append(b"two") == 1
    assert seqs(a.read_range(0, 10)) == [0, 1] and len(a) == len(file) == 2
    assert a.append_batch([]) is None and a.sync() is None
    with pytest.raises(TypeError, match="RedexFile"):
        Z.AsyncRedexFile(42)
    with pytest.raises(TypeError):
        a.tail(None)

    async def main():
        it = await a.tail(1)
        assert type(it).__name__ == "AsyncRedexTailIter" and it.__aiter__() is it
        got = []
        async for ev in it:
            got.append(ev.payload)
            if len(got) == 2:
                break
            file.append(b"three")
        assert got == [b"two", b"three"]
        a.close()
        with pytest.raises(Z.RedexError, match="^append: file closed$"):
            file.append(b"x")
        closed = await a.tail()
        with pytest.raises(StopAsyncIteration):
            await closed.__anext__()
        it.close()

    asyncio.run(main())
