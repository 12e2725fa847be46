"""A server process killed with SIGKILL while this process waits on it: the wait ends within a few
seconds with the peer-failure text (not at the call deadline, not blaming announcements), a new call to
the dead peer fails at once, and once the server runs again under the same identity and the nodes meet
again, calls work without a restart of this side."""

import json
import os
import signal
import time

import pytest

from child_support import start_child
from qel import _qel as Z
from zere_support import eventually, in_thread, join, node

SEED = bytes(range(32))

SERVER = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
from zere_support import node
from qel import _qel as Z

server = node(identity_seed=bytes(range(32)), **json.loads(sys.argv[2]))
print(json.dumps([server.local_addr, server.public_key, server.node_id]), flush=True)
client_id = int(sys.stdin.readline())
server.accept(client_id)
server.start()
server.announce_capabilities({"tags": []})
rpc = Z.ZereRpc(server)


def slow(req):
    time.sleep(60)
    return req


handles = [rpc.serve("slow", slow), rpc.serve("echo", lambda r: r)]
print("ready", flush=True)
sys.stdin.readline()
"""


def start_server(client, settings):
    child = start_child(SERVER, os.path.dirname(os.path.abspath(__file__)), json.dumps(settings))
    addr, key, node_id = json.loads(child.stdout.readline())
    child.stdin.write(f"{client.node_id}\n")
    child.stdin.flush()
    client.connect(addr, key, node_id)
    assert child.stdout.readline().strip() == "ready"
    return child, node_id


def stop(child):
    if child.poll() is None:
        child.kill()
    child.communicate(timeout=30)


@pytest.mark.parametrize(
    "settings, bound_s",
    [
        # The defaults: a 30 s session time-out, which the probe of a waited-on peer does not wait out.
        ({}, 3.0),
        # A short session time-out bounds the wait by itself (plus one heartbeat).
        ({"heartbeat_interval_ms": 200, "session_timeout_ms": 1500}, 1.5 + 0.2 + 1.0),
    ],
    ids=["defaults", "short-timeout"],
)
def test_a_killed_server_fails_its_callers_fast_and_comes_back(settings, bound_s):
    client = node(**settings)
    client.start()
    child, server_id = start_server(client, settings)
    try:
        rpc = Z.ZereRpc(client)
        assert eventually(lambda: rpc.find_service_nodes("echo") == [server_id], timeout=10)
        assert rpc.call(server_id, "echo", b"hi") == b"hi"

        t, box = in_thread(lambda: rpc.call(server_id, "slow", b"x"))
        time.sleep(0.3)  # kill point: the call is in the server's handler
        os.kill(child.pid, signal.SIGKILL)
        killed_at = time.monotonic()
        with pytest.raises(Z.RpcError) as failed:
            join(t, box, timeout=40)
        waited = time.monotonic() - killed_at
        text = str(failed.value)
        assert waited < bound_s, (waited, text)
        assert f"peer {server_id:#x} failed" in text, text
        assert "announcement" not in text, text

        # The node holds the peer for failed: the next call does not wait at all.
        started = time.monotonic()
        with pytest.raises(Z.RpcError) as again:
            rpc.call(server_id, "echo", b"hi")
        assert time.monotonic() - started < 0.05
        assert f"peer {server_id:#x} failed" in str(again.value)
        child.communicate(timeout=30)

        # Back under the same identity: the nodes meet again and calls work.
        child, again_id = start_server(client, settings)
        assert again_id == server_id
        assert eventually(lambda: _answers(rpc, server_id), timeout=10)
    finally:
        stop(child)
        client.shutdown()


def _answers(rpc, target):
    try:
        return rpc.call(target, "echo", b"back", {"deadline_ms": 2000}) == b"back"
    except Z.RpcError:
        return False
