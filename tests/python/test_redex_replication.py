"""A replicated RedEX file between two connected nodes, with the default placement: it replicates, and
where it cannot it says what is missing."""

import os
import threading

import pytest

import qel._qel as Z
from child_support import run_child
from zere_support import connect_pair, eventually, node, pair

HERE = os.path.dirname(os.path.abspath(__file__))


def opened(mesh, **kwargs):
    r = Z.Redex()
    r.enable_replication(mesh)
    return r, r.open_file("app/log", replication=True, **kwargs)


def test_two_connected_nodes_replicate_with_the_default_placement():
    a, b = pair()
    try:
        logs = [opened(a, replication_factor=2)[1], opened(b, replication_factor=2)[1]]
        # Both append before any election: each waits for it, and exactly the elected node takes its entry.
        results = [None, None]

        def first(i):
            try:
                results[i] = logs[i].append(b"entry 0")
            except Z.RedexError as e:
                results[i] = e

        threads = [threading.Thread(target=first, args=(i,)) for i in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=20)
        taken = [i for i in (0, 1) if results[i] == 0]
        assert len(taken) == 1, results
        leader, other = taken[0], 1 - taken[0]
        # The refusal names the leader, so that the writer goes there.
        assert str(results[other]) == (
            f"append: channel error: replication: not leader of 'app/log': its leader is {(a, b)[leader].node_id:#x}"
        )
        for k in range(1, 5):
            logs[leader].append(f"entry {k}".encode())
        eventually(lambda: len(logs[other]) == 5, timeout=10)
        assert [e.payload for e in logs[other].read_range(0, 10)] == [f"entry {k}".encode() for k in range(5)]
    finally:
        a.shutdown()
        b.shutdown()


def test_a_placement_that_cannot_be_met_says_what_is_missing():
    lone = node()
    lone.start()
    try:
        with pytest.raises(Z.RedexError, match=r"^open_file: channel error: replication: placement standard for "
                           r"'app/log' needs 3 members, but this node has 0 connected peers \(1 member in all\)"):
            opened(lone)  # the default factor is 3
    finally:
        lone.shutdown()

    a, b = pair()
    try:
        # b never enables replication: a's first append waits 10 heartbeats for a leader, then names b.
        _, log = opened(a, replication_factor=2, replication_heartbeat_ms=100)
        with pytest.raises(Z.RedexError) as raised:
            log.append(b"entry 0")
        assert str(raised.value) == (
            f"append: channel error: replication: no leader of 'app/log' elected within 1000 ms: member "
            f"{b.node_id:#x} holds a session with this node but sent no heartbeat: replication is not enabled "
            f"there, or 'app/log' is not open there with replication")
        assert len(log) == 0
    finally:
        a.shutdown()
        b.shutdown()


def test_an_outside_reader_whose_copy_differs_fails_its_reads(tmp_path):
    """Four linked nodes, three copies: the node of the largest id reads outside the list, holding an
    entry of its own at seq 0 from an earlier open. Once it finds the members' log differs there, its
    read_range raises with the text of the C++ checked read instead of returning what it holds."""
    nodes = [node() for _ in range(4)]
    try:
        for i in range(4):
            for j in range(i + 1, 4):
                connect_pair(nodes[i], nodes[j])
        for n in nodes:
            n.start()
        nodes.sort(key=lambda n: n.node_id)
        earlier = Z.Redex(str(tmp_path))
        own = earlier.open_file("app/log", persistent=True)
        own.append(b"not the members' entry")
        own.close()
        logs = []
        for k, n in enumerate(nodes):
            r = Z.Redex(str(tmp_path)) if k == 3 else Z.Redex()
            r.enable_replication(n)
            logs.append(r.open_file("app/log", persistent=k == 3, replication=True, replication_factor=3,
                                    replication_heartbeat_ms=100))

        def appended():
            for log in logs[:3]:
                try:
                    return log.append(b"entry") == 0
                except Z.RedexError:
                    pass
            return False

        eventually(appended, timeout=30)

        def refused():
            try:
                logs[3].read_range(0, 10)
            except Z.RedexError as e:
                return str(e)
            return None

        members = ", ".join(f"{n.node_id:#x}" for n in nodes[:3])
        assert eventually(refused, timeout=30) == (
            f"read_range: channel error: replication: this node's copy of 'app/log' differs from the log of "
            f"its members [{members}] at seq 0: it reads no more")
        # The members read on.
        for log in logs[:3]:
            eventually(lambda log=log: [e.payload for e in log.read_range(0, 10)] == [b"entry"], timeout=30)
    finally:
        for n in nodes:
            n.shutdown()


CTRL_C_APPEND = """
import os, signal, sys, threading, time
# A process started from a background job inherits SIGINT ignored: Ctrl-C must raise here.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[1])
import qel._qel as Z
from zere_support import pair

a, b = pair()
r = Z.Redex()
r.enable_replication(a)
# b never enables replication: the append waits ten 2 s heartbeats for a leader unless interrupted.
log = r.open_file("app/log", replication=True, replication_factor=2, replication_heartbeat_ms=2000)
batch = sys.argv[2] == "batch"
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
t0 = time.monotonic()
try:
    if batch:
        log.append_batch([b"entry 0", b"entry 1"])
    else:
        log.append(b"entry 0")
finally:
    print("waited %.3f written %d" % (time.monotonic() - t0, len(log)), flush=True)
    a.shutdown()
    b.shutdown()
"""


@pytest.mark.parametrize("form", ["append", "batch"])
def test_ctrl_c_ends_the_wait_for_a_leader(form):
    """SIGINT while an append waits for a leader ends it at once with one KeyboardInterrupt traceback,
    nothing written, instead of at the wait's own limit with a second traceback."""
    status, out, err = run_child(CTRL_C_APPEND, HERE, form, timeout=60)
    assert err.count("Traceback") == 1 and err.rstrip().endswith("KeyboardInterrupt"), err
    assert "RedexError" not in err, err
    assert status != 0
    waited = float(out.split()[1])
    assert waited < 5.0, out  # the signal came at 1 s; the wait's own limit is 20 s
    assert out.split()[3] == "0", out
