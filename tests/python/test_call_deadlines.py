"""Every call of the Python face that waits on another node ends by a deadline when the peer never
answers: the node's call_deadline_ms when the call gives none, the call's own deadline_ms when it
does. The time-out names what it waited for, the peer and the likely cause. Also, across processes:
a join against a node that is up but does not serve enrollment ends within the default deadline."""

import os
import time

import pytest

from child_support import start_child
from qel import _qel as Z
from zere_support import eventually, in_thread, node, pair, run_on_own_loop

DEFAULT_MS = 600  # the short default the client node is built with
OWN_MS = 300  # a call's own deadline, below the default


def rpc_call(client, server, **kw):
    opts = {"deadline_ms": kw["deadline_ms"]} if "deadline_ms" in kw else None
    return Z.ZereRpc(client).call(server.node_id, "nobody.serves.this", b"x", opts)


def async_rpc_call(client, server, **kw):
    opts = {"deadline_ms": kw["deadline_ms"]} if "deadline_ms" in kw else None

    async def go():
        return await Z.AsyncZereRpc(client).call(server.node_id, "nobody.serves.this", b"x", opts)

    return run_on_own_loop(go())


# (the call, the service it waits for, its default deadline in ms): the table of the waiting calls.
TABLE = [
    ("ZereRpc.call", rpc_call, "nobody.serves.this", DEFAULT_MS),
    ("AsyncZereRpc.call", async_rpc_call, "nobody.serves.this", DEFAULT_MS),
    ("QelZere.submit_task", lambda c, s, **kw: c.submit_task(s.node_id, "x", **kw), "qel.a2a.task", DEFAULT_MS),
    ("QelZere.task_status", lambda c, s, **kw: c.task_status(s.node_id, "0" * 32, **kw), "qel.a2a.status",
     DEFAULT_MS),
    ("QelZere.cancel_task", lambda c, s, **kw: c.cancel_task(s.node_id, "0" * 32, **kw), "qel.a2a.cancel",
     DEFAULT_MS),
]


@pytest.fixture(scope="module")
def nodes():
    # The server serves none of these services; permissive channels so that only the missing service
    # keeps it from answering.
    server, client = pair(permissive_channels=True, call_deadline_ms=DEFAULT_MS)
    try:
        assert eventually(lambda: server.node_id in client.find_nodes({}) and client.node_id in server.find_nodes({}))
        yield server, client
    finally:
        client.shutdown()
        server.shutdown()


def ends_by(call, limit_ms):
    started = time.monotonic()
    t, box = in_thread(call)
    t.join(10)
    assert not t.is_alive(), "the call was still waiting after 10 s"
    elapsed = time.monotonic() - started
    assert "error" in box, box
    # At its deadline, give or take the machine's load; never at once.
    assert limit_ms / 1000 * 0.9 <= elapsed < limit_ms / 1000 + 3, elapsed
    return box["error"]


@pytest.mark.parametrize("name,call,service,default_ms", TABLE, ids=[row[0] for row in TABLE])
def test_each_waiting_call_ends_by_its_default_deadline_and_by_its_own(nodes, name, call, service, default_ms):
    server, client = nodes
    err = ends_by(lambda: call(client, server), default_ms)
    text = str(err)
    assert "timeout after" in text or "qrpc:timeout" in text, text
    assert f"`{service}`" in text and hex(server.node_id) in text, text
    assert f"the peer does not serve `{service}`" in text, text
    # The call's own deadline overrides the default and keeps the bare time-out text.
    err = ends_by(lambda: call(client, server, deadline_ms=OWN_MS), OWN_MS)
    assert ("timeout after" in str(err) or "qrpc:timeout" in str(err)) and "likely cause" not in str(err), str(err)


def test_the_default_is_a_node_setting_above_zero():
    with pytest.raises(ValueError, match="call_deadline_ms must be above 0"):
        node(call_deadline_ms=0)
    with pytest.raises(TypeError):
        node(call_deadline_ms="1000")


# A node that is up and mints invites naming itself, but serves no enrollment.
NOT_ENROLLING = """
import json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import node
from qel import _qel as Z

folder = sys.argv[2]
op = Z.OperatorEnrollment(Z.Identity.generate(), folder + "/devices.json", folder + "/revocations.json")
n = node(permissive_channels=True)
n.start()
print(op.invite(n.rendezvous_string(), 600).encode(), flush=True)
sys.stdin.readline()
n.shutdown()
print("done", flush=True)
"""


def test_a_join_against_a_node_that_does_not_serve_enrollment_ends_by_the_default_deadline(tmp_path):
    child = start_child(NOT_ENROLLING, os.path.dirname(os.path.abspath(__file__)), str(tmp_path))
    device = None
    try:
        invite = child.stdout.readline().strip()
        assert invite, child.stderr.read()
        device = node(permissive_channels=True, call_deadline_ms=1500)
        device.start()
        started = time.monotonic()
        t, box = in_thread(device.join, Z.Identity.generate(), invite, "dev", [])
        t.join(20)
        assert not t.is_alive(), "join was still waiting after 20 s"
        elapsed = time.monotonic() - started
        assert "error" in box, box
        text = str(box["error"])
        assert "timeout after" in text and "the peer does not serve `qel.zere.enroll`" in text, text
        # The rendezvous handshake and the greeting come before the call's own 1.5 s.
        assert 1.4 <= elapsed < 12, elapsed
    finally:
        if child.poll() is None:
            child.stdin.write("quit\n")
            child.stdin.flush()
        out, err = child.communicate(timeout=30)
        if device is not None:
            device.shutdown()
    assert child.returncode == 0 and "done" in out, (child.returncode, out, err)
