"""A worker process restarted under its identity on a new port (so with a new static key) that dials
only the introducer is reached again by a node that held a session with its old life, whether that node
had dialled the old life or answered its dial, and also when the node meets the introducer only through
another relay: the node follows the new life's signed announcement, which the introducer relays with
the address its own handshake with the new life completed at (a relay after it passes that on), and
dials the key it names there, directly; calls to the worker are answered and `find_service_nodes` lists
it, within 10 s of the new life's start, with nothing dialled by the worker itself."""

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
dials = json.loads(sys.argv[4])
worker = node(identity_seed=bytes(range(32)), **settings)
worker.start()
rpc = Z.ZereRpc(worker)
handle = rpc.serve("work", lambda req: b"done " + req)
worker.announce_capabilities({"tags": ["worker"]})
worker.connect(*introducer)
for card in dials:
    worker.connect(*card)
print(json.dumps([worker.local_addr, worker.public_key, worker.node_id]), flush=True)
sys.stdin.readline()
"""


def card_of(n):
    return [n.local_addr, n.public_key, n.node_id]


def start_worker(introducer, settings, dials=()):
    """The worker's life: it dials the introducer, then each node of `dials`."""
    child = start_child(WORKER, os.path.dirname(os.path.abspath(__file__)), json.dumps(settings),
                        json.dumps(card_of(introducer)), json.dumps([card_of(n) for n in dials]))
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


SETTINGS = [{}, {"heartbeat_interval_ms": 200, "session_timeout_ms": 1500}]
SETTINGS_IDS = ["defaults", "short-timeout"]


@pytest.mark.parametrize("settings", SETTINGS, ids=SETTINGS_IDS)
@pytest.mark.parametrize(
    "who_dialled,relays",
    [("dispatcher", 1), ("worker", 1), ("dispatcher", 2), ("worker", 2)],
    ids=["dispatcher-dialled", "worker-dialled", "dispatcher-dialled-two-relays", "worker-dialled-two-relays"],
)
def test_a_worker_restarted_on_a_new_port_is_answered_again(settings, who_dialled, relays):
    """The dispatcher held a session with the worker's old life (it dialled it, or it answered the
    worker's dial) and meets the introducer directly, or through a relay of its own."""
    introducer = node(**settings)
    introducer.start()
    dispatcher = node(**settings)
    dispatcher.start()
    relay = None
    if relays == 2:
        relay = node(**settings)
        relay.start()
        relay.connect(introducer.local_addr, introducer.public_key, introducer.node_id)
        dispatcher.connect(relay.local_addr, relay.public_key, relay.node_id)
    else:
        dispatcher.connect(introducer.local_addr, introducer.public_key, introducer.node_id)
    first_dials = [dispatcher] if who_dialled == "worker" else []
    child, addr, key, worker_id = start_worker(introducer, settings, first_dials)
    try:
        rpc = Z.ZereRpc(dispatcher)
        if who_dialled == "dispatcher":
            dispatcher.connect(addr, key, worker_id)
        assert eventually(lambda: answers(rpc, worker_id), timeout=10)
        assert eventually(lambda: rpc.find_service_nodes("work") == [worker_id], timeout=10)

        os.kill(child.pid, signal.SIGKILL)
        child.communicate(timeout=30)
        started = time.monotonic()
        child, new_addr, new_key, again_id = start_worker(introducer, settings)
        assert again_id == worker_id and new_addr != addr and new_key != key
        try:
            eventually(lambda: answers(rpc, worker_id), timeout=10)
        except AssertionError as e:
            raise AssertionError(f"{e}; the dispatcher's re-dials: {dispatcher.redial_stats()}") from None
        took = time.monotonic() - started
        assert took < 10
        print(f"answered {took:.2f} s after the new life's start")
        assert eventually(lambda: rpc.find_service_nodes("work") == [worker_id], timeout=5)
        assert rpc.call_service("work", b"y") == b"done y"
    finally:
        stop(child)
        dispatcher.shutdown()
        if relay is not None:
            relay.shutdown()
        introducer.shutdown()
