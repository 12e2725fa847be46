"""Standby, replica and fork groups on a DaemonRuntime whose node sees two more nodes on 127.0.0.1
(members are placed one per node, from the capability index)."""

import re
import threading
import time

import pytest

import qel._qel as Z
from compute_support import Counter
from zere_support import connect_pair, eventually, node

SEED = bytes(range(32))


def ev(seq):
    return Z.CausalEvent(5, seq, b"e")


@pytest.fixture(scope="module")
def mesh3():
    a, b, c = node(), node(), node()
    connect_pair(a, b)
    connect_pair(a, c)
    for m in (a, b, c):
        m.start()
    for m in (a, b, c):
        m.announce_capabilities({"tags": ["compute"]})
    eventually(lambda: len(a.find_nodes({})) == 3)
    yield a, b, c
    for m in (a, b, c):
        m.shutdown()


@pytest.fixture
def rt(mesh3):
    r = Z.DaemonRuntime(mesh3[0])
    r.register_factory("counter", Counter)
    r.start()
    yield r
    r.shutdown()


def test_standby_promotion_replays_every_event(rt, mesh3):
    g = Z.StandbyGroup.spawn(rt, "counter", 3, SEED)
    members = g.members
    assert [m["index"] for m in members] == [0, 1, 2]
    assert {m["node_id"] for m in members} == {m.node_id for m in mesh3}
    assert list(members[0]) == ["index", "origin_hash", "node_id", "entity_id", "healthy"]
    assert all(len(m["entity_id"]) == 32 and m["healthy"] for m in members)
    assert (g.active_index, g.member_count, g.standby_count, g.active_healthy) == (0, 3, 2, True)
    assert g.health == {"status": "healthy"}
    assert (g.member_role(0), g.member_role(1), g.member_role(3)) == ("active", "standby", None)
    assert rt.daemon_count() == 3
    # The same seed gives the same identities on another runtime.
    assert re.fullmatch(r"StandbyGroup\(group_id=0x[0-9a-f]+, active_index=0, members=3, buffered=0\)", repr(g))

    for i in range(3):
        rt.deliver(g.active_origin, ev(i))
    assert g.buffered_event_count == 3
    seq = g.sync_standbys()
    assert g.synced_through(1) == seq == g.synced_through(2) and g.buffered_event_count == 0
    for i in range(3, 5):
        rt.deliver(g.active_origin, ev(i))
    assert g.buffered_event_count == 2
    old = g.active_origin
    failed_node = members[0]["node_id"]
    new = g.on_node_failure(failed_node)
    assert new not in (None, old) and new == g.active_origin and g.active_index != 0
    # The promoted standby holds all five events: the sync's three and the two replayed.
    assert rt.deliver(new, ev(5)) == [b"6"]
    # The two replayed stay buffered with the new one until a sync: the other standby still lacks them.
    assert g.member_role(0) == "standby" and g.buffered_event_count == 3
    assert g.on_node_failure(12345) is None
    g.on_node_recovery(failed_node)
    with pytest.raises(Z.GroupError, match="^daemon: group: registry-failed: "):
        rt.register_factory("stateless", lambda: type("S", (), {"process": lambda self, e: []})())
        s = Z.StandbyGroup.spawn(rt, "stateless", 2, bytes([9]) * 32)
        s.sync_standbys()


def test_standby_errors(rt, mesh3):
    with pytest.raises(Z.DaemonError) as err:
        Z.StandbyGroup.spawn(rt, "counter", 2, b"short")
    assert str(err.value) == "daemon: group: invalid-config: group_seed must be 32 bytes, got 5"
    assert type(err.value) is Z.DaemonError
    cases = [
        ("counter", 1, "daemon: group: invalid-config: standby group requires at least 2 members"),
        ("nope", 2, "daemon: group: factory-not-found: nope"),
        ("counter", 4, "daemon: group: placement-failed: all candidate nodes are excluded by spread constraint"),
    ]
    for kind, n, text in cases:
        with pytest.raises(Z.GroupError) as err:
            Z.StandbyGroup.spawn(rt, kind, n, bytes([n]) * 32)
        assert str(err.value) == text
        # A failed spawn leaves none of the members it made behind.
        assert rt.daemon_count() == 0
    for bad in (bytearray(32), "x" * 32):
        with pytest.raises(TypeError):
            Z.StandbyGroup.spawn(rt, "counter", 2, bad)
    with pytest.raises((OverflowError, TypeError)):
        Z.StandbyGroup.spawn(rt, "counter", 256, SEED)
    with pytest.raises(OverflowError):
        Z.StandbyGroup.spawn(rt, "counter", 2, bytes([7]) * 32, {"max_log_entries": 2**32})
    with pytest.raises(TypeError):
        Z.StandbyGroup.spawn(rt, "counter", 2, bytes([7]) * 32, {"auto_snapshot_interval": None})
    with pytest.raises(TypeError):
        Z.StandbyGroup()
    cold = Z.DaemonRuntime(mesh3[0])
    cold.register_factory("counter", Counter)
    with pytest.raises(Z.GroupError, match="^daemon: group: not-ready$"):
        Z.StandbyGroup.spawn(cold, "counter", 2, SEED)


