"""WorkflowAdapter over a Redex manager: status codes and texts, queries and the delete subtree,
snapshots and their refusals, persistence, wait_for_seq, and shard groups (fan_out, try_join's decision
order, a second try_join before the fold has applied the first one's submit)."""

import re

import pytest

from qel import _qel as Z
from zere_support import in_thread, join


def cortex_error(text):
    return pytest.raises(Z.CortexError, match="^" + re.escape(text) + "$")


@pytest.fixture
def wf():
    return Z.WorkflowAdapter.open(Z.Redex(), 7)


def applied(wf, seq):
    # wait_for_seq has no bound of its own: a fold that stalls fails the test at the kit's bound
    # instead of hanging it.
    join(*in_thread(wf.wait_for_seq, seq))
    return seq


def test_lifecycle_methods_write_the_status_codes(wf):
    assert wf.submit(7) == 0  # the first record of an empty channel
    seqs = [wf.start(7), wf.wait(7), wf.block(7)]
    assert seqs == [1, 2, 3]
    applied(wf, seqs[-1])
    s = wf.get(7)
    assert (s.status, s.step, s.attempts) == ("blocked", 0, 0)
    # transition(id, name) appends the same record as the named method.
    for name in ("submitted", "running", "waiting", "blocked"):
        applied(wf, wf.transition(7, name))
        assert wf.get(7).status == name
    applied(wf, wf.advance(7))
    assert wf.get(7).step == 1
    applied(wf, wf.retry(7))
    assert wf.get(7).attempts == 1
    applied(wf, wf.transition(7, "done"))
    assert wf.get(7).status == "done"
    applied(wf, wf.fail(7))
    assert wf.get(7).status == "done"  # a terminal task is never moved
    applied(wf, wf.submit(8))
    applied(wf, wf.complete(8))
    applied(wf, wf.submit(9))
    applied(wf, wf.fail(9))
    c = wf.status_counts()
    assert (c.submitted, c.running, c.waiting, c.blocked, c.done, c.failed) == (0, 0, 0, 0, 2, 1)


def test_transition_refuses_unknown_names_before_writing(wf):
    before = wf.submit(1)
    for text, shown in [("Done", '"Done"'), ('a"b\\c', '"a\\"b\\\\c"'), ("x\ny", '"x\\ny"')]:
        with cortex_error("unknown task status " + shown):
            wf.transition(1, text)
    assert wf.submit(2) == before + 1  # nothing was appended
    with pytest.raises(TypeError):
        wf.transition(1, 4)
    with pytest.raises(OverflowError):
        wf.transition(-1, "done")  # id is converted first
    with pytest.raises(TypeError):
        wf.submit("1")


def test_queries_of_unknown_ids_and_the_delete_subtree(wf):
    assert wf.get(99) is None and wf.is_cancel_requested(99) is False
    assert wf.subtree(99) == [99]
    c = wf.status_counts()
    assert [c.submitted, c.running, c.waiting, c.blocked, c.done, c.failed] == [0] * 6
    for parent, child in [(1, 2), (1, 3), (2, 4), (3, 4), (4, 1)]:
        last = wf.link(parent, child)
    applied(wf, last)
    # Breadth first, each id once; the start is listed again only through a cycle back to it.
    assert wf.subtree(1) == [1, 2, 3, 4, 1]
    assert wf.subtree(2) == [2, 4, 1, 2, 3]
    applied(wf, wf.request_cancel(3))
    assert wf.is_cancel_requested(3) and not wf.is_cancel_requested(2)
    for i in (10, 11, 12):
        wf.submit(i)
    wf.link(10, 11)
    applied(wf, wf.link(11, 12))
    applied(wf, wf.delete(10))
    assert [wf.get(i) for i in (10, 11, 12)] == [None, None, None]


def test_write_visible_after_wait_for_seq_and_wait_releases_the_lock(wf):
    seq = wf.submit(7)
    applied(wf, seq)
    s = wf.get(7)
    assert (s.status, s.step, s.attempts) == ("submitted", 0, 0)
    applied(wf, seq)  # already folded: at once
    # A wait for a sequence not written yet blocks without the interpreter lock: another thread's
    # write ends it.
    t, box = in_thread(wf.wait_for_seq, seq + 3)
    t.join(0.2)
    assert t.is_alive()
    for i in range(3):
        wf.submit(100 + i)
    assert join(t, box) is None and box == {"value": None}


