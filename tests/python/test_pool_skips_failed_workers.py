"""A pool of three worker processes behind `call_service`, workers killed one after another: once this
node holds a killed worker for failed, no call lands on it (every call is answered by a live worker at
the first attempt), and the capability queries (`find_nodes`, `find_best_node`, `find_service_nodes`)
leave it out, though its announcement stays in the index until its session times out."""

import json
import os
import signal
import time

import pytest

from child_support import start_child
from qel import _qel as Z
from zere_support import eventually, node

WORKER = """
import json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import node
from qel import _qel as Z

w = node()
print(json.dumps([w.local_addr, w.public_key, w.node_id]), flush=True)
w.accept(int(sys.stdin.readline()))
w.start()
rpc = Z.ZereRpc(w)
handle = rpc.serve("work", lambda req: str(w.node_id).encode())
w.announce_capabilities({"tags": ["pool-worker"]})
print("ready", flush=True)
sys.stdin.readline()
"""

TAGS = {"require_tags": ["pool-worker"]}


def start_worker(client):
    child = start_child(WORKER, os.path.dirname(os.path.abspath(__file__)))
    addr, key, node_id = json.loads(child.stdout.readline())
    child.stdin.write(f"{client.node_id}\n")
    child.stdin.flush()
    client.connect(addr, key, node_id)
    assert child.stdout.readline().strip() == "ready"
    return child, node_id


def test_call_service_and_the_queries_skip_a_worker_known_dead():
    client = node()
    client.start()
    workers = []
    try:
        for _ in range(3):
            workers.append(start_worker(client))
        ids = sorted(w for _, w in workers)
        rpc = Z.ZereRpc(client)
        assert eventually(lambda: rpc.find_service_nodes("work") == ids, timeout=20)
        assert eventually(lambda: client.find_nodes(TAGS) == ids, timeout=20)

        alive = list(ids)
        for child, dead in workers[:2]:
            os.kill(child.pid, signal.SIGKILL)
            child.communicate(timeout=30)
            alive.remove(dead)

            # Calls until the node holds the worker for failed: one that picked it fails with its failure
            # (the probe of a waited-on peer), the others are answered by a live worker.
            def known_dead():
                try:
                    assert int(rpc.call_service("work", b"x")) in alive
                except Z.RpcError as e:
                    assert f"peer {dead:#x} failed" in str(e), str(e)
                return dead not in rpc.find_service_nodes("work")

            assert eventually(known_dead, timeout=20)
            # From here no first attempt goes to the dead worker, and no query names it.
            answered = {int(rpc.call_service("work", b"x")) for _ in range(60)}
            assert answered <= set(alive) and answered, answered
            assert rpc.find_service_nodes("work") == alive
            assert client.find_nodes(TAGS) == alive
            assert client.find_best_node({"filter": TAGS}) in alive
            started = time.monotonic()
            with pytest.raises(Z.RpcPeerFailedError) as direct:
                rpc.call(dead, "work", b"x")
            assert time.monotonic() - started < 1.0
            assert direct.value.peer == dead and direct.value.cause
            assert str(direct.value).endswith(f"peer {dead:#x} failed: {direct.value.cause}")
    finally:
        for child, _ in workers:
            if child.poll() is None:
                child.kill()
            child.communicate(timeout=30)
        client.shutdown()
