"""A standby group whose members are placed on the nodes of three child processes (and this one's): the
child holding the active member's node is killed with SIGKILL, the group promotes a standby, and the
promoted member holds every event delivered before the kill (those synced and those replayed)."""

import json
import os
import signal

import qel._qel as Z
from child_support import start_child
from compute_support import Counter
from zere_support import eventually, node

NODE = """
import json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import serving_child

n = serving_child()
sys.stdin.readline()  # the other side has started: an announcement now reaches it
n.announce_capabilities({"tags": ["compute"]})
print("ready", flush=True)
sys.stdin.readline()
n.shutdown()
print("done", flush=True)
"""


def test_standby_group_survives_sigkill_of_the_active_members_process():
    here = os.path.dirname(os.path.abspath(__file__))
    children = [start_child(NODE, here) for _ in range(3)]
    home = node()
    rt = None
    try:
        peers = [json.loads(c.stdout.readline()) for c in children]
        for c, (addr, key, node_id) in zip(children, peers):
            c.stdin.write(f"{home.node_id}\n")
            c.stdin.flush()
            home.connect(addr, key, node_id)
        home.start()
        home.announce_capabilities({"tags": ["compute"]})
        for c in children:
            c.stdin.write("announce\n")
            c.stdin.flush()
        for c in children:
            assert c.stdout.readline().strip() == "ready"
        ids = {p[2] for p in peers}
        eventually(lambda: ids <= set(home.find_nodes({})), timeout=10)

        rt = Z.DaemonRuntime(home)
        rt.register_factory("counter", Counter)
        rt.start()
        g = Z.StandbyGroup.spawn(rt, "counter", 3, bytes([7]) * 32)
        placed = [m["node_id"] for m in g.members]
        # One member per node, of the four this node sees (its own among them): the active one is made
        # a child's before any event arrives.
        assert len(set(placed)) == 3 and set(placed) <= ids | {home.node_id}
        for _ in range(3):
            if placed[g.active_index] in ids:
                break
            g.promote()
        assert placed[g.active_index] in ids
        for i in range(4):
            assert rt.deliver(g.active_origin, Z.CausalEvent(5, i, b"e")) == [str(i + 1).encode()]
        g.sync_standbys()
        for i in range(4, 6):
            rt.deliver(g.active_origin, Z.CausalEvent(5, i, b"e"))
        assert g.buffered_event_count == 2

        victim = placed[g.active_index]
        doomed = children[[p[2] for p in peers].index(victim)]
        os.kill(doomed.pid, signal.SIGKILL)
        assert doomed.wait(timeout=10) == -signal.SIGKILL
        old = g.active_origin
        new = g.on_node_failure(victim)
        assert new not in (None, old) and g.active_healthy
        assert [m["node_id"] for m in g.members][g.active_index] != victim
        # Six events before the kill: the promoted standby goes on from there.
        assert rt.deliver(new, Z.CausalEvent(5, 6, b"e")) == [b"7"]
    finally:
        if rt is not None:
            rt.shutdown()
        for c in children:
            if c.poll() is None:
                c.stdin.write("quit\n")
                c.stdin.flush()
        outcomes = [c.communicate(timeout=30) for c in children]
        home.shutdown()
    alive = [(c.returncode, out, err) for c, (out, err) in zip(children, outcomes) if c.returncode != -signal.SIGKILL]
    assert len(alive) == 2 and all(rc == 0 and "done" in out for rc, out, _ in alive), alive


def test_standby_group_survives_two_sigkilled_actives_without_a_sync():
    """Six acknowledged events, none synced: the active member's process is SIGKILLed, then the promoted
    member's, and the member left standing has counted each of the six once."""
    here = os.path.dirname(os.path.abspath(__file__))
    children = [start_child(NODE, here) for _ in range(4)]
    home = node()
    rt = None
    try:
        peers = [json.loads(c.stdout.readline()) for c in children]
        for c, (addr, key, node_id) in zip(children, peers):
            c.stdin.write(f"{home.node_id}\n")
            c.stdin.flush()
            home.connect(addr, key, node_id)
        home.start()
        for c in children:
            c.stdin.write("announce\n")
            c.stdin.flush()
        for c in children:
            assert c.stdout.readline().strip() == "ready"
        ids = [p[2] for p in peers]
        eventually(lambda: set(ids) <= set(home.find_nodes({})), timeout=10)

        rt = Z.DaemonRuntime(home)
        rt.register_factory("counter", Counter)
        rt.start()
        g = Z.StandbyGroup.spawn(rt, "counter", 3, bytes([9]) * 32)
        placed = [m["node_id"] for m in g.members]
        assert len(set(placed)) == 3 and set(placed) <= set(ids) | {home.node_id}
        # Both members that take over in turn must live in children: this node holds at most one member,
        # and an explicit promotion leaves the member it demotes out of the running.
        if home.node_id in placed:
            while placed[g.active_index] != home.node_id:
                g.promote()
            g.promote()
        assert placed[g.active_index] in ids
        for i in range(6):
            assert rt.deliver(g.active_origin, Z.CausalEvent(5, i, b"e")) == [str(i + 1).encode()]
        assert g.buffered_event_count == 6

        for _ in range(2):
            victim = [m["node_id"] for m in g.members][g.active_index]
            doomed = children[ids.index(victim)]
            os.kill(doomed.pid, signal.SIGKILL)
            assert doomed.wait(timeout=10) == -signal.SIGKILL
            old = g.active_origin
            new = g.on_node_failure(victim)
            assert new not in (None, old) and g.active_healthy
        # Every acknowledged event once: the next one is the seventh.
        assert rt.deliver(g.active_origin, Z.CausalEvent(5, 6, b"e")) == [b"7"]
    finally:
        if rt is not None:
            rt.shutdown()
        for c in children:
            if c.poll() is None:
                c.stdin.write("quit\n")
                c.stdin.flush()
        for c in children:
            c.communicate(timeout=30)
        home.shutdown()
    assert sum(1 for c in children if c.returncode == -signal.SIGKILL) == 2
    assert all(c.returncode == 0 for c in children if c.returncode != -signal.SIGKILL)