def test_snapshot_round_trip_and_refusals():
    redex = Z.Redex()
    wf = Z.WorkflowAdapter.open(redex, 5)
    state, last = wf.snapshot()
    assert isinstance(state, bytes) and last is None
    wf.submit(1)
    wf.link(1, 2)
    applied(wf, wf.request_cancel(1))
    state, last = wf.snapshot()
    assert last == 2
    again = Z.WorkflowAdapter.open_from_snapshot(Z.Redex(), 5, state, last)
    assert again.get(1).status == "submitted" and again.subtree(1) == [1, 2] and again.is_cancel_requested(1)
    # Over the same manager the log is shared: a snapshot covering it resumes without replaying.
    resumed = Z.WorkflowAdapter.open_from_snapshot(redex, 5, state, last_seq=last)
    applied(resumed, resumed.start(1))
    assert resumed.get(1).status == "running"

    prefix = "WorkflowAdapter open_from_snapshot failed: redex: encode failed: "
    with cortex_error(prefix + "snapshot last_seq at u64::MAX; cannot resume"):
        Z.WorkflowAdapter.open_from_snapshot(Z.Redex(), 5, state, 2**64 - 1)
    with cortex_error(prefix + "workflow snapshot unwrap: Hit the end of buffer, expected more data"):
        Z.WorkflowAdapter.open_from_snapshot(Z.Redex(), 5, b"")
    with cortex_error(prefix + "deserialize snapshot: Hit the end of buffer, expected more data"):
        Z.WorkflowAdapter.open_from_snapshot(Z.Redex(), 5, b"\x00\x02\x01\x05")
    with pytest.raises(TypeError):
        Z.WorkflowAdapter.open_from_snapshot(Z.Redex(), 5, bytearray(state))
    with pytest.raises(OverflowError):
        Z.WorkflowAdapter.open_from_snapshot(Z.Redex(), 5, state, -1)


def test_open_arguments_and_persistence(tmp_path):
    with pytest.raises(TypeError):
        Z.WorkflowAdapter()
    with pytest.raises(TypeError):
        Z.WorkflowAdapter.open("not a redex", 1)
    for bad in (1, None):
        with pytest.raises(TypeError):
            Z.WorkflowAdapter.open(Z.Redex(), 1, bad)
    with cortex_error("WorkflowAdapter open failed: redex: channel error: "
                      "config.persistent=true needs a manager with a persistent directory"):
        Z.WorkflowAdapter.open(Z.Redex(), 1, persistent=True)

    first = Z.Redex(str(tmp_path))
    wf = Z.WorkflowAdapter.open(first, 1, True)
    for i in range(20):
        wf.submit(i)
    wf.complete(3)
    last = wf.link(1, 2)
    del wf
    first.open_file("cortex/workflow", persistent=True).close()  # lets another manager take the files
    # A new manager over the directory: open returns once every stored record is folded.
    wf = Z.WorkflowAdapter.open(redex=Z.Redex(str(tmp_path)), origin_hash=1, persistent=True)
    assert wf.status_counts().submitted == 19 and wf.get(3).status == "done" and wf.subtree(1) == [1, 2]
    assert wf.submit(50) == last + 1


# ---- shard groups ------------------------------------------------------------------------------

def test_shard_group_arguments(wf):
    assert isinstance(Z.ShardGroup((1, 2), 3), Z.ShardGroup)
    Z.ShardGroup(shards=[], reduce=0)
    for bad in ("ab", 5, None):
        with pytest.raises(TypeError):
            Z.ShardGroup(bad, 1)
    with pytest.raises(OverflowError):
        Z.ShardGroup([-1], 1)
    for method in (wf.fan_out, wf.try_join):
        with pytest.raises(TypeError):
            method([1, 2])
    with pytest.raises(TypeError):
        Z.JoinResult()


def test_fan_out_and_join_decisions(wf):
    empty = Z.ShardGroup([], 9)
    assert wf.fan_out(empty) == 0
    assert wf.submit(1) == 0  # fan_out of no shards wrote nothing
    last = wf.fan_out(Z.ShardGroup([4, 5, 6], 9))
    assert last == 3
    j = wf.try_join(Z.ShardGroup([4, 5, 6], 9))  # right after the fan-out: pending
    assert (j.kind, j.seq, j.failed) == ("pending", None, None)
    applied(wf, last)
    assert [wf.get(x).status for x in (4, 5, 6)] == ["submitted"] * 3

    applied(wf, wf.start(5))
    applied(wf, wf.fail(4))
    j = wf.try_join(Z.ShardGroup([4, 5, 4], 9))
    assert (j.kind, j.seq, j.failed) == ("failed", None, [4, 4])
    j = wf.try_join(Z.ShardGroup([6, 77], 9))  # 77 never submitted
    assert j.kind == "pending"
    j = wf.try_join(Z.ShardGroup([4], 5))  # the reduce is known: whatever the shards
    assert (j.kind, j.seq, j.failed) == ("already_submitted", None, None)

    applied(wf, wf.complete(6))
    j = wf.try_join(Z.ShardGroup([6, 6], 9))
    assert j.kind == "submitted" and j.seq > last and j.failed is None
    applied(wf, j.seq)
    assert wf.get(9).status == "submitted"
    assert wf.try_join(Z.ShardGroup([6], 9)).kind == "already_submitted"
    assert wf.try_join(empty).kind == "already_submitted"
    assert wf.try_join(Z.ShardGroup([], 10)).kind == "submitted"


def test_second_try_join_before_the_fold_is_already_submitted(wf):
    applied(wf, wf.submit(1))
    applied(wf, wf.complete(1))
    group = Z.ShardGroup([1], 9)
    first = wf.try_join(group)
    second = wf.try_join(group)  # whether or not the fold has applied the first submit yet
    assert first.kind == "submitted"
    assert (second.kind, second.seq) == ("already_submitted", None)
    assert wf.submit(2) == first.seq + 1  # one submit record for the reduce
    applied(wf, first.seq)
    assert wf.try_join(group).kind == "already_submitted"
