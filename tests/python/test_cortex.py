"""The tasks and memories models through their blocking handles: opens, writes, snapshots, read-your-
writes waits, filters and records."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from qel import _qel as Z
from wait_support import eventually

U64 = 2**64 - 1


def cortex_error(text):
    return pytest.raises(Z.CortexError, match="^" + __import__("re").escape(text))


class StandInToken:
    """Where the module has no WriteToken class yet: a class with its two getters, put in its place."""

    def __init__(self, origin_hash, seq):
        self.origin_hash, self.seq = origin_hash, seq

    def __str__(self):
        return "%016x:%d" % (self.origin_hash, self.seq)


@pytest.fixture(autouse=True)
def token_class(monkeypatch):
    if not hasattr(Z, "WriteToken"):
        monkeypatch.setattr(Z, "WriteToken", StandInToken, raising=False)


def write_token(origin, seq):
    return Z.WriteToken(origin, seq)


@pytest.fixture
def redex():
    return Z.Redex()


@pytest.fixture
def tasks(redex):
    t = Z.TasksAdapter.open(redex, 7)
    yield t
    t.close()


@pytest.fixture
def memories(redex):
    m = Z.MemoriesAdapter.open(redex, 7)
    yield m
    m.close()


def wait(adapter, seq):
    adapter.wait_for_seq(seq)


# ---- opens, writes, snapshots ----------------------------------------------------------------------


def test_open_fresh_model_and_argument_checks(redex, tasks):
    assert (tasks.count(), tasks.is_running()) == (0, True)
    state, last = tasks.snapshot()
    assert type(state) is bytes and last is None
    for cls in (Z.TasksAdapter, Z.MemoriesAdapter, Z.Task, Z.Memory):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError, match="Redex"):
        Z.TasksAdapter.open(object(), 1)
    for flag in (1, None):
        with pytest.raises(TypeError):
            Z.TasksAdapter.open(redex, 1, persistent=flag)
    with pytest.raises(OverflowError):
        Z.TasksAdapter.open(redex, -1)
    with pytest.raises(TypeError):
        Z.TasksAdapter.open_from_snapshot(redex, 1, bytearray(state))
    with cortex_error("TasksAdapter open failed: redex: channel error: "
                      "config.persistent=true needs a manager with a persistent directory"):
        Z.TasksAdapter.open(Z.Redex(), 1, persistent=True)
    # The channel is open in this manager already: its file is taken as it is.
    Z.TasksAdapter.open(redex, 1, persistent=True).close()
    with cortex_error("MemoriesAdapter open failed: redex: channel error: "):
        Z.MemoriesAdapter.open(Z.Redex(), 1, True)


def test_writes_return_increasing_sequences_and_check_arguments(tasks, memories):
    a = tasks.create(0, "", 0)
    b = tasks.create(U64, "x", 1)
    assert b > a
    assert tasks.rename(new_title="y", now_ns=2, id=U64) > b
    assert tasks.complete(5, 3) > 0 and tasks.delete(6) > 0  # unknown ids still append
    for bad, exc in [((-1, "t", 0), OverflowError), ((2**64, "t", 0), OverflowError), ((1.0, "t", 0), TypeError),
                     (("1", "t", 0), TypeError), ((1, b"t", 0), TypeError)]:
        with pytest.raises(exc):
            tasks.create(*bad)
    m1 = memories.store(1, "c", ("a", "a"), "", 5)
    assert memories.retag(1, (), 6) > m1
    for bad in [(1, "c", "tags", "s", 0), (1, "c", ["a", 1], "s", 0), (1, "c", [], None, 0)]:
        with pytest.raises(TypeError):
            memories.store(*bad)
    with pytest.raises(TypeError):
        memories.store(1, "c", [], now_ns=0)
    wait(memories, memories.pin(1, 7))
    (m,) = memories.list_memories()
    assert (m.tags, m.pinned) == ([], True)
    wait(tasks, tasks.create(9, "nine", 9))
    assert tasks.count() == 3  # 0, the renamed U64 and 9
    tasks.close()
    tasks.close()
    for call, op in [(lambda: tasks.create(1, "t", 0), "create"), (lambda: tasks.delete(1), "delete")]:
        with cortex_error(f"{op} failed: adapter closed"):
            call()
    memories.close()
    for call, op in [(lambda: memories.pin(1, 0), "pin"), (lambda: memories.unpin(1, 0), "unpin"),
                     (lambda: memories.delete(1), "delete"), (lambda: memories.store(1, "", [], "", 0), "store")]:
        with cortex_error(f"{op} failed: adapter closed"):
            call()
    eventually(lambda: not tasks.is_running())
    assert not tasks.is_running()
    assert len(tasks.list_tasks()) == 3  # the last folded state stays readable


def test_snapshot_restore_skips_what_the_snapshot_covers(redex):
    # The snapshot's state comes from another manager, so a record of this channel that the restore
    # applied again would show in the state.
    other = Z.Redex()
    src = Z.TasksAdapter.open(other, 7)
    src.create(1, "from snapshot", 10)
    wait(src, src.complete(1, 11))
    state, last = src.snapshot()
    assert last == 1

    t = Z.TasksAdapter.open(redex, 7)
    t.create(1, "from log", 1)  # seq 0
    wait(t, t.create(2, "two", 2))  # seq 1
    t.close()

    restored = Z.TasksAdapter.open_from_snapshot(redex, 7, state, last_seq=1)
    rows = {x.id: (x.title, x.status) for x in restored.list_tasks()}
    assert rows == {1: ("from snapshot", "completed")}
    wait(restored, restored.create(3, "three", 3))  # the fold goes on after last_seq
    assert sorted(x.id for x in restored.list_tasks()) == [1, 3]

    replayed = Z.TasksAdapter.open_from_snapshot(redex, 7, state)  # last_seq None: the whole channel
    assert {x.id: x.title for x in replayed.list_tasks()} == {1: "from log", 2: "two", 3: "three"}

    # Beyond the channel's end: returns at once, and records up to last_seq are never applied.
    fresh = Z.TasksAdapter.open_from_snapshot(Z.Redex(), 7, state, 5)
    assert fresh.count() == 1
    # An empty tasks state reads as an empty memories state.
    empty, _ = Z.TasksAdapter.open(Z.Redex(), 1).snapshot()
    assert Z.MemoriesAdapter.open_from_snapshot(Z.Redex(), 1, empty).count() == 0
    for closing in (restored, replayed, fresh):
        closing.close()


@pytest.mark.parametrize("state, last, text", [
    (b"", None, "TasksAdapter open_from_snapshot failed: redex: encode failed: tasks snapshot unwrap: "),
    # counter 0, 9 bytes of state: one entry, key 1, id 1, title "", status 2, times 0 and 0
    (bytes([0, 7, 1, 1, 1, 0, 2, 0, 0]), None,
     "TasksAdapter open_from_snapshot failed: redex: encode failed: deserialize snapshot: "),
    (bytes([0, 1, 0, 0]), None,
     "TasksAdapter open_from_snapshot failed: redex: encode failed: tasks snapshot unwrap: 1 bytes after the state"),
    (bytes([0, 2, 0, 0]), None,
     "TasksAdapter open_from_snapshot failed: redex: encode failed: deserialize snapshot: 1 bytes after the state"),
    (bytes([0, 1, 0]), U64,
     "TasksAdapter open_from_snapshot failed: redex: encode failed: snapshot last_seq at u64::MAX; cannot resume"),
])
def test_restore_refusals(redex, state, last, text):
    with cortex_error(text):
        Z.TasksAdapter.open_from_snapshot(redex, 1, state, last)


def test_memories_snapshot_envelope_refusal(redex):
    with cortex_error("MemoriesAdapter open_from_snapshot failed: redex: encode failed: memories snapshot unwrap: "):
        Z.MemoriesAdapter.open_from_snapshot(redex, 1, b"")


def test_reopen_of_a_persistent_model_replays_before_returning(tmp_path):
    first = Z.Redex(persistent_dir=str(tmp_path))
    a = Z.TasksAdapter.open(first, 3, persistent=True)
    for i in range(50):
        last = a.create(i, f"t{i}", i)
    a.close()
    first.open_file("cortex/tasks").close()  # gives up the channel for the next manager
    second = Z.Redex(persistent_dir=str(tmp_path))
    b = Z.TasksAdapter.open(second, 3, persistent=True)
    assert b.count() == 50
    assert b.create(99, "next", 99) == last + 1
    b.close()


def test_every_reported_write_survives_sigkill(tmp_path):
    # The child opens the channel itself with fsync on every append, then writes and reports each
    # write after it returned; it is killed mid-stream.
    code = textwrap.dedent("""
        import sys
        from qel import _qel as Z
        redex = Z.Redex(persistent_dir=sys.argv[1])
        redex.open_file("cortex/tasks", persistent=True, fsync_every_n=1)
        t = Z.TasksAdapter.open(redex, 5, persistent=True)
        i = 0
        while True:
            t.create(i, "task %d" % i, i)
            print(i, flush=True)
            i += 1
    """)
    child = subprocess.Popen([sys.executable, "-c", code, str(tmp_path)], stdout=subprocess.PIPE, text=True,
                             env=os.environ.copy())
    reported = []
    try:
        for line in child.stdout:
            reported.append(int(line))
            if len(reported) >= 200:
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
        child.stdout.close()
    assert len(reported) >= 200
    t = Z.TasksAdapter.open(Z.Redex(persistent_dir=str(tmp_path)), 5, persistent=True)
    listed = {x.id for x in t.list_tasks()}
    assert set(reported) <= listed
    t.close()


# ---- read-your-writes -------------------------------------------------------------------------------


def test_wait_for_seq(tasks):
    seq = tasks.create(1, "a", 1)
    assert tasks.wait_for_seq(seq) is None
    assert len(tasks.list_tasks()) == 1
    assert tasks.wait_for_seq(0) is None
    for bad, exc in [(None, TypeError), (-1, OverflowError)]:
        with pytest.raises(exc):
            tasks.wait_for_seq(bad)
    threading.Timer(0.2, tasks.close).start()
    with cortex_error("wait_for_seq: fold task stopped; folded_through=Some(0)"):
        tasks.wait_for_seq(1000)


def test_wait_for_seq_on_a_stopped_empty_fold(redex):
    t = Z.TasksAdapter.open(redex, 1)
    t.close()
    with cortex_error("wait_for_seq: fold task stopped; folded_through=None"):
        t.wait_for_seq(0)


def test_wait_for_token_texts(tasks):
    seq = tasks.create(1, "a", 1)
    assert tasks.wait_for_token(write_token(7, seq)) is None
    assert tasks.wait_for_token(write_token(7, seq), 0) is None
    with cortex_error("wait_for_token: token origin 000000000000002a != adapter origin 0000000000000007"):
        tasks.wait_for_token(write_token(42, seq), deadline_ms=0)
    with cortex_error("wait_for_token: read-your-writes wait timed out"):
        tasks.wait_for_token(write_token(7, 10**6), 0)
    started = time.monotonic()
    with cortex_error("wait_for_token: read-your-writes wait timed out"):
        tasks.wait_for_token(write_token(7, 10**6), 100)
    assert time.monotonic() - started >= 0.09
    with pytest.raises(TypeError):
        tasks.wait_for_token(write_token(7, seq).__str__())
    with pytest.raises(TypeError):
        tasks.wait_for_token(write_token(7, seq), None)
    tasks.close()
    eventually(lambda: not tasks.is_running())
    with cortex_error("wait_for_token: fold task stopped before reaching token seq (applied through 0)"):
        tasks.wait_for_token(write_token(7, 10**6), 0)
    with cortex_error("wait_for_token: fold task stopped before reaching token seq (applied through 0)"):
        tasks.wait_for_token(write_token(7, 10**6))


def test_wait_for_token_on_nothing_applied(redex):
    m = Z.MemoriesAdapter.open(redex, 1)
    threading.Timer(0.1, m.close).start()
    with cortex_error("wait_for_token: fold task stopped before applying any event"):
        m.wait_for_token(write_token(1, 5), 10_000)


# ---- filters and records ----------------------------------------------------------------------------


@pytest.fixture
def filled(tasks):
    rows = [(1, "weekly report", 100), (2, "Äpfel kaufen", 200), (3, "call Bob", 200), (4, "REPORT card", 300)]
    for id_, title, t in rows:
        tasks.create(id_, title, t)
    wait(tasks, tasks.complete(3, 400))
    return tasks


ORDER_TEXT = "(expected one of id_asc|id_desc|created_asc|created_desc|updated_asc|updated_desc)"


@pytest.mark.parametrize("kwargs, ids", [
    ({}, [1, 2, 3, 4]),
    ({"order_by": "ID_DESC"}, [4, 3, 2, 1]),
    ({"title_contains": "REPORT", "order_by": "id_asc"}, [1, 4]),
    ({"title_contains": "ÄPFEL"}, [2]),
    ({"title_contains": ""}, [1, 2, 3, 4]),
    ({"status": "Completed"}, [3]),
    ({"status": "PENDING", "order_by": "id_asc"}, [1, 2, 4]),
    ({"created_after_ns": 200, "created_before_ns": 200, "order_by": "id_asc"}, [2, 3]),
    ({"created_after_ns": 300, "created_before_ns": 200}, []),
    ({"updated_after_ns": 400}, [3]),
    ({"order_by": "created_desc", "limit": 1}, [4]),
    ({"limit": 0}, []),
    ({"limit": 10, "order_by": "id_asc"}, [1, 2, 3, 4]),
])
def test_task_filters(filled, kwargs, ids):
    got = [t.id for t in filled.list_tasks(**kwargs)]
    assert (got if "order_by" in kwargs else sorted(got)) == ids


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"status": " pending"}, ValueError, "invalid status \" pending\" (expected 'pending' or 'completed')"),
    ({"status": "Done"}, ValueError, "invalid status \"done\" (expected 'pending' or 'completed')"),
    ({"status": 'a"b'}, ValueError, "invalid status \"a\\\"b\" (expected 'pending' or 'completed')"),
    ({"status": ""}, ValueError, "invalid status \"\" (expected 'pending' or 'completed')"),
    ({"order_by": "Foo"}, ValueError, "invalid order_by \"foo\" " + ORDER_TEXT),
    ({"status": "bad", "order_by": "bad"}, ValueError, "invalid status \"bad\""),
    ({"status": "bad", "limit": "x"}, TypeError, None),
    ({"limit": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ({"limit": -1}, OverflowError, None),
    ({"created_after_ns": -1}, OverflowError, None),
    ({"nope": 1}, TypeError, None),
])
def test_task_filter_refusals(filled, kwargs, exc, text):
    for call in (filled.list_tasks, filled.watch_tasks, filled.snapshot_and_watch_tasks):
        with pytest.raises(exc) as info:
            call(**kwargs)
        if text:
            assert str(info.value).startswith(text)
    with pytest.raises(TypeError):
        filled.list_tasks("pending")


def test_memory_filters(memories):
    memories.store(1, "Buy äpfel", ["food", "todo"], "notes", 10)
    memories.store(2, "call mum", [], "Notes", 20)
    memories.store(3, "todo list", ["todo"], "notes", 30)
    wait(memories, memories.pin(3, 40))
    table = [
        ({}, [1, 2, 3]),
        ({"source": "Notes"}, [2]),
        ({"content_contains": "ÄPFEL"}, [1]),
        ({"tag": "todo"}, [1, 3]),
        ({"any_tag": [], "all_tags": ()}, [1, 2, 3]),
        ({"any_tag": ["food", "x"]}, [1]),
        ({"all_tags": ["food", "todo"]}, [1]),
        ({"pinned": False}, [1, 2]),
        ({"pinned": True}, [3]),
        ({"created_after_ns": 10, "created_before_ns": 10}, [1]),
        ({"order_by": "ID_DESC"}, [3, 2, 1]),
        ({"order_by": "updated_desc", "limit": 1}, [3]),
    ]
    for kwargs, ids in table:
        got = [m.id for m in memories.list_memories(**kwargs)]
        assert (got if "order_by" in kwargs else sorted(got)) == ids, kwargs
    with pytest.raises(ValueError) as info:
        memories.list_memories(order_by="Newest")
    assert str(info.value) == 'invalid order_by "newest"'
    for kwargs in ({"any_tag": "todo"}, {"pinned": 1}, {"limit": 2**32}):
        with pytest.raises((TypeError, OverflowError)):
            memories.list_memories(**kwargs)


def test_records_and_reprs(tasks, memories):
    tasks.create(U64, 'say "hi"\n\t\x01é', 5)
    wait(tasks, tasks.create(2, "", 6))
    by_id = {t.id: t for t in tasks.list_tasks()}
    t = by_id[U64]
    assert (t.title, t.status, t.created_ns, t.updated_ns) == ('say "hi"\n\t\x01é', "pending", 5, 5)
    assert repr(t) == ('Task(id=18446744073709551615, title="say \\"hi\\"\\n\\t\\u{1}é", status="pending", '
                       'created_ns=5, updated_ns=5)')
    assert repr(by_id[2]).startswith('Task(id=2, title="", ')
    first, second = tasks.list_tasks(), tasks.list_tasks()
    assert first[0] is not second[0] and first[0] != second[0]
    with pytest.raises(AttributeError):
        t.title = "x"
    wait(memories, memories.store(1, "c\\", ["a", "b"], "", 3))
    (m,) = memories.list_memories()
    assert repr(m) == 'Memory(id=1, content="c\\\\", tags=["a", "b"], source="", pinned=false, created_ns=3, updated_ns=3)'
    tags = m.tags
    tags.append("z")
    assert m.tags == ["a", "b"] and m.pinned is False


def test_two_opens_are_independent_adapters_over_one_channel(redex):
    a = Z.TasksAdapter.open(redex, 1)
    b = Z.TasksAdapter.open(redex, 2)
    a.wait_for_seq(a.create(1, "by a", 1))
    b.wait_for_seq(b.create(2, "by b", 2))
    a.wait_for_seq(1)
    assert sorted(t.id for t in a.list_tasks()) == sorted(t.id for t in b.list_tasks()) == [1, 2]
    a.close()
    assert b.is_running() and b.create(3, "still", 3) == 2
    # Released without close: the fold goes on for whoever still holds the model.
    twin = Z.AsyncTasksAdapter(b)
    del b
    import gc
    gc.collect()
    assert twin.is_running()
    twin.close()