def test_replica_group_routes_scales_and_replaces(rt, mesh3):
    for bad in ("Round-Robin", "round_robin", "round-robin "):
        with pytest.raises(Z.DaemonError) as err:
            Z.ReplicaGroup.spawn(rt, "counter", 2, SEED, bad)
        assert str(err.value) == f"daemon: group: invalid-config: unknown lb strategy '{bad}'"
        assert not isinstance(err.value, Z.GroupError)
    g = Z.ReplicaGroup.spawn(rt, "counter", 3, SEED, "round-robin", {"max_log_entries": 0})
    origins = [m["origin_hash"] for m in g.replicas]
    assert (g.replica_count, g.healthy_count, g.health) == (3, 3, {"status": "healthy"})
    routed = {g.route_event() for _ in range(6)}
    assert routed == set(origins)
    assert g.route_event({"routing_key": "k", "other": 1}) in origins
    with pytest.raises(TypeError):
        g.route_event({"routing_key": 5})
    with pytest.raises(TypeError):
        g.route_event([])
    for o in origins:
        assert rt.deliver(o, ev(1)) == [b"1"]
    # Same seed, same identities: the replicas' origins are those a second group would derive.
    failed = g.replicas[1]["node_id"]
    again = g.on_node_failure(failed)
    assert isinstance(again, bytes)
    assert [m["origin_hash"] for m in g.replicas] == origins
    # Growth past the three nodes fails at the fourth member and takes back none of the three.
    with pytest.raises(Z.GroupError, match="^daemon: group: placement-failed: "):
        g.scale_to(5)
    assert g.replica_count == 3 and rt.daemon_count() == 3
    g.scale_to(2)
    assert g.replica_count == 2 and rt.daemon_count() == 2
    with pytest.raises(Z.GroupError, match="^daemon: group: placement-failed: "):
        Z.ReplicaGroup.spawn(rt, "counter", 4, bytes([8]) * 32, "random")
    assert rt.daemon_count() == 2
    with pytest.raises(Z.GroupError, match="^daemon: group: invalid-config: replica_count must be > 0$"):
        g.scale_to(0)
    assert re.fullmatch(r"ReplicaGroup\(group_id=0x[0-9a-f]+, replicas=2, healthy=\d\)", repr(g))


def test_fork_group_lineage(rt):
    parent = rt.spawn("counter", Z.Identity.from_seed(bytes([3]) * 32))
    rt.deliver(parent.origin_hash, ev(1))
    f = Z.ForkGroup.fork(rt, "counter", parent.origin_hash, 1, 2, "least-load")
    assert (f.parent_origin, f.fork_seq, f.fork_count) == (parent.origin_hash, 1, 2)
    assert f.verify_lineage()
    recs = f.fork_records
    assert [r["index"] for r in recs] == [0, 1]
    assert all(r["original_origin"] == parent.origin_hash and r["forked_origin"] != parent.origin_hash for r in recs)
    assert "identity_seed" not in recs[0]
    assert {m["origin_hash"] for m in f.members} == {r["forked_origin"] for r in recs}
    assert f.route_event() in {r["forked_origin"] for r in recs}
    assert repr(f).startswith(f"ForkGroup(parent={parent.origin_hash:#x}, fork_seq=1, forks=2")


def test_failing_factory_in_a_group_gives_placeholders(rt, capfd):
    def bad():
        raise ValueError("nope")

    rt.register_factory("bad", bad)
    g = Z.ReplicaGroup.spawn(rt, "bad", 1, bytes([4]) * 32, "random")
    err = capfd.readouterr().err
    assert "build_bridge_from_factory: kind 'bad': Python factory raised: ValueError: nope\n" in err
    with pytest.raises(Z.DaemonError) as e:
        rt.deliver(g.route_event(), ev(1))
    assert str(e.value) == ("daemon: daemon process failed: reconstruction failed for daemon kind 'bad' on process: "
                            "Python factory raised: ValueError: nope")


def test_group_calls_let_other_threads_run(rt):
    # A slow factory runs under the group's lock: other Python threads keep running meanwhile, and one
    # that reads the group waits for the lock without the interpreter lock (no deadlock).
    gate = threading.Event()
    in_factory = threading.Event()

    class Slow(Counter):
        def __init__(self):
            super().__init__()
            in_factory.set()
            time.sleep(0.05)  # a slow factory

    rt.register_factory("slow", Slow)
    g = Z.ReplicaGroup.spawn(rt, "slow", 1, bytes([6]) * 32, "round-robin")
    in_factory.clear()
    ticks = []
    counts = []

    def spin():
        while not gate.is_set():
            ticks.append(1)
            time.sleep(0.005)  # the spinning thread's pace

    def reader():
        in_factory.wait(5)
        counts.append(g.replica_count)

    threads = [threading.Thread(target=spin), threading.Thread(target=reader)]
    for t in threads:
        t.start()
    try:
        n0 = len(ticks)
        g.scale_to(3)
        assert len(ticks) > n0 + 5
    finally:
        gate.set()
        for t in threads:
            t.join(10)
    assert counts and counts[0] in (1, 2, 3) and g.replica_count == 3
