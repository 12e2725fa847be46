"""A pool of three worker processes behind `call_service`, called without a pause by two threads, one
worker killed after another and each replaced by a new one: once this node holds a killed worker for
failed, no call lands on it (every call begun after that moment is answered by a live worker at its
first and only attempt), and the capability queries (`find_nodes`, `find_best_node`,
`find_service_nodes`) leave it out, though its announcement stays in the index until its session times
out. A call begun before that moment may have picked the worker, and ends with its failure."""

import json
import os
import signal
import threading
import time

import pytest

from child_support import start_child
from qel import _qel as Z
from zere_support import eventually, node

WORKER = """
import json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import serving_child
from qel import _qel as Z

w = serving_child()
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


class Callers:
    """Threads that call `call_service` back to back until stopped, each outcome kept as (started,
    ended, answering worker or None, error or None)."""

    def __init__(self, rpc, threads=2):
        self.rpc, self.outcomes, self.stopped = rpc, [], threading.Event()
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._loop, daemon=True) for _ in range(threads)]
        for t in self.threads:
            t.start()

    def _loop(self):
        while not self.stopped.is_set():
            started = time.monotonic()
            answered, err = None, None
            try:
                answered = int(self.rpc.call_service("work", b"x"))
            except Z.RpcError as e:  # judged after the run
                err = e
            with self.lock:
                self.outcomes.append((started, time.monotonic(), answered, err))

    def stop(self):
        self.stopped.set()
        for t in self.threads:
            t.join(60)
        assert not any(t.is_alive() for t in self.threads), "a call did not return within 60 s"


def test_call_service_and_the_queries_skip_a_worker_known_dead():
    client = node()
    client.start()
    workers = []
    callers = None
    try:
        for _ in range(3):
            workers.append(start_worker(client))
        rpc = Z.ZereRpc(client)
        alive = sorted(w for _, w in workers)
        assert eventually(lambda: rpc.find_service_nodes("work") == alive, timeout=20)
        assert eventually(lambda: client.find_nodes(TAGS) == alive, timeout=20)
        callers = Callers(rpc)

        known = {}  # killed worker -> when this node was first seen holding it for failed
        for round_ in range(3):
            child, dead = workers[round_]
            os.kill(child.pid, signal.SIGKILL)
            child.communicate(timeout=30)
            alive.remove(dead)
            # The calls in flight on the dead worker make the node probe it and fail it.
            assert eventually(lambda: dead not in rpc.find_service_nodes("work"), timeout=20), hex(dead)
            known[dead] = time.monotonic()
            assert rpc.find_service_nodes("work") == alive
            # A replacement's tags may come only with its next announcement: the queries name live
            # workers only, and the first round's two that are left.
            tagged = client.find_nodes(TAGS)
            assert set(tagged) <= set(alive) and (round_ > 0 or tagged == alive), tagged
            assert client.find_best_node({"filter": TAGS}) in alive + ([None] if round_ > 0 else [])
            started = time.monotonic()
            with pytest.raises(Z.RpcPeerFailedError) as direct:
                rpc.call(dead, "work", b"x")
            assert time.monotonic() - started < 1.0
            assert direct.value.peer == dead and direct.value.cause
            assert str(direct.value).endswith(f"peer {dead:#x} failed: {direct.value.cause}")
            # The pool is three again: the calls spread over the new worker too.
            workers.append(start_worker(client))
            alive = sorted(alive + [workers[-1][1]])
            assert eventually(lambda: rpc.find_service_nodes("work") == alive, timeout=20)
            count = len(callers.outcomes)
            assert eventually(lambda: len(callers.outcomes) >= count + 30, timeout=20)
        callers.stop()

        def failed_on(err):
            return err.peer if isinstance(err, Z.RpcPeerFailedError) else None

        # Known at the latest when the queries left it out, or when a call first ended with its failure.
        for dead in known:
            ends = [e for _, e, _, err in callers.outcomes if err is not None and failed_on(err) == dead]
            known[dead] = min([known[dead]] + ends)
        started_ids = {w for _, w in workers}
        wrong = []
        for started, _, answered, err in callers.outcomes:
            if err is None:
                assert answered in started_ids, answered
                continue
            # Only a killed worker's failure, and only for a call begun before it was known.
            failed = failed_on(err)
            if failed not in known or started >= known[failed]:
                wrong.append((round(started - min(known.values()), 2), repr(err)))
        assert wrong == [], wrong
        answered = [o for o in callers.outcomes if o[3] is None]
        assert len(answered) >= 90, len(callers.outcomes)
    finally:
        if callers is not None:
            callers.stop()
        for child, _ in workers:
            if child.poll() is None:
                child.kill()
            child.communicate(timeout=30)
        client.shutdown()
