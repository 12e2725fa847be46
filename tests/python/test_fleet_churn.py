"""A member killed and restarted with its identity while another node holds a session with its old
life: the new life's announcement reaches that node through the introducer, before its old session
times out or after it held the old life failed, and neither order may leave the new life out of its
index (or hidden as failed). The member runs in a child process so that it can be killed; the
introducer and the caller run here. The long form, a fleet under churn: scripts/fleet_churn.py."""

import os
import signal
import sys

import pytest

from child_support import start_child
from qel import _qel as Z
from zere_support import eventually, in_thread, node

HEARTBEAT_MS = 500
TIMEOUT_MS = 2500

MEMBER = """
import json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import node
from qel import _qel as Z

addr, key, intro_id, life = json.loads(sys.stdin.readline())
m = node(heartbeat_interval_ms=%d, session_timeout_ms=%d, identity_seed=bytes([7]) * 32)
m.start()
served = Z.ZereRpc(m).serve("echo", lambda body: body)
m.announce_capabilities({"tags": ["worker", "life-%%d" %% life]})
m.connect(addr, key, intro_id)
print(m.node_id, flush=True)
sys.stdin.readline()  # killed before this returns
""" % (HEARTBEAT_MS, TIMEOUT_MS)


def holds_throughout(predicate, seconds):
    """Whether predicate() stays true for `seconds`: the kit's wait for its negation runs out."""
    try:
        eventually(lambda: not predicate(), timeout=seconds)
    except AssertionError:
        return True
    return False


def call_quietly(rpc, member):
    try:
        rpc.call(member, "echo", b"again", {"deadline_ms": 5000})
    except Exception:  # the first life's session may be the one it went to
        pass


def start_member(intro, life):
    child = start_child(MEMBER, os.path.dirname(os.path.abspath(__file__)))
    child.stdin.write(f'["{intro.local_addr}", "{intro.public_key}", {intro.node_id}, {life}]\n')
    child.stdin.flush()
    return child, int(child.stdout.readline())


@pytest.fixture
def fleet():
    settings = {"heartbeat_interval_ms": HEARTBEAT_MS, "session_timeout_ms": TIMEOUT_MS}
    intro = node(**settings)
    intro.start()
    caller = node(**settings)
    caller.start()
    caller.connect(intro.local_addr, intro.public_key, intro.node_id)
    children = []
    try:
        yield intro, caller, children
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
            child.communicate(timeout=30)
        caller.shutdown()
        intro.shutdown()


def member_with_a_session(intro, caller, children):
    """The member's first life, found by the caller and called once (which opens their session)."""
    first, member = start_member(intro, 1)
    children.append(first)
    assert eventually(lambda: member in caller.find_nodes({"require_tags": ["life-1"]}), timeout=30)
    assert Z.ZereRpc(caller).call(member, "echo", b"hi", {"deadline_ms": 15000}) == b"hi"
    assert caller.peer_count() == 2
    return first, member


def restart(intro, first, member, children):
    os.kill(first.pid, signal.SIGKILL)
    first.wait()
    second, again = start_member(intro, 2)
    children.append(second)
    assert again == member


LIFE_2 = {"require_tags": ["life-2"]}


def test_a_restarted_member_stays_in_the_index_of_a_node_whose_session_with_its_old_life_times_out(fleet):
    intro, caller, children = fleet
    first, member = member_with_a_session(intro, caller, children)
    restart(intro, first, member, children)
    assert eventually(lambda: member in caller.find_nodes(LIFE_2), timeout=30)
    # Calls in flight now wait on the session of the first life, so the caller probes it and finds
    # it dead (after the second life's announcement was indexed here).
    calls = [in_thread(call_quietly, Z.ZereRpc(caller), member) for _ in range(3)]
    # The caller's session with the first life times out within a few time-outs; through it and after
    # it, the second life stays listed.
    assert holds_throughout(lambda: member in caller.find_nodes(LIFE_2), 4 * TIMEOUT_MS / 1000), \
        "the second life left the caller's index when the first life's session timed out"
    assert member in intro.find_nodes(LIFE_2)
    for t, _ in calls:
        t.join(timeout=30)


def test_a_member_restarted_after_a_node_held_it_failed_is_found_again_within_a_few_heartbeats(fleet):
    intro, caller, children = fleet
    first, member = member_with_a_session(intro, caller, children)
    os.kill(first.pid, signal.SIGKILL)
    first.wait()
    # The caller's session times out and the caller holds the member failed: it is listed no more.
    assert eventually(lambda: member not in caller.find_nodes({"require_tags": ["worker"]}), timeout=30)
    second, again = start_member(intro, 2)
    children.append(second)
    assert again == member
    # The second life's announcement comes relayed by the introducer, signed after the silence the
    # failure saw: the caller lists it again, within a few heartbeats of the introducer listing it.
    assert eventually(lambda: member in intro.find_nodes(LIFE_2), timeout=30)
    assert eventually(lambda: member in caller.find_nodes(LIFE_2), timeout=6 * HEARTBEAT_MS / 1000), \
        "the second life is not listed by the node that held the first one failed"


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-v"]))
