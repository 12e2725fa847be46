"""A fleet of three introducers across processes: introducers 1 and 2 run in child processes, each with
members of its own, and join introducer 0 of this process as any member would; a member of introducer 0
here finds the others' members and calls them by node id (unary and streaming) without having
connected to them: each call opens the session it needs through the node's routes."""

import json
import os
import sys

import pytest

from child_support import start_child
from qel import _qel as Z
from zere_support import eventually, node

BEHIND = """
import json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import node
from qel import _qel as Z

addr, key, intro_id = json.loads(sys.stdin.readline())
introducer = node(heartbeat_interval_ms=500)
introducer.start()
introducer.connect(addr, key, intro_id)  # an introducer joins another as a member does
members, handles = [], []
for i in range(2):
    m = node(heartbeat_interval_ms=500)
    m.start()
    rpc = Z.ZereRpc(m)
    handles.append(rpc.serve("whoami", lambda r, m=m: b"%d:" % m.node_id + r))
    handles.append(rpc.serve_streaming("ticks", lambda r, sink: [sink.send(b"%d" % n) for n in range(int(r))]))
    m.announce_capabilities({"tags": ["worker"]})
    m.connect(introducer.local_addr, introducer.public_key, introducer.node_id)
    members.append(m)
print(json.dumps([m.node_id for m in members]), flush=True)
sys.stdin.readline()
for h in handles:
    h.close()
for n in [*members, introducer]:
    n.shutdown()
print("done", flush=True)
"""


@pytest.fixture
def fleet():
    intro = node(heartbeat_interval_ms=500)
    intro.start()
    here = node(heartbeat_interval_ms=500)
    here.start()
    here.announce_capabilities({"tags": ["caller"]})
    here.connect(intro.local_addr, intro.public_key, intro.node_id)
    children = [start_child(BEHIND, os.path.dirname(os.path.abspath(__file__))) for _ in range(2)]
    try:
        far = []
        for child in children:
            child.stdin.write(json.dumps([intro.local_addr, intro.public_key, intro.node_id]) + "\n")
            child.stdin.flush()
        for child in children:
            far.extend(json.loads(child.stdout.readline()))
        yield here, far
    finally:
        for child in children:
            if child.poll() is None:
                child.stdin.write("quit\n")
                child.stdin.flush()
        outs = [child.communicate(timeout=30) for child in children]
        here.shutdown()
        intro.shutdown()
        for child, (out, err) in zip(children, outs):
            assert child.returncode == 0 and "done" in out, (child.returncode, out, err[-3000:])


def test_a_member_calls_members_behind_other_introducers(fleet):
    here, far = fleet
    rpc = Z.ZereRpc(here)
    # Announcements pass from introducer to introducer: the far members' services are found here.
    assert eventually(lambda: set(far) <= set(rpc.find_service_nodes("whoami")), timeout=30)
    assert here.peer_count() == 1  # the introducer only: nothing dialled the far members yet
    for target in far:
        assert rpc.call(target, "whoami", b"hi", {"deadline_ms": 15000}) == b"%d:hi" % target
        assert list(rpc.call_streaming(target, "ticks", b"5", {"deadline_ms": 15000})) == [
            b"%d" % n for n in range(5)]
    # Each call opened one session; the next ones reuse it.
    assert eventually(lambda: here.peer_count() == 1 + len(far))
    for target in far:
        assert rpc.call(target, "whoami", b"again") == b"%d:again" % target


def test_a_call_without_a_session_or_a_key_fails_at_once_naming_the_session():
    lone = node(heartbeat_interval_ms=500)
    lone.start()
    try:
        rpc = Z.ZereRpc(lone)
        with pytest.raises(Z.RpcNoRouteError) as e:
            rpc.call(0x1234567, "whoami", b"hi", {"deadline_ms": 15000})
        text = str(e.value)
        assert "no session with 0x1234567" in text and "connect_direct_auto" in text, text
        assert "pinned" not in text, text
    finally:
        lone.shutdown()


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-v"]))
