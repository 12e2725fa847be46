"""A worker process restarted under its identity on a new port (so with a new static key) that dials
only the introducer is reached again by a node that had dialled its old life: the node follows the new
life's signed announcement, which the introducer relays with the address its own handshake with the
new life completed at, and dials the key it names there, directly; calls to the worker are answered and `find_service_nodes` lists it, within 10 s of the new
life's start, with nothing dialled by the worker itself."""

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

settings = json.loads(sys.argv[2])
introducer = json.loads(sys.argv[3])
worker = node(identity_seed=bytes(range(32)), **settings)
worker.start()
rpc = Z.ZereRpc(worker)
handle = rpc.serve("work", lambda req: b"done " + req)
worker.announce_capabilities({"tags": ["worker"]})
worker.connect(*introducer)
print(json.dumps([worker.local_addr, worker.public_key, worker.node_id]), flush=True)
sys.stdin.readline()
"""


def start_worker(introducer, settings):
    card = [introducer.local_addr, introducer.public_key, introducer.node_id]
    child = start_child(WORKER, os.path.dirname(os.path.abspath(__file__)), json.dumps(settings), json.dumps(card))
    line = child.stdout.readline()
    assert line, "the worker did not start"
    addr, key, node_id = json.loads(line)
    return child, addr, key, node_id


def stop(child):
    if child.poll() is None:
        child.kill()
    child.communicate(timeout=30)


def answers(rpc, target):
    try:
        return rpc.call(target, "work", b"x", {"deadline_ms": 1000}) == b"done x"
    except Z.RpcError:
        return False


@pytest.mark.parametrize(
    "settings",
    [{}, {"heartbeat_interval_ms": 200, "session_timeout_ms": 1500}],
    ids=["defaults", "short-timeout"],
)
def test_a_worker_restarted_on_a_new_port_is_answered_again(settings):
    introducer = node(**settings)
    introducer.start()
    dispatcher = node(**settings)
    dispatcher.start()
    dispatcher.connect(introducer.local_addr, introducer.public_key, introducer.node_id)
    child, addr, key, worker_id = start_worker(introducer, settings)
    try:
        rpc = Z.ZereRpc(dispatcher)
        dispatcher.connect(addr, key, worker_id)
        assert eventually(lambda: answers(rpc, worker_id), timeout=10)
        assert eventually(lambda: rpc.find_service_nodes("work") == [worker_id], timeout=10)

        os.kill(child.pid, signal.SIGKILL)
        child.communicate(timeout=30)
        started = time.monotonic()
        child, new_addr, new_key, again_id = start_worker(introducer, settings)
        assert again_id == worker_id and new_addr != addr and new_key != key
        assert eventually(lambda: answers(rpc, worker_id), timeout=10), dispatcher.redial_stats()
        assert time.monotonic() - started < 10
        assert eventually(lambda: rpc.find_service_nodes("work") == [worker_id], timeout=5)
        assert rpc.call_service("work", b"y") == b"done y"
    finally:
        stop(child)
        dispatcher.shutdown()
        introducer.shutdown()
