"""QelDb: the tasks and memories models of one origin opened together, and their snapshot bundle."""

import pathlib

import pytest

from qel import _qel as Z

PREFIX = "decode bundle: snapshot: "


def test_bundle_vectors_and_empty_handles():
    db = Z.QelDb.open(origin_hash=1)
    assert (db.tasks, db.memories, repr(db)) == (None, None, "QelDb(tasks=false, memories=false)")
    assert db.snapshot() == b"\x00\x00"
    db.close()
    db.close()
    only_tasks = Z.QelDb.open(origin_hash=0, with_tasks=True)
    assert only_tasks.snapshot() == bytes([1, 3, 0, 1, 0, 0, 0])
    assert repr(only_tasks) == "QelDb(tasks=true, memories=false)"
    only_tasks.close()
    # 00 00 with tasks asked for: an empty tasks model opened from scratch; trailing bytes ignored.
    fresh = Z.QelDb.open_from_snapshot(b"\x00\x00\xff\xff", origin_hash=1, with_tasks=True)
    assert fresh.tasks.count() == 0 and fresh.memories is None
    fresh.close()


def test_round_trip_continues_the_write_sequence():
    db = Z.QelDb.open(origin_hash=5, with_tasks=True, with_memories=True)
    t, m = db.tasks, db.memories
    assert t is not db.tasks  # a new object per read, one model
    t.create(1, "task", 1)
    t.wait_for_seq(db.tasks.create(2, "task two", 2))
    m.wait_for_seq(m.store(1, "memory", ["x"], "s", 3))
    bundle = db.snapshot()
    db.close()
    assert repr(db) == "QelDb(tasks=true, memories=true)" and db.snapshot() == bundle
    with pytest.raises(Z.CortexError, match="^create failed: adapter closed$"):
        db.tasks.create(3, "late", 4)

    back = Z.QelDb.open_from_snapshot(bundle, origin_hash=5, with_tasks=True, with_memories=True)
    assert sorted(x.title for x in back.tasks.list_tasks()) == ["task", "task two"]
    assert [(x.content, x.tags) for x in back.memories.list_memories()] == [("memory", ["x"])]
    state, last = back.tasks.snapshot()
    assert state[0] == 2 and last == 1  # write_seq 2: the next write goes on from the snapshot
    back.close()
    ignored = Z.QelDb.open_from_snapshot(bundle, origin_hash=5, with_memories=True)
    assert ignored.tasks is None and ignored.memories.count() == 1
    ignored.close()


@pytest.mark.parametrize("bundle, text", [
    (b"", PREFIX + "Hit the end of buffer, expected more data"),
    (b"\x02", PREFIX + "invalid value: optional value tag 2 is neither 0 nor 1"),
    (b"\x01" + b"\xff" * 10 + b"\x02", PREFIX + "varint does not terminate"),
    (b"\x01\x05\x00", PREFIX + "Hit the end of buffer, expected more data"),
])
def test_bundle_refusals(bundle, text):
    with pytest.raises(Z.QelDbError) as info:
        Z.QelDb.open_from_snapshot(bundle, origin_hash=1, with_tasks=True)
    assert str(info.value).startswith(text)


def test_argument_and_open_refusals():
    with pytest.raises(Z.CortexError, match="^TasksAdapter open failed: redex: channel error: "
                       r"config.persistent=true needs a manager with a persistent directory$"):
        Z.QelDb.open(origin_hash=1, persistent=True, with_tasks=True)
    assert Z.QelDb.open(origin_hash=1, persistent=True).tasks is None
    for call, exc in [
        (lambda: Z.QelDb(), TypeError),
        (lambda: Z.QelDb.open(), TypeError),
        (lambda: Z.QelDb.open(1), TypeError),
        (lambda: Z.QelDb.open(origin_hash=-1), OverflowError),
        (lambda: Z.QelDb.open(origin_hash=1, with_tasks=1), TypeError),
        (lambda: Z.QelDb.open(origin_hash=1, with_memories=None), TypeError),
        (lambda: Z.QelDb.open(origin_hash=1, persistent_dir=pathlib.Path(".")), TypeError),
        (lambda: Z.QelDb.open_from_snapshot(bytearray(b"\x00\x00"), origin_hash=1), TypeError),
        (lambda: Z.QelDb.open(origin_hash=1, nope=True), TypeError),
    ]:
        with pytest.raises(exc):
            call()


def test_close_releases_the_folder_at_once(tmp_path):
    # Closing a persistent database frees its folders even while the script still holds the closed
    # adapters: the same process reopens the folder at once, and sees what was written.
    folder = str(tmp_path / "db")
    db = Z.QelDb.open(origin_hash=3, persistent_dir=folder, persistent=True, with_tasks=True, with_memories=True)
    t, m = db.tasks, db.memories
    t.wait_for_seq(t.create(1, "kept", 1))
    m.wait_for_seq(m.store(1, "remembered", [], "s", 1))
    db.close()
    assert not t.is_running()
    again = Z.QelDb.open(origin_hash=3, persistent_dir=folder, persistent=True, with_tasks=True, with_memories=True)
    assert [x.title for x in again.tasks.list_tasks()] == ["kept"]
    assert [x.content for x in again.memories.list_memories()] == ["remembered"]
    again.close()
    del t, m

    # A TasksAdapter over a second manager of one folder, after the first adapter's close; and the
    # first manager itself opens it again from disk (not the closed file).
    first = Z.Redex(persistent_dir=str(tmp_path / "r"))
    a = Z.TasksAdapter.open(first, 4, persistent=True)
    a.wait_for_seq(a.create(1, "one", 1))
    a.close()
    b = Z.TasksAdapter.open(Z.Redex(persistent_dir=str(tmp_path / "r")), 4, persistent=True)
    assert b.count() == 1
    b.close()
    c = Z.TasksAdapter.open(first, 4, persistent=True)
    assert c.count() == 1 and c.create(2, "two", 2) == 1
    c.close()


def test_two_adapters_over_one_file_share_it_until_the_last_close(tmp_path):
    redex = Z.Redex(persistent_dir=str(tmp_path))
    a = Z.TasksAdapter.open(redex, 1, persistent=True)
    b = Z.TasksAdapter.open(redex, 2, persistent=True)
    a.close()
    b.wait_for_seq(b.create(1, "still open", 1))  # b's file is not closed under it
    with pytest.raises(Z.CortexError, match="in use by another writer"):
        Z.TasksAdapter.open(Z.Redex(persistent_dir=str(tmp_path)), 3, persistent=True)
    b.close()
    other = Z.TasksAdapter.open(Z.Redex(persistent_dir=str(tmp_path)), 3, persistent=True)
    assert other.count() == 1
    other.close()


def test_a_new_process_reopens_after_close(tmp_path):
    import subprocess, sys, textwrap
    db = Z.QelDb.open(origin_hash=3, persistent_dir=str(tmp_path), persistent=True, with_tasks=True)
    keep = db.tasks
    keep.wait_for_seq(keep.create(7, "from the parent", 1))
    db.close()
    code = textwrap.dedent("""
        import sys
        from qel import _qel as Z
        db = Z.QelDb.open(origin_hash=3, persistent_dir=sys.argv[1], persistent=True, with_tasks=True)
        print([t.title for t in db.tasks.list_tasks()])
        db.close()
    """)
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['from the parent']"
